// What the board tests do from outside the namespace: run the script with a board and a
// command, collect what came back, read the trace, and check that nothing was left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/trace_reader.h"

// The files under test, given on the test binary's command line.
struct TPaths {
  std::string Script;  // scripts/on-simulated-board
  std::string Board;   // the corvane-bridge executable
  std::string Self;    // this test binary, which is also the command run on the board
};
TPaths& Paths();

// A file of a run's folder: its steps, trace and state.
std::string File(const TTemporaryFolder& dir, const std::string& name);

struct TProcessResult {
  int Status = -1;  // the exit status, or 128 + the signal that ended it
  std::string Out;
  std::string Err;
  double Seconds = 0;
};

// A process started with its output collected; Finish waits, killing it after timeoutSeconds.
class TProcess {
 public:
  explicit TProcess(const std::vector<std::string>& argv);
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  pid_t Pid() const { return fPid; }
  // One line of standard output, without its line break; empty if none came in time.
  std::string ReadLine(double timeoutSeconds);
  TProcessResult Finish(double timeoutSeconds = 60);

 private:
  pid_t fPid = -1;
  int fOut = -1;
  int fErr = -1;
  double fStarted = 0;
  std::string fOutRead;  // read by ReadLine beyond its line
};

TProcessResult RunProcess(const std::vector<std::string>& argv, double timeoutSeconds = 60);

// The script's command line: the board with options, its trace and state in dir, then command.
std::vector<std::string> BoardCommand(const TTemporaryFolder& dir,
                                      const std::vector<std::string>& options,
                                      const std::vector<std::string>& command);

struct TBoardRun {
  TProcessResult Process;
  std::vector<std::string> Outcomes;
};

// The command that performs a table of steps (steps.h) inside the namespace.
std::vector<std::string> StepsCommand(const TTemporaryFolder& dir, const std::string& table);
// Performs a table of steps on a board with options; prefix goes before the child's command,
// e.g. setpriv. Outcomes holds the answer of every step that answers.
TBoardRun RunSteps(const TTemporaryFolder& dir, const std::vector<std::string>& options,
                   const std::string& table, const std::vector<std::string>& prefix = {});
// That every step answered as the table expects; the child names each one that did not.
void ExpectOutcomes(const TBoardRun& run);

// No board mount in this namespace, and /sys/class/gpio as it was before the tests.
void ExpectBoardInvisible();
// After a run: the board invisible, and no process of the run (one naming dir) left.
void ExpectNothingLeft(const TTemporaryFolder& dir);
bool SysClassGpioExisted();
std::vector<pid_t> BoardProcessesFor(const TTemporaryFolder& dir);

double MonotonicSeconds();

// This process in a mount namespace of its own while the object lasts, for a test of the bridge
// mounted as a system-wide one: what is mounted there goes with the namespace.
class TPrivateMounts {
 public:
  TPrivateMounts();
  ~TPrivateMounts();
  TPrivateMounts(const TPrivateMounts&) = delete;
  TPrivateMounts& operator=(const TPrivateMounts&) = delete;

 private:
  int fOriginal = -1;  // the namespace to go back to
};

// A folder of dir to mount a system-wide bridge on, by the name the kernel gives it.
std::string MountPointIn(const TTemporaryFolder& dir);
// How many mounts are stacked at point in this namespace.
int MountsAt(const std::string& point);
// Waits, bounded, until a bridge serves its files at point. Each read is made by a child, killed
// if it waits long: a mount whose connection nobody serves holds a read for good.
bool WaitUntilServed(const std::string& point);
