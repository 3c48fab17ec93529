// The run around a command, as a terminal and a supervisor see it: however the run ends, nothing
// it started is left running, the board serves the command's clean-up however it is told to end,
// no write appears to succeed once the board has gone, a terminal's Ctrl-C reaches the command
// once, a command that cannot run is told from one not found, and a user who is not root keeps
// the user's own ids.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A pipe whose write end every process started from now on inherits: its read end reaches end of
// file once all of them have ended, whatever namespace they run in.
class TWitness {
 public:
  TWitness() {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fRead = ends[0];
    fWrite = ends[1];
  }
  ~TWitness() {
    close(fRead);
    Started();
  }
  // Once the processes to watch have been started: this process no longer holds the write end.
  void Started() {
    if (fWrite >= 0) close(fWrite);
    fWrite = -1;
  }
  bool AllEndedWithin(int milliseconds) const {
    pollfd ready{fRead, POLLIN, 0};
    char byte;
    return poll(&ready, 1, milliseconds) == 1 && read(fRead, &byte, 1) == 0;
  }

 private:
  int fRead = -1;
  int fWrite = -1;
};

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) usleep(10000);
  return access(path.c_str(), F_OK) == 0;
}

// Line 17's record in the board's readout, after its name; "" if it has none.
std::string LineState(const TTemporaryFolder& dir) {
  std::istringstream state(ReadWholeFile(File(dir, "state")));
  for (std::string record; std::getline(state, record);) {
    if (record.rfind("gpio17 ", 0) == 0) return record.substr(7);
  }
  return "";
}

constexpr char DRIVEN_HIGH[] = "exported=1 held=0 direction=out level=1 active_low=0";
// Let go, the simulated chip's line is an input at its pull, as on a Raspberry Pi.
constexpr char RELEASED[] = "exported=0 held=0 direction=in level=0 active_low=0";

// A command that drives line 17 high, creates ready, and waits; any of the four signals a run
// passes on makes it drive the line low and release it, a moment later (so the board must still
// be there well after the signal), saying how each write went, and exit with status 7.
std::vector<std::string> CleaningUpCommand(const std::string& ready) {
  const std::string script =
      "G=/sys/class/gpio\n"
      "trap 'sleep 0.3; echo 0 > $G/gpio17/value; echo value $?; echo 17 > $G/unexport; "
      "echo unexport $?; exit 7' TERM INT HUP QUIT\n"
      "echo 17 > $G/export && echo out > $G/gpio17/direction && echo 1 > $G/gpio17/value\n"
      "touch " +
      ready + "\nwhile :; do sleep 0.1; done\n";
  return {"sh", "-c", script};
}

TEST(Runner, KillingTheRunEndsTheCommandAndWhatItStarted) {
  TTemporaryFolder dir;
  const std::string started = File(dir, "started");
  TWitness witness;
  TProcess run(BoardCommand(dir, {}, {"sh", "-c", "sleep 60 & touch " + started + "; sleep 60"}));
  witness.Started();
  ASSERT_TRUE(WaitForFile(started));
  kill(run.Pid(), SIGKILL);
  run.Finish(10);
  EXPECT_TRUE(witness.AllEndedWithin(10000));
  ExpectNothingLeft(dir);
}

TEST(Runner, EndsWhatTheCommandLeftRunning) {
  TTemporaryFolder dir;
  TWitness witness;
  TProcess run(BoardCommand(dir, {}, {"sh", "-c", "sleep 60 & exit 3"}));
  witness.Started();
  const TProcessResult result = run.Finish(30);
  EXPECT_EQ(result.Status, 3) << result.Err;
  EXPECT_LT(result.Seconds, 5);
  // Everything has ended by the time the run has.
  EXPECT_TRUE(witness.AllEndedWithin(0));
  ExpectNothingLeft(dir);
}

