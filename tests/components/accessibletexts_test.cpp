// Accessible texts: they reach the accessible object whenever the toolkit makes it, and the
// widget otherwise looks and behaves as the toolkit's own.
#include "components/accessibletexts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Makes widgets with NewWidgetWithAccessibleTexts, gives them texts through SetAccessibleTexts,
// and reads the result back from the widget's ATK object. No container owns these widgets, so the
// holder sinks the floating reference and drops it when the test's scope ends.
struct TGtkWidgetRef {
  explicit TGtkWidgetRef(GtkWidget* made) : Widget(GTK_WIDGET(g_object_ref_sink(made))) {}
  ~TGtkWidgetRef() { g_object_unref(Widget); }
  GtkWidget* Widget;
};

// ATK returns null for a text that is not set, and a std::string must not be built from null.
std::string Text(const char* text) {
  return text != nullptr ? text : "(none)";
}

TEST(AccessibleTextsTest, ReachTheAccessibleObjectMadeAfterThemAndBeforeThem) {
  for (const bool madeFirst : {false, true}) {
    TGtkWidgetRef view(NewWidgetWithAccessibleTexts(GTK_TYPE_TEXT_VIEW));
    // The first request makes the accessible object, so this pass sets the texts on an existing
    // one; the other pass sets them before it exists.
    if (madeFirst) gtk_widget_get_accessible(view.Widget);
    SetAccessibleTexts(view.Widget, "The log", "What came of each step");
    AtkObject* accessible = gtk_widget_get_accessible(view.Widget);
    EXPECT_EQ(Text(atk_object_get_name(accessible)), "The log") << "made first: " << madeFirst;
    EXPECT_EQ(Text(atk_object_get_description(accessible)), "What came of each step")
        << "made first: " << madeFirst;
  }
}

TEST(AccessibleTextsTest, ATextNotGivenKeepsTheToolkitsOwnAndTheWidgetItsLooks) {
  TGtkWidgetRef box(NewWidgetWithAccessibleTexts(GTK_TYPE_CHECK_BUTTON));
  gtk_button_set_label(GTK_BUTTON(box.Widget), "Box");
  SetAccessibleTexts(box.Widget, std::nullopt, "Drives the line");
  AtkObject* accessible = gtk_widget_get_accessible(box.Widget);
  // With no name given, the toolkit's accessible object takes it from the button's label.
  EXPECT_EQ(Text(atk_object_get_name(accessible)), "Box");
  EXPECT_EQ(Text(atk_object_get_description(accessible)), "Drives the line");
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_CHECK_BOX);
  // The theme styles it as the toolkit's check button.
  EXPECT_STREQ(gtk_widget_class_get_css_name(GTK_WIDGET_GET_CLASS(box.Widget)), "checkbutton");
  EXPECT_TRUE(GTK_IS_CHECK_BUTTON(box.Widget));
}

}  // namespace
