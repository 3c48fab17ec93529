// Placement and the common properties of controls, and the classes that definitions may name.
#include "components/control.h"

#include <gtk/gtk.h>

#include <map>

#include "components/accessibletexts.h"
#include "components/definition.h"
#include "components/published.h"

namespace {

// The transparent comparator std::less<> lets CreateControl search with a string_view without
// first building a string.
std::map<std::string, TControlFactory, std::less<>>& ControlClasses() {
  // Built on first use, since the controls' files register their classes while statics start.
  static std::map<std::string, TControlFactory, std::less<>> classes;
  return classes;
}

}  // namespace

bool RegisterControlClass(std::string_view className, TControlFactory factory) {
  // A name registered twice keeps the later factory.
  ControlClasses().insert_or_assign(std::string(className), factory);
  return true;
}

std::unique_ptr<TControl> CreateControl(std::string_view className, TControlOwner& owner,
                                        const std::string& name) {
  const auto& classes = ControlClasses();
  if (auto found = classes.find(className); found != classes.end()) {
    return found->second(owner, name);
  }
  throw EComponentError("Component \"" + name + "\" has an unknown class \"" +
                        std::string(className) + "\"");
}

TControl::TControl(TControlOwner& owner, std::string name, GtkWidget* widget)
    : TComponent(std::move(name)), fOwner(owner), fWidget(widget) {
  // A new widget's reference is floating; sinking it makes this object an owner, so the widget
  // stays valid until the destructor, whatever its container does.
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
  // On the widget that takes the focus, since that is the one a screen reader announces.
  SetAccessibleTexts(FocusWidget(), group.String("AccessibleName"),
                     group.String("AccessibleDescription"));
}

void TControl::ApplySize() {
  // The request is a minimum, so 0 still leaves the widget the room it needs.
  gtk_widget_set_size_request(fWidget, fWidth, fHeight);
}

void TControl::Unbind() {
  // Handlers are matched by their data pointer, so a signal connected with other data, or on
  // another widget, stays connected.
  g_signal_handlers_disconnect_by_data(fWidget, this);
}
