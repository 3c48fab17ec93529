// Performing a table's steps on a GPIO sysfs folder, and the answer each gets in the table's
// notation. The folder is reached through a target: the real system calls (the kernel, or the
// simulated board's mount) or the board's core in this process.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/sysfs_table.h"

struct TFileStatus {
  unsigned Mode = 0;  // permission bits
  unsigned Uid = 0;
  unsigned Gid = 0;
};

// The file calls the steps make, on paths below the gpio folder ("export", "gpio17/value"). Each
// returns what the system call does, with minus the errno in place of -1.
class TSysfsTarget {
 public:
  virtual ~TSysfsTarget() = default;
  virtual long Open(const std::string& file, int flags) = 0;
  virtual long Read(int fd, char* buffer, std::size_t size) = 0;
  virtual long Write(int fd, const char* data, std::size_t size) = 0;
  virtual long Close(int fd) = 0;
  // stat, or lstat when follow is false.
  virtual long Status(const std::string& file, bool follow, TFileStatus& status) = 0;
  // What perform answers when it runs with the user's credentials only, so that the permission
  // checks apply as they would to a program started by that user.
  virtual std::string AsUser(const TTableUser& user,
                             const std::function<std::string()>& perform) = 0;
  virtual void Sleep(long milliseconds) = 0;
  // lseek(2) from the file's start.
  virtual long Seek(int fd, long offset) = 0;
  // poll(2) of one descriptor for POLLPRI and POLLERR: the events found, 0 when none came within
  // the bound.
  virtual long Poll(int fd, int milliseconds) = 0;
  // Where the file leads once every link on the way is followed (realpath(3)): written relative
  // to the gpio folder when it lies below it ("." for the folder itself), else from /. A target
  // without links answers ENOSYS.
  virtual long Resolve(const std::string& /*file*/, std::string& /*path*/) { return -ENOSYS; }
  // Puts level on the chip's line (its offset) from outside, as the chip's drive takes it; 0 once
  // the chip has taken it.
  virtual long Drive(int line, int level) = 0;
};

// The real system calls on the folder at root, normally /sys/class/gpio.
class TSystemSysfs final : public TSysfsTarget {
 public:
  explicit TSystemSysfs(std::string root) : fRoot(std::move(root)) {}
  long Open(const std::string& file, int flags) override;
  long Read(int fd, char* buffer, std::size_t size) override;
  long Write(int fd, const char* data, std::size_t size) override;
  long Close(int fd) override;
  long Status(const std::string& file, bool follow, TFileStatus& status) override;
  long Resolve(const std::string& file, std::string& path) override;
  std::string AsUser(const TTableUser& user, const std::function<std::string()>& perform) override;
  void Sleep(long milliseconds) override;
  long Seek(int fd, long offset) override;
  long Poll(int fd, int milliseconds) override;
  // Through the file drive (the chip module's parameter, or the simulated chip's FIFO, which is
  // waited on until the bridge has taken what was written); ENOENT when there is none.
  long Drive(int line, int level) override;
  void DriveThrough(std::string file) { fDrive = std::move(file); }

 private:
  std::string fRoot;
  std::string fDrive;
};

// One performed step: its answer, and the state of the line it looked at ("" without a readout).
struct TOutcome {
  const TTableStep* Step = nullptr;
  std::string Answer;
  int Line = -1;
  std::string State;
  bool Differs = false;
};

class TStepRunner {
 public:
  // lineState gives the chip's own state of a line ("held out 1"); without it no state is read
  // and a step's expected state is not checked.
  explicit TStepRunner(TSysfsTarget& target, std::function<std::string(int)> lineState = nullptr);
  ~TStepRunner();
  TStepRunner(const TStepRunner&) = delete;
  TStepRunner& operator=(const TStepRunner&) = delete;

  // Adds a verb of a harness's own, which answers with what perform returns.
  void AddVerb(const std::string& name, int arguments,
               std::function<std::string(const TTableStep&)> perform);
  const TVerbShapes& Verbs() const { return fVerbs; }

  // Runs the steps in order, or only the scenario named only, and calls report after each step
  // that answers; report gets a scenario's start as an outcome with an empty Answer and Line -1.
  // Returns the number of steps whose answer or state differs from the table's.
  int Run(const std::vector<TTableStep>& steps, const std::function<void(const TOutcome&)>& report,
          const std::optional<std::string>& only = std::nullopt);

  // The answer of one step that answers.
  std::string Answer(const TTableStep& step);

 private:
  std::string Perform(const TTableStep& step);
  // A scenario must leave the watched line as it found it; if it did not, the line is released
  // here and said so, so that one fault does not spread to the scenarios after it. Steps
  // outside any scenario are left as they end.
  void TidyUp(const std::function<void(const TOutcome&)>& report);
  void ReleaseAll();

  TSysfsTarget& fTarget;
  std::function<std::string(int)> fLineState;
  TVerbShapes fVerbs;
  std::map<std::string, std::function<std::string(const TTableStep&)>> fOwnVerbs;
  std::map<std::string, int> fHeld;
  int fWatched = 17;
  bool fInScenario = false;
};

// poll(2)'s events as the table writes them: "POLLPRI POLLERR", or "0".
std::string PollEvents(long events);

// The shapes of the verbs every target knows.
const TVerbShapes& SysfsVerbs();

// The text of a scenario's step names as the table writes them ("scenario value").
std::string ScenarioName(const TTableStep& step);
