// The program around the application object: the toolkit's start, the start-up sequence, the
// handling of an exception outside the event loop, and the exit status.
#pragma once

#include <functional>
#include <string>

// The program file's name without directory and extension, as the command line gave it.
std::string ProgramFileName(const char* argv0);

// Brings up the toolkit with the command line (which ends the process when there is no display),
// runs `startUp`, frees the application's components and returns the exit status: 0, or 217 when
// an exception outside the event loop is acknowledged with OK. No signal handler is installed.
int RunProgram(int argc, char** argv, const std::function<void()>& startUp);
