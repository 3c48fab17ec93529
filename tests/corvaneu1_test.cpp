// The GPIO work of the main window, through the real window built from its built-in definition,
// with the system calls answered by a recording fake, or passed to real files.
#include "corvaneu1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <new>
#include <sstream>

#include "components/application.h"
#include "support/fake_systemcalls.h"
#include "support/files.h"
#include "support/temporary_sysfs.h"

namespace {

// Drives the main window's handlers and compares the system calls they make, and the results they
// log, with exact lists. Perform maps an operation to a handler or a checkbox change; the table
// tests run it against a fake that records calls as text and can be scripted to fail, be
// interrupted or throw. The last tests run the same operations on files in a temporary folder.
// These flags contain neither O_CREAT nor O_TRUNC, so a missing file stays missing and a write
// replaces bytes from the start.
constexpr int OPEN_FLAGS = O_WRONLY | O_LARGEFILE;

// The result is free text because a call may also end without a value: "threw" stands where "= 3"
// otherwise would. The mode 0666 is part of the recorded call, although without O_CREAT it has no
// effect.
std::string Open(const char* path, const std::string& result) {
  return OpenCall(path, OPEN_FLAGS, 0666) + " " + result;
}

std::string Open(const char* path, long result) {
  return Open(path, "= " + std::to_string(result));
}

// The log as separate lines; the text ends with a line break, which opens no further entry.
std::vector<std::string> LogLines(TCorvanef1& form) {
  std::vector<std::string> lines;
  std::istringstream text(form.LogMemo->Lines.Text());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

class GpioWindowTest : public testing::Test {
 protected:
  void SetUp() override { fApplication.CreateForm(fForm, fSystem); }

  // The log lines added since the window was built.
  std::vector<std::string> Added() {
    std::vector<std::string> lines = LogLines(*fForm);
    // The front line comes from the window definition and not from a handler. If it is missing,
    // the lines go back uncut, so the caller's comparison also shows what was there.
    if (lines.empty() || lines.front() != "LogMemo") {
      ADD_FAILURE() << "the log does not start with its first line, LogMemo";
      return lines;
    }
    lines.erase(lines.begin());
    return lines;
  }

  // Members are destroyed in reverse order, so the fake outlives the application and the form that
  // calls it. Keep it first.
  TFakeSystemCalls fSystem;
  TApplication fApplication;
  TCorvanef1* fForm = nullptr;
};

enum class TOperation { Prepare, Tick, Untick, ChangeWhileCleared, Release };

void Perform(TCorvanef1& form, TOperation operation) {
  // Starts as the default action, so the check under Release notices a handler that changes it.
  TCloseAction action = TCloseAction::caFree;
  switch (operation) {
    case TOperation::Prepare:
      form.FormActivate(&form);
      break;
    case TOperation::Tick:
      form.CheckBox1->SetChecked(true);  // raises OnChange, bound to CheckBox1Change
      break;
    case TOperation::Untick:
      form.CheckBox1->SetChecked(false);
      break;
    case TOperation::ChangeWhileCleared:
      // Calling the handler directly writes the level of a cleared box without ticking it first,
      // which would add calls of its own to the record.
      form.CheckBox1Change(form.CheckBox1);  // the box starts cleared
      break;
    case TOperation::Release:
      form.FormClose(&form, action);
      EXPECT_EQ(action, TCloseAction::caFree) << "the close action must be left as received";
      break;
  }
}

struct TWriteCase {
  const char* Name;
  TOperation Operation;
  std::vector<std::string> Calls;
  std::vector<std::string> Log;
};

class WriteTableTest : public GpioWindowTest, public testing::WithParamInterface<TWriteCase> {};

TEST_P(WriteTableTest, MakesExactlyTheseCallsAndLogsEachResult) {
  const TWriteCase& expected = GetParam();
  Perform(*fForm, expected.Operation);
  EXPECT_EQ(fSystem.Calls, expected.Calls);
  EXPECT_EQ(Added(), expected.Log);
  // The global must hold the result logged last, for Prepare the 0 of the second close. Log must
  // therefore never be empty in this table.
  EXPECT_EQ(std::to_string(gReturnCode), expected.Log.back());
}

// Only writes and closes reach the log; opens and the pause appear in the calls alone. Prepare
// thus logs 2 for the bytes of "17", 0 for the close, 3 for "out" and 0 again. The fake numbers
// descriptors upwards from 3 without reusing a closed one, so a write to the wrong file would
// show.
INSTANTIATE_TEST_SUITE_P(Operations, WriteTableTest,
                         testing::Values(TWriteCase{"Prepare",
                                                    TOperation::Prepare,
                                                    {Open("/sys/class/gpio/export", 3),
                                                     "write(3, \"17\", 2) = 2",
                                                     "nanosleep(1000000000ns) = 0", "close(3) = 0",
                                                     Open("/sys/class/gpio/gpio17/direction", 4),
                                                     "write(4, \"out\", 3) = 3", "close(4) = 0"},
                                                    {"2", "0", "3", "0"}},
                                         TWriteCase{"SetLevelTicked",
                                                    TOperation::Tick,
                                                    {Open("/sys/class/gpio/gpio17/value", 3),
                                                     "write(3, \"1\", 1) = 1", "close(3) = 0"},
                                                    {"1", "0"}},
                                         TWriteCase{"SetLevelCleared",
                                                    TOperation::ChangeWhileCleared,
                                                    {Open("/sys/class/gpio/gpio17/value", 3),
                                                     "write(3, \"0\", 1) = 1", "close(3) = 0"},
                                                    {"1", "0"}},
                                         TWriteCase{"Release",
                                                    TOperation::Release,
                                                    {Open("/sys/class/gpio/unexport", 3),
                                                     "write(3, \"17\", 2) = 2", "close(3) = 0"},
                                                    {"2", "0"}}),
                         [](const auto& info) { return info.param.Name; });

// Answers for the fake: a plain result, or a pause cut short by a signal with `leftNs` to go.
TFakeSystemCalls::TAnswer Returns(long result) {
  return [result](timespec*) { return result; };
}

// Behaves as nanosleep does on a signal: the time left goes to the caller, errno is EINTR and the
// result is -1. 1500000000 would be split into 1 second and 500000000 nanoseconds, since tv_nsec
// must stay below one second.
TFakeSystemCalls::TAnswer Interrupted(long long leftNs) {
  return [leftNs](timespec* remaining) -> long {
    remaining->tv_sec = static_cast<time_t>(leftNs / 1000000000);
    remaining->tv_nsec = static_cast<long>(leftNs % 1000000000);
    errno = EINTR;
    return -1;
  };
}

struct TFailureCase {
  const char* Name;
  TOperation Operation;
  // Keyed by the call's name; the answers are used up in order, and later calls get the fake's
  // usual result. In ExportRefused the single -1 goes to the first write, and the second still
  // returns 3.
  std::map<std::string, std::vector<TFakeSystemCalls::TAnswer>> Answers;
  std::vector<std::string> Calls;
  std::vector<std::string> Log;
};

class FailureTest : public GpioWindowTest, public testing::WithParamInterface<TFailureCase> {};

// A failed call must change neither the order nor the number of the calls after it, and its result
// must reach the log as the plain number.
TEST_P(FailureTest, LogsRawResultsAndSkipsNothing) {
  const TFailureCase& failure = GetParam();
  // Scripted before Perform, because the handler makes its calls at once.
  for (const auto& [call, answers] : failure.Answers) fSystem.Script(call, answers);
  Perform(*fForm, failure.Operation);
  EXPECT_EQ(fSystem.Calls, failure.Calls);
  EXPECT_EQ(Added(), failure.Log);
}

// A failed open passes its -1 on to write and close, which fail in turn and are logged like any
// other result. In PauseInterrupted each new sleep asks for the time reported as left: 1000000000,
// then 600000000, then 250000000. DecimalExtremes uses the ends of the int range to show that the
// log keeps every digit and the sign.
INSTANTIATE_TEST_SUITE_P(
    Results, FailureTest,
    testing::Values(
        // The kernel refuses the export of a line that is already claimed; the direction follows.
        TFailureCase{"ExportRefused",
                     TOperation::Prepare,
                     {{"write", {Returns(-1)}}},
                     {Open("/sys/class/gpio/export", 3), "write(3, \"17\", 2) = -1",
                      "nanosleep(1000000000ns) = 0", "close(3) = 0",
                      Open("/sys/class/gpio/gpio17/direction", 4), "write(4, \"out\", 3) = 3",
                      "close(4) = 0"},
                     {"-1", "0", "3", "0"}},
        // Nothing can be opened: every call still runs, the full pause included.
        TFailureCase{"NoPermission",
                     TOperation::Prepare,
                     {{"open", {Returns(-1), Returns(-1)}}},
                     {Open("/sys/class/gpio/export", -1), "write(-1, \"17\", 2) = -1",
                      "nanosleep(1000000000ns) = 0", "close(-1) = -1",
                      Open("/sys/class/gpio/gpio17/direction", -1), "write(-1, \"out\", 3) = -1",
                      "close(-1) = -1"},
                     {"-1", "-1", "-1", "-1"}},
        // A signal cuts the pause short twice: the rest is slept each time, and only then closed.
        TFailureCase{"PauseInterrupted",
                     TOperation::Prepare,
                     {{"nanosleep", {Interrupted(600000000), Interrupted(250000000)}}},
                     {Open("/sys/class/gpio/export", 3), "write(3, \"17\", 2) = 2",
                      "nanosleep(1000000000ns) = -1", "nanosleep(600000000ns) = -1",
                      "nanosleep(250000000ns) = 0", "close(3) = 0",
                      Open("/sys/class/gpio/gpio17/direction", 4), "write(4, \"out\", 3) = 3",
                      "close(4) = 0"},
                     {"2", "0", "3", "0"}},
        TFailureCase{"LevelWhileUnclaimed",
                     TOperation::Tick,
                     {{"open", {Returns(-1)}}},
                     {Open("/sys/class/gpio/gpio17/value", -1), "write(-1, \"1\", 1) = -1",
                      "close(-1) = -1"},
                     {"-1", "-1"}},
        TFailureCase{
            "ReleaseRefused",
            TOperation::Release,
            {{"write", {Returns(-1)}}},
            {Open("/sys/class/gpio/unexport", 3), "write(3, \"17\", 2) = -1", "close(3) = 0"},
            {"-1", "0"}},
        TFailureCase{
            "CloseFails",
            TOperation::ChangeWhileCleared,
            {{"close", {Returns(-1)}}},
            {Open("/sys/class/gpio/gpio17/value", 3), "write(3, \"0\", 1) = 1", "close(3) = -1"},
            {"1", "-1"}},
        TFailureCase{"DecimalExtremes",
                     TOperation::Release,
                     {{"write", {Returns(INT_MAX)}}, {"close", {Returns(INT_MIN)}}},
                     {Open("/sys/class/gpio/unexport", 3), "write(3, \"17\", 2) = 2147483647",
                      "close(3) = -2147483648"},
                     {"2147483647", "-2147483648"}}),
    [](const auto& info) { return info.param.Name; });

struct TExceptionCase {
  const char* Name;
  const char* Call;  // the call that runs out of memory
  std::vector<std::string> Calls;
  std::vector<std::string> Log;
};

class ExceptionTest : public GpioWindowTest, public testing::WithParamInterface<TExceptionCase> {};

// The exception must leave the handler, but not before the descriptor has been closed and the
// close's result logged. The handler is called directly, so no event code catches the exception on
// its way to the test.
TEST_P(ExceptionTest, ClosesRecordsAndPassesTheExceptionOn) {
  const TExceptionCase& failure = GetParam();
  fSystem.Script(failure.Call, {[](timespec*) -> long { throw std::bad_alloc(); }});
  EXPECT_THROW(Perform(*fForm, TOperation::Prepare), std::bad_alloc);
  EXPECT_EQ(fSystem.Calls, failure.Calls) << "the direction write must not run";
  EXPECT_EQ(Added(), failure.Log);
}

// A call that throws has no result to log. The log therefore holds the close alone when the open
// or the write throws, and the write's 2 before it when the pause does.
INSTANTIATE_TEST_SUITE_P(
    OutOfMemory, ExceptionTest,
    testing::Values(
        // Before the open returns, the descriptor is still -1: nobody else's file is closed.
        TExceptionCase{"BeforeTheOpen",
                       "open",
                       {Open("/sys/class/gpio/export", "threw"), "close(-1) = -1"},
                       {"-1"}},
        TExceptionCase{
            "DuringTheWrite",
            "write",
            {Open("/sys/class/gpio/export", 3), "write(3, \"17\", 2) threw", "close(3) = 0"},
            {"0"}},
        TExceptionCase{"DuringThePause",
                       "nanosleep",
                       {Open("/sys/class/gpio/export", 3), "write(3, \"17\", 2) = 2",
                        "nanosleep(1000000000ns) threw", "close(3) = 0"},
                       {"2", "0"}}),
    [](const auto& info) { return info.param.Name; });

// The real system calls, with the sysfs root mapped to a temporary folder inside the test only.
class RealFilesTest : public testing::Test {
 protected:
  std::string Content(const char* file) { return ReadWholeFile(fSysfs.Root() / file); }

  TTemporarySysfs fSysfs;
  // Built from fSysfs and so declared after it: the folder must exist first and be removed last.
  TMappedSystemCalls fSystem{fSysfs};
};

TEST_F(RealFilesTest, FilesReceiveExactlyTheBytes) {
  TApplication application;
  TCorvanef1* form = nullptr;
  application.CreateForm(form, fSystem);
  Perform(*form, TOperation::Prepare);
  Perform(*form, TOperation::Tick);
  // Read between the two changes, because the later "0" overwrites this "1" in the same file.
  EXPECT_EQ(Content("gpio17/value"), "1");
  Perform(*form, TOperation::Untick);
  // The operations follow the life of a session, and the log checked below keeps that order: four
  // results from Prepare, then two each from Tick, Untick and Release.
  Perform(*form, TOperation::Release);

  EXPECT_EQ(Content("export"), "17");
  EXPECT_EQ(Content("gpio17/direction"), "out");
  EXPECT_EQ(Content("gpio17/value"), "0");  // written at offset 0 each time, never appended
  EXPECT_EQ(Content("unexport"), "17");
  EXPECT_EQ(LogLines(*form), (std::vector<std::string>{"LogMemo", "2", "0", "3", "0", "1", "0", "1",
                                                       "0", "2", "0"}));
}

TEST_F(RealFilesTest, RefusedWriteAndMissingLineFolder) {
  // The existing file has to go first, since a symbolic link cannot be created over it.
  std::filesystem::remove(fSysfs.Root() / "export");
  // /dev/full can be opened, but every write to it fails for lack of space. That gives a refused
  // write with a good descriptor, logged as -1 and then 0 for the close.
  std::filesystem::create_symlink("/dev/full", fSysfs.Root() / "export");
  // Without the folder the direction file cannot be opened, and the open does not create it, so
  // both its write and its close log -1.
  std::filesystem::remove_all(fSysfs.Root() / "gpio17");
  TApplication application;
  TCorvanef1* form = nullptr;
  application.CreateForm(form, fSystem);
  Perform(*form, TOperation::Prepare);
  EXPECT_EQ(LogLines(*form), (std::vector<std::string>{"LogMemo", "-1", "0", "-1", "-1"}));
}

}  // namespace
