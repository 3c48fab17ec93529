// A control placed on a form at a fixed position: the common part of every component that the
// definitions can name, what a control needs of the form it sits on, and the classes that a
// definition may name for a control.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "components/object.h"

struct _GtkWidget;
class TDefinitionGroup;

// What a control needs of the form that owns it. The form is one; a test may stand in for it.
class TControlOwner {
 public:
  // Runs `action` for an event the toolkit reported, handing any exception on.
  virtual void Dispatch(const std::function<void()>& action) noexcept = 0;
  // The published method that a definition names for a notify event.
  virtual TNotifyEvent NotifyHandler(const std::string& name) const = 0;

 protected:
  ~TControlOwner() = default;
};

class TControl : public TComponent {
 public:
  ~TControl() override;

  int Left() const { return fLeft; }
  int Top() const { return fTop; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int TabOrder() const { return fTabOrder; }

  // Reads the control's properties (place, size, tab order, and the accessible name and
  // description that a screen reader announces) and binds its events; the form reads the rest.
  virtual void Load(TDefinitionGroup& group);

  _GtkWidget* Widget() const { return fWidget; }
  // The widget that takes the keyboard focus, which may sit inside Widget().
  virtual _GtkWidget* FocusWidget() const { return fWidget; }

  // Stops every signal of the control from reaching it, so that destroying raises no events.
  void Unbind();

 protected:
  // Takes a floating reference on `widget`; the form's window will own it once placed.
  TControl(TControlOwner& owner, std::string name, _GtkWidget* widget);
  TControlOwner& Owner() const { return fOwner; }
  // Size requested from the toolkit; a control that sizes itself to its content overrides it.
  virtual void ApplySize();

 private:
  TControlOwner& fOwner;
  _GtkWidget* fWidget;
  int fLeft = 0;
  int fTop = 0;
  int fWidth = 0;
  int fHeight = 0;
  int fTabOrder = 0;
};

using TControlFactory = std::unique_ptr<TControl> (*)(TControlOwner& owner, std::string name);

// Makes `className` a class that definitions may name. Returns true, so that a control's own
// file can register its class while the program starts.
bool RegisterControlClass(std::string_view className, TControlFactory factory);

// A new control of the class that a definition names; throws EComponentError for an unknown one.
std::unique_ptr<TControl> CreateControl(std::string_view className, TControlOwner& owner,
                                        const std::string& name);

// Registers the control class T under its own name, in T's own file. A form that publishes a
// field of class T refers to T's type information, which links that file, and so the
// registration, into every program that can build a T.
#define REGISTER_CONTROL(T)                                                         \
  namespace {                                                                       \
  const bool T##_REGISTERED = RegisterControlClass(                                 \
      #T, [](TControlOwner& owner, std::string name) -> std::unique_ptr<TControl> { \
        return std::make_unique<T>(owner, std::move(name));                         \
      });                                                                           \
  }
