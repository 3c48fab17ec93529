// The steps' system calls and their answers. Writes use the flags and mode of the program itself,
// and every result is taken straight from the call, errno included, before anything else can
// change it.
#include "support/sysfs_steps.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/files.h"

namespace {

constexpr int WRITE_FLAGS = O_WRONLY | O_LARGEFILE;

std::string ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "E" + std::to_string(error);
}

// A call's result as the table writes it: the number, or -1 and the errno's name.
std::string Outcome(long result) {
  return result < 0 ? "-1 " + ErrnoName(static_cast<int>(-result)) : std::to_string(result);
}

long Result(long result) {
  return result < 0 ? -errno : result;
}

std::string LineError(const TTableStep& step, const std::string& what) {
  return step.Origin + ":" + std::to_string(step.LineNumber) + ": " + what;
}

// The bytes of a step's data arguments, from index first on, joined.
std::string Bytes(const TTableStep& step, std::size_t first) {
  std::string bytes;
  for (std::size_t i = first; i < step.Args.size(); ++i) {
    if (!step.Args[i].Quoted) throw std::runtime_error(LineError(step, "data must be quoted"));
    bytes += step.Args[i].Value;
  }
  return bytes;
}

}  // namespace

long TSystemSysfs::Open(const std::string& file, int flags) {
  return Result(open((fRoot + "/" + file).c_str(), flags, 0666));
}

long TSystemSysfs::Read(int fd, char* buffer, std::size_t size) {
  return Result(read(fd, buffer, size));
}

long TSystemSysfs::Write(int fd, const char* data, std::size_t size) {
  return Result(write(fd, data, size));
}

long TSystemSysfs::Close(int fd) {
  return Result(close(fd));
}

long TSystemSysfs::Status(const std::string& file, bool follow, TFileStatus& status) {
  struct stat found {};
  const std::string path = fRoot + "/" + file;
  if ((follow ? stat(path.c_str(), &found) : lstat(path.c_str(), &found)) != 0) return -errno;
  status = {static_cast<unsigned>(found.st_mode & 07777), found.st_uid, found.st_gid};
  return 0;
}

long TSystemSysfs::Resolve(const std::string& file, std::string& path) {
  char* root = realpath(fRoot.c_str(), nullptr);
  if (root == nullptr) return -errno;
  const std::string folder = root;
  free(root);
  char* resolved = realpath((fRoot + "/" + file).c_str(), nullptr);
  if (resolved == nullptr) return -errno;
  path = resolved;
  free(resolved);
  // The folder may be mounted anywhere: what lies below it is named from it.
  if (path == folder) {
    path = ".";
  } else if (path.rfind(folder + "/", 0) == 0) {
    path.erase(0, folder.size() + 1);
  }
  return 0;
}

std::string TSystemSysfs::AsUser(const TTableUser& user,
                                 const std::function<std::string()>& perform) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    close(channel[0]);
    std::vector<gid_t> groups(user.Groups.begin(), user.Groups.end());
    std::string answer;
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(user.Gid, user.Gid, user.Gid) ||
        setresuid(user.Uid, user.Uid, user.Uid) != 0) {
      answer = "cannot become " + user.Text + ": " + std::strerror(errno);
    } else {
      try {
        answer = perform();
      } catch (const std::exception& error) {
        answer = error.what();
      }
    }
    (void)!write(channel[1], answer.data(), answer.size());
    _exit(0);
  }
  close(channel[1]);
  std::string answer = ReadUntilClosed(channel[0]);
  close(channel[0]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return answer;
}

