// The check box: a toolkit check button whose toggles become OnChange.
#include "components/checkbox.h"

#include <gtk/gtk.h>

#include <utility>

#include "components/accessibletexts.h"
#include "components/definition.h"

REGISTER_CONTROL(TCheckBox)

struct TCheckBoxSignals {
  static void OnToggled(GtkToggleButton*, gpointer data) {
    auto* box = static_cast<TCheckBox*>(data);
    box->Owner().Dispatch([box] {
      if (box->OnChange) box->OnChange(box);
    });
  }

  // The arrow keys move the focus on from a check box as Tab and Shift+Tab do.
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkDirectionType direction;
    switch (event->keyval) {
      case GDK_KEY_Right:
      case GDK_KEY_Down:
      case GDK_KEY_KP_Right:
      case GDK_KEY_KP_Down:
        direction = GTK_DIR_TAB_FORWARD;
        break;
      case GDK_KEY_Left:
      case GDK_KEY_Up:
      case GDK_KEY_KP_Left:
      case GDK_KEY_KP_Up:
        direction = GTK_DIR_TAB_BACKWARD;
        break;
      default:
        return FALSE;
    }
    gtk_widget_child_focus(gtk_widget_get_toplevel(widget), direction);
    return TRUE;
  }
};

TCheckBox::TCheckBox(TControlOwner& owner, std::string name)
    : TControl(owner, std::move(name), NewWidgetWithAccessibleTexts(GTK_TYPE_CHECK_BUTTON)) {}

bool TCheckBox::Checked() const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Widget()));
}

void TCheckBox::SetChecked(bool checked) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget()), checked);
}

void TCheckBox::Load(TDefinitionGroup& group) {
  TControl::Load(group);
  fCaption = group.String("Caption").value_or(Name());
  gtk_button_set_label(GTK_BUTTON(Widget()), fCaption.c_str());
  if (auto handler = group.String("OnChange")) OnChange = Owner().NotifyHandler(*handler);
  // Connected only now, after every property is in place, so that building raises no change.
  g_signal_connect(Widget(), "toggled", G_CALLBACK(TCheckBoxSignals::OnToggled), this);
  g_signal_connect(Widget(), "key-press-event", G_CALLBACK(TCheckBoxSignals::OnKeyPress), this);
}
