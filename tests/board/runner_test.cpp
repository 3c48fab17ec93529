// The run around a command, as a terminal and a supervisor see it: however the run ends, nothing
// it started is left running, and a terminal's Ctrl-C reaches the command once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

}  // namespace
