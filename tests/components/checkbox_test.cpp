// The check box: one OnChange per change, with the new state in place, and none while built.
#include "components/checkbox.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "components/application.h"
#include "components/probeform.h"
#include "support/windows.h"
#include "support/xserver.h"

namespace {

// Checks that a check box reports each change of state once, whether a click, an assignment or a
// key causes it. The probe form counts the handler's calls and keeps the state the handler saw,
// and the tests compare both with the box. The key press travels through the window system, so
// that test first focuses the window and then runs the event loop.
TEST(CheckBoxTest, EachChangeRaisesOnChangeOnceWithTheNewState) {
  TApplication application;
  TProbeForm* form = nullptr;
  application.CreateForm(form);
  EXPECT_EQ(form->Changes, 0) << "building raised OnChange";
  EXPECT_FALSE(form->Box->Checked());
  EXPECT_EQ(form->Box->Caption(), "Box");

  gtk_button_clicked(GTK_BUTTON(form->Box->Widget()));  // what a click or Space does
  EXPECT_EQ(form->Changes, 1);
  EXPECT_TRUE(form->StateSeenByChange);
  gtk_button_clicked(GTK_BUTTON(form->Box->Widget()));
  EXPECT_EQ(form->Changes, 2);
  EXPECT_FALSE(form->StateSeenByChange);

  form->Box->SetChecked(false);
  EXPECT_EQ(form->Changes, 2) << "assigning the same state is no change";
  form->Box->SetChecked(true);
  EXPECT_EQ(form->Changes, 3);

  application.FreeComponents();
}

TEST(CheckBoxTest, ASpaceOnTheFocusedBoxTogglesItOnce) {
  TApplication application;
  TProbeForm* form = nullptr;
  application.CreateForm(form);
  gtk_widget_grab_focus(form->Box->Widget());
  ASSERT_TRUE(FocusWindow(form->Widget()));
  PressKey(GDK_KEY_space);
  EXPECT_TRUE(PumpUntil([&] { return form->Changes == 1; }));
  // Runs the loop a little longer, so that a second, unwanted toggle has time to show.
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(form->Changes, 1);
  EXPECT_TRUE(form->Box->Checked());
}

}  // namespace