TEST(Runner, PassesATerminalsCtrlCOnce) {
  TTemporaryFolder dir;
  const std::string ready = File(dir, "ready");
  const std::string caught = File(dir, "caught");
  // The command counts its SIGINTs for two seconds; its sleep dies of each.
  const std::string script = "trap 'echo int >> " + caught + "' INT; touch " + ready +
                             "; i=0; while [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done";
  const std::vector<std::string> argv = BoardCommand(dir, {}, {"sh", "-c", script});

  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  const pid_t run = fork();
  if (run == 0) {
    // The run in a session of its own on the terminal, in its foreground process group.
    setsid();
    const int tty = open(side.c_str(), O_RDWR);
    ioctl(tty, TIOCSCTTY, 0);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ASSERT_TRUE(WaitForFile(ready));
  const char interrupt = 3;
  ASSERT_EQ(write(terminal, &interrupt, 1), 1);
  // Keep the terminal's output flowing, and wait for the run's end.
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(run, &status, WNOHANG) == 0; ++i) {
    char buffer[256];
    pollfd output{terminal, POLLIN, 0};
    if (poll(&output, 1, 10) == 1 && read(terminal, buffer, sizeof buffer) < 0) usleep(10000);
  }
  close(terminal);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream file(caught);
  const std::string caughtText{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(caughtText, "int\n");
  ExpectNothingLeft(dir);
}

TEST(Runner, ServesTheCommandsCleanUpHoweverTheRunIsStopped) {
  struct TCase {
    int Signal;
    bool ToTheGroup;  // else to the run alone
    int Status;
  };
  // To the whole process group, as timeout(1) and a unit's stop send it, reaching the board's
  // process too; and SIGKILL of the run, which leaves its reaper to end the command.
  const TCase cases[] = {
      {SIGTERM, true, 7},
      {SIGINT, true, 7},
      {SIGHUP, true, 7},
      {SIGQUIT, true, 7},
      {SIGKILL, false, 128 + SIGKILL},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    const std::string ready = File(dir, "ready");
    TWitness witness;
    // In a process group of its own, as a unit or timeout(1) starts it.
    std::vector<std::string> argv{"setsid", "--"};
    for (const std::string& arg : BoardCommand(dir, {}, CleaningUpCommand(ready))) {
      argv.push_back(arg);
    }
    TProcess run(argv);
    witness.Started();
    ASSERT_TRUE(WaitForFile(ready)) << sigabbrev_np(test.Signal);
    ASSERT_EQ(LineState(dir), DRIVEN_HIGH);
    kill(test.ToTheGroup ? -run.Pid() : run.Pid(), test.Signal);
    const TProcessResult result = run.Finish(20);
    EXPECT_EQ(result.Status, test.Status) << sigabbrev_np(test.Signal) << "\n" << result.Err;
    EXPECT_EQ(result.Out, "value 0\nunexport 0\n") << sigabbrev_np(test.Signal) << "\n"
                                                   << result.Err;
    EXPECT_EQ(LineState(dir), RELEASED) << sigabbrev_np(test.Signal);
    EXPECT_EQ(result.Err.find("the board stopped"), std::string::npos) << result.Err;
    EXPECT_TRUE(witness.AllEndedWithin(10000)) << sigabbrev_np(test.Signal);
    ExpectNothingLeft(dir);
  }
}

TEST(Runner, NoWriteAppearsToSucceedOnceTheBoardHasGone) {
  struct TCase {
    std::string How;
    std::string TakeBoardAway;
  };
  // The command's parent is the reaper, whose parent, the run, has the board as its other
  // child.
  const std::string killBoard =
      "run=$(cut -d' ' -f4 /proc/$PPID/stat)\n"
      "for p in $(cat /proc/$run/task/$run/children); do\n"
      "  [ $p = $PPID ] && continue\n"
      "  kill -KILL $p\n"
      "  while ! grep -q '^State:.*Z' /proc/$p/status; do sleep 0.01; done\n"
      "done\n";
  const TCase cases[] = {
      {"unmounted", "umount /sys/class/gpio\n"},
      {"killed", killBoard},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    const std::string script = test.TakeBoardAway +
                               "for f in export unexport gpio17/value; do\n"
                               "  if echo 17 > /sys/class/gpio/$f; then echo $f written; fi\n"
                               "done\n"
                               "exit 3\n";
    const TProcessResult result = RunProcess(BoardCommand(dir, {}, {"sh", "-c", script}));
    EXPECT_EQ(result.Status, 3) << test.How << "\n" << result.Err;
    EXPECT_EQ(result.Out, "") << test.How << "\n" << result.Err;
    EXPECT_NE(result.Err.find("the board stopped while the command ran"), std::string::npos)
        << test.How << "\n"
        << result.Err;
    ExpectNothingLeft(dir);
  }
}

TEST(Runner, TellsACommandThatCannotRunFromOneNotFound) {
  TTemporaryFolder dir;
  const std::string plain = File(dir, "plain");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  std::filesystem::create_directory(File(dir, "folder"));
  // As the shell looks them up in PATH: only the executable one here is found, and a name that
  // is only a file without the execute bit cannot run.
  const std::string path = "PATH=" + dir.Path().string() + ":/usr/bin:/bin";
  struct TCase {
    std::vector<std::string> Command;
    int Status;
    std::string Message;
  };
  const TCase cases[] = {
      {{plain}, 126, plain + ": Permission denied"},
      {{File(dir, "folder")}, 126, File(dir, "folder") + ": Is a directory"},
      {{"plain"}, 126, "plain: Permission denied"},
      {{"folder"}, 126, "folder: Is a directory"},
      {{File(dir, "none")}, 127, File(dir, "none") + ": command not found"},
      {{"sh", "-c", "exit 4"}, 4, ""},
  };
  for (const TCase& test : cases) {
    std::vector<std::string> argv{"/usr/bin/env", path};
    for (const std::string& arg : BoardCommand(dir, {}, test.Command)) argv.push_back(arg);
    const TProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.Status, test.Status) << test.Command[0] << "\n" << result.Err;
    EXPECT_NE(result.Err.find(test.Message), std::string::npos) << result.Err;
    ExpectNothingLeft(dir);
  }
}

