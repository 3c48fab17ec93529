// Placement and the common properties of controls.
#include "components/control.h"

#include <gtk/gtk.h>

#include "components/definition.h"

TControl::TControl(TForm& form, std::string name, GtkWidget* widget)
    : TComponent(std::move(name)), fForm(form), fWidget(widget) {
  g_object_ref_sink(fWidget);
}

TControl::~TControl() {
  g_object_unref(fWidget);
}

void TControl::Load(TDefinitionGroup& group) {
  fLeft = group.Integer("Left").value_or(0);
  fTop = group.Integer("Top").value_or(0);
  fWidth = group.Integer("Width").value_or(0);
  fHeight = group.Integer("Height").value_or(0);
  fTabOrder = group.Integer("TabOrder").value_or(0);
  ApplySize();
}

void TControl::ApplySize() {
  gtk_widget_set_size_request(fWidget, fWidth, fHeight);
}

void TControl::Unbind() {
  g_signal_handlers_disconnect_by_data(fWidget, this);
}
