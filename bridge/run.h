// corvane-bridge --run: one command on the board, in a private mount namespace where the board is
// mounted at /sys/class/gpio, taken down again once the command and all it started have ended,
// however they end; they end with the run. Nothing outside the namespace sees the board, and a
// real /sys/class/gpio is only covered, never touched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What a run exits with when the board could not be set up.
constexpr int RUN_SETUP_FAILED = 125;

// Serves the board at mountPoint until it is unmounted, writing "ready\n" to readyFd once mounted
// and keeping readyFd open until it has stopped; returns the exit status. It runs with SIGTERM,
// SIGINT, SIGHUP and SIGQUIT ignored, which must stay ignored: the run unmounts it.
using TServe = std::function<int(const std::string& mountPoint, int readyFd)>;

// Runs command on the board that serve serves, and returns the exit status for the run: the
// command's (128+N after signal N), 127 if it is not found, 126 if it cannot be run (a folder, or
// a file without the execute bit), RUN_SETUP_FAILED if the board could not be set up. A user who
// is not root runs it with the user's own ids. Messages go to standard error.
int RunOnBoard(const std::vector<std::string>& command, const TServe& serve);

// Waits for the command to end, passing on the signals read from signalFd (a signalfd for the
// blocked signals, SIGCHLD among them), except those the kernel sent while the command shares
// this process's group: a terminal sends those to the command as well. 5 s after the first signal
// passed on, the command is killed. Returns its exit status, or 128+N after signal N.
int WaitPassingOnSignals(pid_t command, int signalFd);