void TSystemSysfs::Sleep(long milliseconds) {
  timespec request{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

long TSystemSysfs::Seek(int fd, long offset) {
  return Result(lseek(fd, offset, SEEK_SET));
}

long TSystemSysfs::Poll(int fd, int milliseconds) {
  pollfd watched{fd, POLLPRI | POLLERR, 0};
  const int found = poll(&watched, 1, milliseconds);
  if (found < 0) return -errno;
  return found == 0 ? 0 : watched.revents;
}

long TSystemSysfs::Drive(int line, int level) {
  if (fDrive.empty()) return -ENOENT;
  // Without a reader the FIFO is refused (ENXIO) rather than waited on.
  const int fd = open(fDrive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  const std::string text = std::to_string(line) + " " + std::to_string(level) + "\n";
  long result = Result(write(fd, text.data(), text.size()));
  struct stat file {};
  if (result >= 0 && fstat(fd, &file) == 0 && S_ISFIFO(file.st_mode)) {
    // The simulated chip takes its drives on a thread of its own. Once the FIFO is empty, that
    // thread has read them under the lock that every request takes, and a lookup, which reaches
    // it even for a name that is not there, is answered only after it has applied them.
    int unread = 0;
    for (int waited = 0; ioctl(fd, FIONREAD, &unread) == 0 && unread > 0; ++waited) {
      if (waited == 10000) {
        result = -ETIMEDOUT;
        break;
      }
      Sleep(1);
    }
    struct stat missing {};
    stat((fRoot + "/.drive").c_str(), &missing);
  }
  close(fd);
  return result < 0 ? result : 0;
}

std::string PollEvents(long events) {
  if (events < 0) return Outcome(events);
  if (events == 0) return "0";
  static const std::pair<long, const char*> NAMES[] = {
      {POLLIN, "POLLIN"},   {POLLPRI, "POLLPRI"}, {POLLOUT, "POLLOUT"},
      {POLLERR, "POLLERR"}, {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}};
  std::string text;
  for (const auto& [bit, name] : NAMES) {
    if ((events & bit) == 0) continue;
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

const TVerbShapes& SysfsVerbs() {
  static const TVerbShapes verbs = {
      {"scenario", {-1, false, false}}, {"watch", {1, false, false}},
      {"sleep", {1, false, false}},     {"write", {-2, true, false}},
      {"read", {1, true, false}},       {"exists", {-1, true, false}},
      {"mode", {1, true, false}},       {"hold", {2, true, true}},
      {"write-held", {-2, true, true}}, {"release", {1, true, true}},
      {"hold-read", {2, true, true}},   {"read-held", {1, true, true}},
      {"read-on", {1, true, true}},     {"poll", {2, true, true}},
      {"drive", {2, true, false}},      {"resolve", {-1, true, false}},
  };
  return verbs;
}

std::string ScenarioName(const TTableStep& step) {
  return JoinTokens(step.Args);
}

TStepRunner::TStepRunner(TSysfsTarget& target, std::function<std::string(int)> lineState)
    : fTarget(target), fLineState(std::move(lineState)), fVerbs(SysfsVerbs()) {}

TStepRunner::~TStepRunner() {
  ReleaseAll();
}

void TStepRunner::AddVerb(const std::string& name, int arguments,
                          std::function<std::string(const TTableStep&)> perform) {
  fVerbs[name] = {arguments, true, false};
  fOwnVerbs[name] = std::move(perform);
}

void TStepRunner::ReleaseAll() {
  for (const auto& [name, fd] : fHeld) fTarget.Close(fd);
  fHeld.clear();
}

std::string TStepRunner::Answer(const TTableStep& step) {
  if (!step.User) return Perform(step);
  return fTarget.AsUser(*step.User, [&] { return Perform(step); });
}

std::string TStepRunner::Perform(const TTableStep& step) {
  const std::string& verb = step.Verb;
  if (const auto own = fOwnVerbs.find(verb); own != fOwnVerbs.end()) return own->second(step);
  if (verb == "write") {
    const std::string data = Bytes(step, 1);
    const long fd = fTarget.Open(step.Args[0].Value, WRITE_FLAGS);
    if (fd < 0) return "open " + Outcome(fd);
    const std::string written =
        Outcome(fTarget.Write(static_cast<int>(fd), data.data(), data.size()));
    return written + " " + Outcome(fTarget.Close(static_cast<int>(fd)));
  }
  if (verb == "read") {
    const long fd = fTarget.Open(step.Args[0].Value, O_RDONLY | O_LARGEFILE);
    if (fd < 0) return "open " + Outcome(fd);
    std::string answer;
    // The second read, without a seek, shows whether the file ends after its one value.
    for (int pass = 0; pass < 2; ++pass) {
      char buffer[64];
      const long got = fTarget.Read(static_cast<int>(fd), buffer, sizeof buffer);
      answer +=
          got < 0 ? Outcome(got) : QuoteBytes(std::string(buffer, static_cast<std::size_t>(got)));
      answer += ' ';
    }
    return answer + Outcome(fTarget.Close(static_cast<int>(fd)));
  }
  if (verb == "exists") {
    std::string answer;
    for (const TToken& file : step.Args) {
      TFileStatus status;
      if (!answer.empty()) answer += ' ';
      answer += fTarget.Status(file.Value, false, status) == 0 ? "yes" : "no";
    }
    return answer;
  }
  if (verb == "resolve") {
    std::string answer;
    for (const TToken& file : step.Args) {
      std::string path;
      const long error = fTarget.Resolve(file.Value, path);
      if (!answer.empty()) answer += ' ';
      answer += error != 0 ? ErrnoName(static_cast<int>(-error)) : path;
    }
    return answer;
  }
  if (verb == "mode") {
    TFileStatus status;
    if (const long error = fTarget.Status(step.Args[0].Value, true, status); error != 0) {
      return Outcome(error);
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", status.Mode);
    return std::string(mode) + " " + std::to_string(status.Uid) + ":" + std::to_string(status.Gid);
  }
  if (verb == "drive") {
    return Outcome(fTarget.Drive(std::stoi(step.Args[0].Value), std::stoi(step.Args[1].Value)));
  }
  if (verb == "hold" || verb == "hold-read") {
    const std::string& name = step.Args[0].Value;
    if (fHeld.count(name) != 0) throw std::runtime_error(LineError(step, name + " is held"));
    const long fd =
        fTarget.Open(step.Args[1].Value, verb == "hold" ? WRITE_FLAGS : O_RDONLY | O_LARGEFILE);
    if (fd < 0) return Outcome(fd);
    fHeld[name] = static_cast<int>(fd);
    return "0";
  }
  const auto held = fHeld.find(step.Args[0].Value);
  if (held == fHeld.end()) {
    throw std::runtime_error(LineError(step, "nothing held as \"" + step.Args[0].Value + "\""));
  }
  if (verb == "write-held") {
    const std::string data = Bytes(step, 1);
    return Outcome(fTarget.Write(held->second, data.data(), data.size()));
  }
  if (verb == "read-held" || verb == "read-on") {
    // As a program waiting on the value reads it again: from the start, or on from where it is.
    if (const long sought = verb == "read-on" ? 0 : fTarget.Seek(held->second, 0); sought < 0) {
      return Outcome(sought);
    }
    char buffer[64];
    const long got = fTarget.Read(held->second, buffer, sizeof buffer);
    return got < 0 ? Outcome(got) : QuoteBytes(std::string(buffer, static_cast<std::size_t>(got)));
  }
  if (verb == "poll") {
    return PollEvents(fTarget.Poll(held->second, std::stoi(step.Args[1].Value)));
  }
  if (verb == "release") {
    const std::string answer = Outcome(fTarget.Close(held->second));
    fHeld.erase(held);
    return answer;
  }
  throw std::runtime_error(LineError(step, "\"" + verb + "\" gives no answer"));
}

void TStepRunner::TidyUp(const std::function<void(const TOutcome&)>& report) {
  ReleaseAll();
  if (!fInScenario) return;
  const std::string line = std::to_string(fWatched);
  TFileStatus status;
  if (fTarget.Status("gpio" + line, false, status) != 0) return;
  TTableStep unexport;
  unexport.Verb = "write";
  unexport.Args = {{"unexport", false, 1, "unexport"}, {line, true, 1, line}};
  TOutcome note;
  note.Answer = "# left exported: " + StepText(unexport) + " -> " + Perform(unexport);
  report(note);
}

int TStepRunner::Run(const std::vector<TTableStep>& steps,
                     const std::function<void(const TOutcome&)>& report,
                     const std::optional<std::string>& only) {
  // The scenarios before the one asked for still run, unreported, so that it meets the chip as
  // it does in the whole table; the ones after it do not.
  const auto quiet = [](const TOutcome&) {};
  int differing = 0;
  bool reporting = !only;
  bool found = !only;
  for (const TTableStep& step : steps) {
    if (step.Verb == "watch") {
      fWatched = std::stoi(step.Args[0].Value);
      continue;
    }
    if (step.Verb == "scenario") {
      TidyUp(reporting ? report : quiet);
      fInScenario = true;
      if (only && found) return differing;
      reporting = !only || ScenarioName(step) == *only;
      found = found || reporting;
      if (reporting) report({&step, "", -1, "", false});
      continue;
    }
    // The kernel's long is taken to be as wide as this program's.
    if (step.LongBits != 0 && step.LongBits != static_cast<int>(sizeof(long) * 8)) continue;
    TOutcome outcome;
    outcome.Step = &step;
    if (step.Verb == "sleep") {
      fTarget.Sleep(std::stol(step.Args[0].Value));
    } else {
      outcome.Answer = Answer(step);
      outcome.Line = step.CheckedLine >= 0 ? step.CheckedLine : fWatched;
      if (fLineState) outcome.State = fLineState(outcome.Line);
      const bool stateDiffers =
          fLineState && step.CheckedLine >= 0 && outcome.State != step.ExpectedState;
      outcome.Differs = !AnswerMatches(step, outcome.Answer) || stateDiffers;
    }
    if (!reporting) continue;
    if (outcome.Differs) ++differing;
    report(outcome);
  }
  TidyUp(reporting ? report : quiet);
  if (!found) throw std::runtime_error("no scenario \"" + *only + "\"");
  return differing;
}
