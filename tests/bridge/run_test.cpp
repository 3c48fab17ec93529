// The run's waiting on its command: each signal passed on, and the command's own status.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "run.h"

namespace {

// The signals a run passes on, blocked and read from a signalfd for as long as the object lives.
class TBlockedSignals {
 public:
  TBlockedSignals() {
    sigemptyset(&fSignals);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD})
      sigaddset(&fSignals, signal);
    pthread_sigmask(SIG_BLOCK, &fSignals, &fOriginal);
    fFileDesc = signalfd(-1, &fSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~TBlockedSignals() {
    close(fFileDesc);
    // What was not taken must not reach the test once unblocked.
    timespec none{};
    while (sigtimedwait(&fSignals, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &fOriginal, nullptr);
  }
  int FileDesc() const { return fFileDesc; }
  pid_t Start(const char* shellCommand) const {
    const pid_t child = fork();
    if (child == 0) {
      for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &fOriginal, nullptr);
      execlp("sh", "sh", "-c", shellCommand, nullptr);
      _exit(127);
    }
    return child;
  }

 private:
  sigset_t fSignals{};
  sigset_t fOriginal{};
  int fFileDesc = -1;
};

TEST(Run, PassesOnEachSignalToTheCommand) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    const TBlockedSignals signals;
    ASSERT_GE(signals.FileDesc(), 0);
    const pid_t command = signals.Start("exec sleep 30");
    pthread_kill(pthread_self(), signal);
    EXPECT_EQ(WaitPassingOnSignals(command, signals.FileDesc()), 128 + signal)
        << sigabbrev_np(signal);
  }
}

TEST(Run, PassesOnTheCommandsOwnStatus) {
  const TBlockedSignals signals;
  EXPECT_EQ(WaitPassingOnSignals(signals.Start("exit 3"), signals.FileDesc()), 3);
  EXPECT_EQ(WaitPassingOnSignals(signals.Start("kill -SEGV $$"), signals.FileDesc()),
            128 + SIGSEGV);
}

}  // namespace
