// The application object: owns the windows, runs the event loop, and turns an exception that
// escapes an event handler into the error dialog.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/errordialog.h"
#include "components/form.h"

struct _GtkWidget;
struct _GdkPixbuf;

class TApplication final : public TFormOwner {
 public:
  TApplication();
  ~TApplication();

  // Loads the application's icon from the icon group "MAINICON".
  void Initialize();

  // Creates a form of class T from its window definition. `reference` is set before the form is
  // built, and the first form created becomes the main form.
  template <class T, class... Args>
  void CreateForm(T*& reference, Args&&... args) {
    auto form = std::make_unique<T>(std::forward<Args>(args)...);
    reference = form.get();
    AddForm(std::move(form));
  }

  // Shows the main form, gives the focus to its first control, and dispatches events until
  // Terminate() is called.
  void Run();
  void Terminate();
  bool Terminated() const { return fTerminated; }

  // Titles the error dialog: the program's name.
  void SetTitle(std::string title) { fTitle = std::move(title); }
  const std::string& Title() const { return fTitle; }

  // Reports an exception that escaped an event handler and asks the user whether to go on.
  void HandleException(std::exception_ptr exception) noexcept override;
  // The same for an exception outside the event loop; returns the choice instead of acting on it.
  TErrorChoice ShowException(std::exception_ptr exception) noexcept;

  // Frees every form without raising their events.
  void FreeComponents();

  // Ends the loop once the main form has closed.
  void FormClosed(TForm& form) override;

 private:
  struct FreeImage {
    void operator()(_GdkPixbuf* image) const;
  };
  void AddForm(std::unique_ptr<TForm> form);
  void ApplyIcon(_GtkWidget* window) const;

  std::vector<std::unique_ptr<TForm>> fForms;
  TForm* fMainForm = nullptr;
  std::vector<std::unique_ptr<_GdkPixbuf, FreeImage>> fIcon;
  std::string fTitle;
  bool fTerminated = false;
};

extern TApplication Application;
