// A top-level window built from its window definition, holding controls at fixed places.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/control.h"
#include "components/object.h"
#include "components/published.h"

struct _GtkWidget;
class TApplication;

class TForm : public TComponent {
 public:
  TForm();
  ~TForm() override;

  // The class name that names the form's window definition (upper-cased, as a resource).
  virtual const char* ClassName() const = 0;

  // Builds the window from `definition`: creates the components, applies the properties, binds
  // the events and fills the published fields. The native window exists afterwards, hidden.
  void Load(TApplication& application, const class TWindowDefinition& definition);

  // Raised once per run: the first time the window receives the keyboard focus after Show().
  TNotifyEvent OnActivate;
  // Raised when a granted close request is carried out; leaving caNone abandons the close.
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
  const std::vector<std::unique_ptr<TControl>>& Controls() const { return fControls; }

  // Runs `action` for an event the toolkit reported. No exception may unwind through the
  // toolkit's C frames, so any exception goes to the application's exception handling here.
  void Dispatch(const std::function<void()>& action) noexcept;

  // The published method that a definition names for an event, checked for its signature.
  TNotifyEvent NotifyHandler(const std::string& name) const;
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

  TApplication* fApplication = nullptr;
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
