// Starting Xvfb on a free display, and pumping the main loop from tests.
#include "support/xserver.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
  std::string display;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') display += c;
  close(pipeFds[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not report a display (is the xvfb package installed?)";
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