TEST(Runner, RunsAUsersCommandAsThatUser) {
  const std::vector<std::string> asNobody{"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--"};
  for (const std::string& program : {Paths().Script, Paths().Board}) {
    std::vector<std::string> check = asNobody;
    check.insert(check.end(), {"test", "-x", program});
    if (RunProcess(check).Status != 0) GTEST_SKIP() << "nobody may not run " << program;
  }
  TTemporaryFolder dir;
  // A board owner lets users open /dev/fuse (mode 0666): here only in a mount namespace of the
  // test's own, over a node on a tmpfs of its own, which is gone with it.
  struct stat fuse {};
  ASSERT_EQ(stat("/dev/fuse", &fuse), 0);
  std::filesystem::create_directory(File(dir, "dev"));
  const std::string usableFuse =
      "mount -t tmpfs -o mode=0755 corvane-test-dev \"$0\" && mknod -m 0666 \"$0/fuse\" c " +
      std::to_string(major(fuse.st_rdev)) + " " + std::to_string(minor(fuse.st_rdev)) +
      " && mount --bind \"$0/fuse\" /dev/fuse && exec \"$@\"";
  std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private",       "--",
                                "sh",      "-c",      usableFuse,      File(dir, "dev")};
  argv.insert(argv.end(), asNobody.begin(), asNobody.end());
  const std::string script =
      "G=/sys/class/gpio\n"
      "id -u; id -g; stat -c %u:%g $G/export\n"
      "echo 17 > $G/export && echo out > $G/gpio17/direction && echo 1 > $G/gpio17/value &&\n"
      "  stat -c %u:%g $G/gpio17/value\n";
  for (const std::string& arg : BoardCommand(dir, {}, {"sh", "-c", script})) argv.push_back(arg);
  // The board, run by that user, writes its trace and readout here.
  ASSERT_EQ(chown(dir.Path().c_str(), 65534, 65534), 0);
  const TProcessResult result = RunProcess(argv);
  if (result.Status == 125 && result.Err.find("user namespace") != std::string::npos) {
    GTEST_SKIP() << result.Err;
  }
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out, "65534\n65534\n65534:65534\n65534:65534\n") << result.Err;
  EXPECT_EQ(LineState(dir), DRIVEN_HIGH);
  ExpectNothingLeft(dir);
}

}  // namespace
