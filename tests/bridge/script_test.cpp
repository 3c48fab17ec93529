// The script's life cycle: the command's status passed on, everything taken down however the
// command or the script ends, a quick start, and commands that drop root, talk to an X server,
// or run a board of their own on top.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr uid_t NOBODY = 65534;

// Waits, bounded, until path exists.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

// Waits, bounded, until the board of a run in dir has written its first state.
bool WaitForBoard(const TTemporaryFolder& dir) {
  return WaitForFile(File(dir, "state"));
}

// Whether nobody may run path, which a test binary in a private build tree may not allow.
bool NobodyCanRun(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const bool can = setgroups(0, nullptr) == 0 && setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                     setresuid(NOBODY, NOBODY, NOBODY) == 0 &&
                     access(path.c_str(), R_OK | X_OK) == 0;
    _exit(can ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Script, PassesOnHowTheCommandEnded) {
  struct TCase {
    std::vector<std::string> Command;
    int Status;
  };
  const TCase cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"no-such-command-here"}, 127},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    const TProcessResult result = RunProcess(BoardCommand(dir, {}, test.Command));
    EXPECT_EQ(result.Status, test.Status) << test.Command.back() << "\n" << result.Err;
    ExpectNothingLeft(dir);
  }
}

TEST(Script, StopsTheCommandAndTheBoardOnEachSignal) {
  // Sent to the run, as a supervisor does: each reaches the command.
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    TTemporaryFolder dir;
    TProcess script(BoardCommand(dir, {}, {"sleep", "30"}));
    ASSERT_TRUE(WaitForBoard(dir));
    // Mounted by now, but only in the namespace.
    ExpectBoardInvisible();
    EXPECT_FALSE(BoardProcessesFor(dir).empty());
    kill(script.Pid(), signal);
    const TProcessResult result = script.Finish(10);
    EXPECT_EQ(result.Status, 128 + signal) << sigabbrev_np(signal) << "\n" << result.Err;
    EXPECT_LT(result.Seconds, 5) << sigabbrev_np(signal);
    ExpectNothingLeft(dir);
  }
}

TEST(Script, KillsACommandThatIgnoresSigterm) {
  TTemporaryFolder dir;
  const std::string ignoring = File(dir, "ignoring");
  TProcess script(BoardCommand(
      dir, {}, StepsCommand(dir, "ignore-term " + ignoring + " -> ignoring\nsleep 30000\n")));
  ASSERT_TRUE(WaitForFile(ignoring));
  kill(script.Pid(), SIGTERM);
  const TProcessResult result = script.Finish(15);
  EXPECT_EQ(result.Status, 128 + SIGKILL) << result.Err;
  EXPECT_GE(result.Seconds, 5);
  EXPECT_NE(result.Err.find("killing it"), std::string::npos) << result.Err;
  ExpectNothingLeft(dir);
}

TEST(Script, TakesTheBoardDownWhenTheScriptIsKilled) {
  TTemporaryFolder dir;
  TProcess script(BoardCommand(dir, {}, {"sleep", "1"}));
  ASSERT_TRUE(WaitForBoard(dir));
  kill(script.Pid(), SIGKILL);
  script.Finish(10);
  // The board follows its parent.
  for (int i = 0; i < 300 && !BoardProcessesFor(dir).empty(); ++i) usleep(10000);
  ExpectNothingLeft(dir);
}

TEST(Script, StartsAndStopsWithoutWaitingOnATimeout) {
  std::vector<double> seconds;
  for (int i = 0; i < 5; ++i) {
    TTemporaryFolder dir;
    const TProcessResult result = RunProcess(BoardCommand(dir, {}, {"true"}));
    ASSERT_EQ(result.Status, 0) << result.Err;
    seconds.push_back(result.Seconds);
  }
  std::sort(seconds.begin(), seconds.end());
  RecordProperty("median_ms", static_cast<int>(seconds[2] * 1000));
  // Typically 25 ms. How fast is the benchmarks' business; this catches a start or stop that
  // sits out one of the script's 5 s bounds, with room for a loaded two-core machine.
  EXPECT_LT(seconds.back(), 2.5) << "slowest of five runs of 'true'";
}

TEST(Script, ReportsABadBoardOptionAtOnce) {
  TTemporaryFolder dir;
  const TProcessResult result = RunProcess(BoardCommand(dir, {"--base", "x"}, {"true"}));
  EXPECT_EQ(result.Status, 125);
  EXPECT_NE(result.Err.find("--base"), std::string::npos) << result.Err;
  EXPECT_LT(result.Seconds, 2);
  ExpectNothingLeft(dir);
}

TEST(Script, RunsACommandThatDropsRoot) {
  if (!NobodyCanRun(Paths().Self)) GTEST_SKIP() << "nobody may not run " << Paths().Self;
  const std::string table = R"(
read gpio17/value -> "1\n" "" 0
write export "18" -> open -1 EACCES
write gpio17/value "0" -> open -1 EACCES
)";
  TTemporaryFolder dir;
  ExpectOutcomes(RunSteps(dir, {"--exported", "17=high"}, table,
                          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}));
  ExpectNothingLeft(dir);
}

TEST(Script, ReachesAnXServerOutsideTheNamespace) {
  if (RunProcess({"sh", "-c", "command -v Xvfb"}).Status != 0) GTEST_SKIP() << "no Xvfb";
  // With -noreset, as an X server resets when its last client leaves, and a client that comes
  // during the reset is dropped: here the second step would come as the first one leaves.
  TProcess server(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"});
  const std::string display = server.ReadLine(10);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  TTemporaryFolder dir;
  ExpectOutcomes(RunSteps(
      dir, {},
      "x11 " + display + " -> accepted\nas 65534:65534 x11 " + display + " -> accepted\n"));
  kill(server.Pid(), SIGTERM);
  server.Finish(10);
  ExpectNothingLeft(dir);
}

TEST(Script, CoversAnExistingGpioDirectory) {
  // Inside a first board, /sys/class/gpio exists, as on a real board: a second one must cover
  // it for its own command only.
  const std::string table = R"(
read gpiochip512/base -> "512\n" "" 0
exists gpiochip0 -> no
write export "529" -> 3 0
)";
  TTemporaryFolder outer;
  TTemporaryFolder inner;
  std::vector<std::string> command{"sh", "-c", "\"$@\" && cat /sys/class/gpio/gpiochip0/base",
                                   "sh"};
  for (const std::string& arg :
       BoardCommand(inner, {"--base", "512"}, StepsCommand(inner, table))) {
    command.push_back(arg);
  }
  const TProcessResult result = RunProcess(BoardCommand(outer, {}, command));
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "\"512\\n\" \"\" 0\nno\n3 0\n0\n") << result.Err;
  ExpectNothingLeft(outer);
  ExpectNothingLeft(inner);
}

TEST(Script, GivesAnotherUserANamespaceOrAClearReason) {
  if (!NobodyCanRun(Paths().Script) || !NobodyCanRun(Paths().Board)) {
    GTEST_SKIP() << "nobody may not run the script or the board from here";
  }
  const TProcessResult result = RunProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", Paths().Script,
       "--board-program", Paths().Board, "--", "cat", "/sys/class/gpio/gpiochip0/base"});
  if (result.Status == 0) {
    EXPECT_EQ(result.Out, "0\n");
  } else {
    EXPECT_EQ(result.Status, 125) << result.Err;
    EXPECT_TRUE(result.Err.find("/dev/fuse") != std::string::npos ||
                result.Err.find("user namespace") != std::string::npos)
        << result.Err;
  }
  ExpectBoardInvisible();
}

}  // namespace
