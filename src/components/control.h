// A control placed on a form at a fixed position: the common part of every component that the
// definitions can name.
#pragma once

#include <functional>
#include <string>

#include "components/object.h"

struct _GtkWidget;
class TDefinitionGroup;
class TForm;

class TControl : public TComponent {
 public:
  ~TControl() override;

  int Left() const { return fLeft; }
  int Top() const { return fTop; }
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int TabOrder() const { return fTabOrder; }

  // Reads the control's properties and binds its events; the form reads what is left over.
  virtual void Load(TDefinitionGroup& group);

  _GtkWidget* Widget() const { return fWidget; }
  // The widget that takes the keyboard focus, which may sit inside Widget().
  virtual _GtkWidget* FocusWidget() const { return fWidget; }

  // Stops every signal of the control from reaching it, so that destroying raises no events.
  void Unbind();

 protected:
  // Takes a floating reference on `widget`; the form's window will own it once placed.
  TControl(TForm& form, std::string name, _GtkWidget* widget);
  TForm& Form() const { return fForm; }
  // Size requested from the toolkit; a control that sizes itself to its content overrides it.
  virtual void ApplySize();

 private:
  TForm& fForm;
  _GtkWidget* fWidget;
  int fLeft = 0;
  int fTop = 0;
  int fWidth = 0;
  int fHeight = 0;
  int fTabOrder = 0;
};
