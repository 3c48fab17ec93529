// The application's exception handling: the error dialog, its answers, and the exit status of an
// exception outside the event loop.
#include "components/application.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "components/errordialog.h"
#include "components/probeform.h"
#include "components/program.h"
#include "support/windows.h"

namespace {

// Checks how an escaped exception becomes a dialog and what each answer does to the program. One
// group throws from a check box's handler and looks at whether the application is terminated; the
// other throws from the function given to RunProgram and looks at the exit status. Both call
// AnswerNextDialog before anything throws, since the dialog blocks until it is answered, and read
// the record it returned afterwards.
constexpr const char* ADVICE =
    "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";

TEST(ErrorDialogTextTest, AddsAFullStopOnlyWhereNeeded) {
  EXPECT_EQ(ErrorDialogText("Out of memory"), std::string("Out of memory.") + ADVICE);
  EXPECT_EQ(ErrorDialogText("Release failed."), std::string("Release failed.") + ADVICE);
  // An empty message gets no full stop, so the text is the advice alone.
  EXPECT_EQ(ErrorDialogText(""), ADVICE);
}

class HandlerExceptionTest : public testing::TestWithParam<int> {};

TEST_P(HandlerExceptionTest, TheDialogAsksAndTheAnswerDecides) {
  const int response = GetParam();
  TApplication application;
  TProbeForm* form = nullptr;
  application.CreateForm(form);
  application.SetTitle("Corvane");
  form->FailNextChange = true;
  auto seen = AnswerNextDialog(response);
  form->Box->SetChecked(true);  // the handler throws; the dialog runs its own loop until answered

  ASSERT_TRUE(seen->Shown);
  EXPECT_EQ(seen->Title, "Corvane");
  EXPECT_EQ(seen->Text, std::string("Probe failure.") + ADVICE);
  EXPECT_TRUE(seen->OkIsDefault);
  // Only OK lets the application go on; Cancel and closing the dialog both terminate it.
  EXPECT_EQ(application.Terminated(), response != GTK_RESPONSE_OK);
  // The handler counted its call before or despite throwing, and answering the dialog did not run
  // it again.
  EXPECT_EQ(form->Changes, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, HandlerExceptionTest,
                         testing::Values(GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL,
                                         GTK_RESPONSE_DELETE_EVENT),
                         [](const auto& info) {
                           switch (info.param) {
                             case GTK_RESPONSE_OK:
                               return "OkGoesOn";
                             case GTK_RESPONSE_CANCEL:
                               return "CancelEnds";
                             default:
                               return "ClosingTheDialogEnds";
                           }
                         });

struct TStartUpCase {
  const char* Name;
  int Response;
  int Status;
};

class StartUpExceptionTest : public testing::TestWithParam<TStartUpCase> {};

TEST_P(StartUpExceptionTest, OkEndsWith217AndCancelWith0) {
  // The dialog's title is expected to be the last part of this path, as no title is set here.
  char name[] = "/usr/bin/Corvane";
  char* argv[] = {name, nullptr};
  auto seen = AnswerNextDialog(GetParam().Response);
  const int status = RunProgram(1, argv, [] { throw std::runtime_error("Cannot start"); });
  EXPECT_TRUE(seen->Shown);
  EXPECT_EQ(seen->Title, "Corvane");
  EXPECT_EQ(seen->Text, std::string("Cannot start.") + ADVICE);
  EXPECT_EQ(status, GetParam().Status);
}

INSTANTIATE_TEST_SUITE_P(Answers, StartUpExceptionTest,
                         testing::Values(TStartUpCase{"Ok", GTK_RESPONSE_OK, 217},
                                         TStartUpCase{"Cancel", GTK_RESPONSE_CANCEL, 0},
                                         TStartUpCase{"Closed", GTK_RESPONSE_DELETE_EVENT, 0}),
                         [](const auto& info) { return info.param.Name; });

TEST(ProgramFileNameTest, DropsDirectoryAndExtension) {
  EXPECT_EQ(ProgramFileName("/usr/bin/Corvane"), "Corvane");
  EXPECT_EQ(ProgramFileName("./build/Corvane.bin"), "Corvane");
  EXPECT_EQ(ProgramFileName("Corvane"), "Corvane");
  // A dot that starts the name does not begin an extension; cutting there would leave nothing.
  EXPECT_EQ(ProgramFileName("/opt/.hidden"), ".hidden");
}

}  // namespace
