// The program around the application object: the toolkit's start, the start-up sequence, the
// handling of an exception outside the event loop, and the exit status.
#pragma once

#include <functional>
#include <string>

// The program file's name without directory and extension, as the command line gave it.
std::string ProgramFileName(const char* argv0);

// Makes the process's edges safe, before anything opens a file: each of descriptors 0, 1 and 2
// that is closed is opened on /dev/null (those open stay as they are), so that no file or socket
// opened later (the display's connection, a GPIO file) takes its number and receives what is
// meant for a standard stream; and SIGXFSZ is ignored, so that a write past the file-size limit
// fails with EFBIG instead of ending the process. No other signal's action changes: SIGINT,
// SIGTERM and SIGHUP keep their default.
void PrepareProcess();

// Prepares the process, brings up the toolkit with the command line (which ends the process when
// there is no display), runs `startUp`, frees the application's components and returns the exit
// status: 0, or 217 when an exception outside the event loop is acknowledged with OK. No signal
// handler is installed.
int RunProgram(int argc, char** argv, const std::function<void()>& startUp);
