// Starting Xvfb on a free display, and pumping the main loop from tests. The server is started as
// the desktop harness's xserver.py starts it: it chooses its display (-displayfd), never resets
// (-noreset: a server left without clients resets and drops a client that comes meanwhile), is
// ready once a client (here GTK) has connected, and every wait is bounded.
#include "support/xserver.h"

#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Seconds for Xvfb to report its display: well under one on an idle machine, more on a cold one
// with two busy processors.
constexpr int kStartSeconds = 60;

// The line `fd` gives before `deadline`, without its line break; empty if none came whole.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

void TXServerEnvironment::SetUp() {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fPid = fork();
  ASSERT_GE(fPid, 0);
  if (fPid == 0) {
    // A test binary that crashes must not leave its server running, holding CTest's output pipe.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(pipeFds[0]);
    const std::string fd = std::to_string(pipeFds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x900x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  // Xvfb writes the number and the line break separately: read up to the line break.
  const std::string display =
      ReadLine(pipeFds[0], std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds));
  close(pipeFds[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not report a display within " << kStartSeconds
                                << " s (is the xvfb package installed?)";
  setenv("DISPLAY", (":" + display).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // The accessibility bus is not needed in-process, and may not exist in a test session.
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open display :" << display;
}

void TXServerEnvironment::TearDown() {
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    waitpid(fPid, nullptr, 0);
  }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void PumpFor(std::chrono::milliseconds duration) {
  static_cast<void>(PumpUntil([] { return false; }, duration));
}
