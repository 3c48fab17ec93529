// Accessible texts that reach a widget's accessible object when the toolkit makes it: a widget
// class derived at run time from the toolkit's, whose get_accessible hands them over first time.
#include "components/accessibletexts.h"

#include <map>

namespace {

GQuark NameQuark() {
  return g_quark_from_static_string("corvane-accessible-name");
}
GQuark DescriptionQuark() {
  return g_quark_from_static_string("corvane-accessible-description");
}
GQuark MadeQuark() {
  return g_quark_from_static_string("corvane-accessible-made");
}

void HandOver(GtkWidget* widget, AtkObject* accessible) {
  if (auto* name = static_cast<const char*>(g_object_get_qdata(G_OBJECT(widget), NameQuark())))
    atk_object_set_name(accessible, name);
  if (auto* description =
          static_cast<const char*>(g_object_get_qdata(G_OBJECT(widget), DescriptionQuark())))
    atk_object_set_description(accessible, description);
}

AtkObject* GetAccessible(GtkWidget* widget) {
  auto* toolkitClass = GTK_WIDGET_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(widget)));
  AtkObject* accessible = toolkitClass->get_accessible(widget);
  if (g_object_get_qdata(G_OBJECT(widget), MadeQuark()) == nullptr) {
    g_object_set_qdata(G_OBJECT(widget), MadeQuark(), GINT_TO_POINTER(1));
    HandOver(widget, accessible);
  }
  return accessible;
}

void InitClass(gpointer widgetClass, gpointer) {
  GTK_WIDGET_CLASS(widgetClass)->get_accessible = GetAccessible;
}

GType DerivedType(GType type) {
  static std::map<GType, GType> derived;
  if (auto found = derived.find(type); found != derived.end()) return found->second;
  GTypeQuery query;
  g_type_query(type, &query);
  const std::string name = std::string("TAccessible") + g_type_name(type);
  const GType made = g_type_register_static_simple(type, g_intern_string(name.c_str()),
                                                   query.class_size, InitClass, query.instance_size,
                                                   nullptr, static_cast<GTypeFlags>(0));
  derived.emplace(type, made);
  return made;
}

void SetText(GtkWidget* widget, GQuark quark, const std::optional<std::string>& text) {
  if (text) g_object_set_qdata_full(G_OBJECT(widget), quark, g_strdup(text->c_str()), g_free);
}

}  // namespace

GtkWidget* NewWidgetWithAccessibleTexts(GType type) {
  return GTK_WIDGET(g_object_new(DerivedType(type), nullptr));
}

void SetAccessibleTexts(GtkWidget* widget, const std::optional<std::string>& name,
                        const std::optional<std::string>& description) {
  SetText(widget, NameQuark(), name);
  SetText(widget, DescriptionQuark(), description);
  if (g_object_get_qdata(G_OBJECT(widget), MadeQuark()) != nullptr)
    HandOver(widget, gtk_widget_get_accessible(widget));
}
