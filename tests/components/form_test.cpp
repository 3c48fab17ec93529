// The form's own events: activation once per run, and the close request.
#include "components/form.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "components/application.h"
#include "components/definition.h"
#include "components/probeform.h"
#include "support/windows.h"
#include "support/xserver.h"

namespace {

class FormTest : public testing::Test {
 protected:
  void SetUp() override { fApplication.CreateForm(fForm); }

  // Runs the application's loop with `script` scheduled at its start, bounded in time.
  void RunWith(std::function<void()> script) {
    auto* pending = new std::function<void()>(std::move(script));
    g_idle_add(
        [](gpointer data) {
          auto* action = static_cast<std::function<void()>*>(data);
          (*action)();
          delete action;
          return G_SOURCE_REMOVE;
        },
        pending);
    guint watchdog = g_timeout_add(
        10000,
        [](gpointer data) {
          ADD_FAILURE() << "the event loop did not end";
          static_cast<TApplication*>(data)->Terminate();
          return G_SOURCE_REMOVE;
        },
        &fApplication);
    fApplication.Run();
    g_source_remove(watchdog);
  }

  TApplication fApplication;
  TProbeForm* fForm = nullptr;
};

// The form alone, with a stand-in for the application: what it hands its owner.
TEST(FormOwnerTest, GetsTheEscapedExceptionAndTheGrantedCloseOnly) {
  TProbeOwner owner;
  TProbeForm form;
  form.Load(owner, TWindowDefinition::FromResource("TPROBEFORM"));
  form.FailNextChange = true;
  form.Box->SetChecked(true);
  ASSERT_EQ(owner.Exceptions.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(owner.Exceptions.front()), std::runtime_error);

  form.ActionToLeave = TCloseAction::caNone;
  form.Close();
  EXPECT_TRUE(owner.Closed.empty()) << "an abandoned close reached the owner";
  form.ActionToLeave.reset();
  form.Close();
  EXPECT_EQ(owner.Closed, std::vector<TForm*>{&form});
  EXPECT_EQ(form.ActionReceived, TCloseAction::caFree);
}

TEST_F(FormTest, ActivatesOnceOnTheFirstFocusOnly) {
  // Without a window manager, a window under the pointer gets the focus when the focus is on the
  // root window: keep it on another window instead, so that only this test gives the focus.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ASSERT_TRUE(FocusWindow(other));
  fForm->Show();
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(fForm->Activations, 0) << "shown but never focused";

  ASSERT_TRUE(FocusWindow(fForm->Widget()));
  EXPECT_EQ(fForm->Activations, 1);
  ASSERT_TRUE(FocusWindow(other));
  ASSERT_TRUE(FocusWindow(fForm->Widget()));
  EXPECT_EQ(fForm->Activations, 1) << "switching away and back activates again";
  gtk_widget_destroy(other);
}

TEST_F(FormTest, ACloseRequestEndsTheLoopWithTheDefaultAction) {
  RunWith([this] { gtk_window_close(GTK_WINDOW(fForm->Widget())); });
  EXPECT_EQ(fForm->Closes, 1);
  EXPECT_EQ(fForm->ActionReceived, TCloseAction::caFree);
  EXPECT_TRUE(fApplication.Terminated());

  const std::shared_ptr<const int> events = fForm->Events;
  const int raised = *events;
  fApplication.FreeComponents();
  EXPECT_EQ(*events, raised) << "destroying the window raised events";
}

TEST_F(FormTest, CaNoneAbandonsTheClose) {
  fForm->ActionToLeave = TCloseAction::caNone;
  fForm->Show();
  gtk_window_close(GTK_WINDOW(fForm->Widget()));
  ASSERT_TRUE(PumpUntil([this] { return fForm->Closes == 1; }))
      << "the close request never reached OnClose";
  EXPECT_FALSE(fApplication.Terminated());
  EXPECT_TRUE(gtk_widget_get_visible(fForm->Widget()));
}

TEST_F(FormTest, AFailedCloseIsAbandonedAndTheNextRequestRunsItAgain) {
  fForm->FailNextClose = true;
  auto seen = AnswerNextDialog(GTK_RESPONSE_OK);
  RunWith([this] {
    gtk_window_close(GTK_WINDOW(fForm->Widget()));
    // Runs after the dialog has been answered: the window must still be there to close.
    g_timeout_add(
        50,
        [](gpointer data) {
          auto* form = static_cast<TProbeForm*>(data);
          EXPECT_TRUE(gtk_widget_get_visible(form->Widget()));
          gtk_window_close(GTK_WINDOW(form->Widget()));
          return G_SOURCE_REMOVE;
        },
        fForm);
  });
  EXPECT_TRUE(seen->Shown);
  EXPECT_EQ(fForm->Closes, 2);
}

TEST_F(FormTest, FocusStartsInTheFirstControlAndTabMovesIt) {
  fForm->FocusFirstControl();
  ASSERT_TRUE(FocusWindow(fForm->Widget()));
  GtkWidget* window = fForm->Widget();
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), fForm->Memo->FocusWidget());

  PressKey(GDK_KEY_Tab);
  EXPECT_TRUE(PumpUntil([&] {
    return gtk_window_get_focus(GTK_WINDOW(window)) == fForm->Box->Widget();
  })) << "Tab did not move the focus from the memo to the box";

  PressKey(GDK_KEY_Left);
  EXPECT_TRUE(PumpUntil([&] {
    return gtk_window_get_focus(GTK_WINDOW(window)) == fForm->Memo->FocusWidget();
  })) << "an arrow key on the box did not move the focus on";
}

}  // namespace
