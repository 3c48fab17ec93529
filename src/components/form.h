// A top-level window built from its window definition, holding controls at fixed places.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/control.h"
#include "components/object.h"
#include "components/published.h"

struct _GtkWidget;
class TForm;

// What a form needs of the object that owns it. The application is one; a test may stand in.
class TFormOwner {
 public:
  // Takes an exception that escaped one of the form's event handlers.
  virtual void HandleException(std::exception_ptr exception) noexcept = 0;
  // Told when a close request of `form` has been granted and carried out.
  virtual void FormClosed(TForm& form) = 0;

 protected:
  ~TFormOwner() = default;
};

class TForm : public TComponent, public TControlOwner {
 public:
  TForm();
  ~TForm() override;

  // The class name that names the form's window definition (upper-cased, as a resource).
  virtual const char* ClassName() const = 0;

  // Builds the window from `definition`: creates the components, applies the properties, binds
  // the events and fills the published fields. The native window exists afterwards, hidden.
  void Load(TFormOwner& owner, const class TWindowDefinition& definition);

  // Raised once per run: the first time the window receives the keyboard focus after Show().
  TNotifyEvent OnActivate;
  // Raised when a close request is granted; leaving caNone abandons the close, and any other
  // action tells the owner that the form has closed.
  TCloseEvent OnClose;

  void Show();
  // Carries out a close request as if the window manager had sent one.
  void Close();
  // Gives the keyboard focus to the first control in tab order that can take it.
  void FocusFirstControl();

  const std::string& Caption() const { return fCaption; }
  const std::string& LCLVersion() const { return fLCLVersion; }
  int Left() const { return fLeft; }
  int Top() const { return fTop; }
  int ClientWidth() const { return fClientWidth; }
  int ClientHeight() const { return fClientHeight; }
  _GtkWidget* Widget() const { return fWindow; }

  // Runs `action` for an event the toolkit reported. No exception may unwind through the
  // toolkit's C frames, so any exception goes to the owner's exception handling here.
  void Dispatch(const std::function<void()>& action) noexcept override;

  // The published method that a definition names for an event, checked for its signature.
  TNotifyEvent NotifyHandler(const std::string& name) const override;
  TCloseEvent CloseHandler(const std::string& name) const;

  // Disconnects every signal, so that the window is destroyed without raising events.
  void Unbind();

 protected:
  // The form's fields and methods that its window definition may name.
  virtual TPublished Published() = 0;

 private:
  void LoadWindow(class TDefinitionGroup& group);
  void LoadControl(TDefinitionGroup& group);
  void SetTabOrder();
  std::vector<TControl*> InTabOrder() const;
  template <class Handler>
  Handler PublishedHandler(const std::string& name, const char* parameters) const;
  void Activate();
  friend struct TFormSignals;

  TFormOwner* fOwner = nullptr;
  TPublished fPublished;
  _GtkWidget* fWindow = nullptr;
  _GtkWidget* fClientArea = nullptr;
  std::vector<std::unique_ptr<TControl>> fControls;
  std::string fCaption;
  std::string fLCLVersion;
  int fLeft = 0;
  int fTop = 0;
  int fWidth = 0;
  int fHeight = 0;
  int fClientWidth = 0;
  int fClientHeight = 0;
  bool fShown = false;
  bool fActivated = false;
};
