// The system calls behind each step. Writes use the flags and mode of the program itself, and every
// result is taken straight from the call, errno included, before anything else can change it.
#include "sysfs_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

std::string ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : "E" + std::to_string(error);
}

// A call's result as the table writes it: the number, or -1 and the errno's name.
std::string Outcome(long result, int error) {
  return result < 0 ? "-1 " + ErrnoName(error) : std::to_string(result);
}

std::string CloseOutcome(int fd) {
  int result = close(fd);
  // The errno passed on counts only when close failed; Outcome ignores it for a result of 0 or
  // more.
  return Outcome(result, errno);
}

const std::string& Bytes(const TStep& step, std::size_t index) {
  if (!step.Args[index].Quoted)
    throw std::runtime_error("line " + std::to_string(step.LineNumber) +
                             ": the data must be a quoted string");
  return step.Args[index].Value;
}

// Reads the pipe to its end, so that a child's whole answer arrives however it is split.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data came, so it is tried again; the end of the
    // pipe or another error returns what has arrived.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

TSysfsProbe::TSysfsProbe(std::string root) : fRoot(std::move(root)) {}

TSysfsProbe::~TSysfsProbe() {
  ReleaseAll();
}

// Emptying the map after closing keeps a later call, such as the destructor's, from closing the
// same numbers again when they may belong to other files.
void TSysfsProbe::ReleaseAll() {
  for (auto& [name, fd] : fHeld) close(fd);
  fHeld.clear();
}

std::string TSysfsProbe::PathOf(const std::string& file) const {
  return fRoot + "/" + file;
}

// A step with a user runs in a forked child, which inherits the held descriptors and can write to
// them under the other ids. What hold or release changes in fHeld there ends with the child.
std::string TSysfsProbe::Run(const TStep& step) {
  return step.User ? PerformAs(*step.User, step) : Perform(step);
}

std::string TSysfsProbe::Perform(const TStep& step) {
  const std::string& verb = step.Verb;
  if (verb == "write") {
    // Taken before the open, so that unquoted data throws while no descriptor is open.
    const std::string& data = Bytes(step, 1);
    int fd = open(PathOf(step.Args[0].Value).c_str(), O_WRONLY | O_LARGEFILE, 0666);
    if (fd < 0) return "open " + Outcome(fd, errno);
    ssize_t written = write(fd, data.data(), data.size());
    // Turned into text before the close, which could overwrite errno. Writing "17" in full and
    // closing well gives "2 0".
    std::string answer = Outcome(written, errno);
    return answer + " " + CloseOutcome(fd);
  }
  if (verb == "read") {
    int fd = open(PathOf(step.Args[0].Value).c_str(), O_RDONLY | O_LARGEFILE);
    if (fd < 0) return "open " + Outcome(fd, errno);
    std::string answer;
    // The second read, without a seek, shows whether the file ends after its one value.
    for (int pass = 0; pass < 2; ++pass) {
      char buffer[64];
      ssize_t got = read(fd, buffer, sizeof buffer);
      // A file with 1 and a newline gives those two bytes, then an empty string at its end, then
      // the 0 of the close. A failed read puts its errno in that place and the second pass still
      // runs.
      answer += got < 0 ? Outcome(got, errno)
                        : QuoteBytes(std::string(buffer, static_cast<std::size_t>(got)));
      answer += ' ';
    }
    return answer + CloseOutcome(fd);
  }
  if (verb == "exists") {
    std::string answer;
    for (const TToken& file : step.Args) {
      struct stat status;
      if (!answer.empty()) answer += ' ';
      // lstat looks at a link itself, so a link whose target is gone still counts as "yes"; every
      // failure counts as "no".
      answer += lstat(PathOf(file.Value).c_str(), &status) == 0 ? "yes" : "no";
    }
    return answer;
  }
  if (verb == "mode") {
    struct stat status;
    if (stat(PathOf(step.Args[0].Value).c_str(), &status) != 0) return Outcome(-1, errno);
    char mode[8];
    // The mask drops the file type and leaves at most four octal digits: 0100644 becomes 0644.
    std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
    return std::string(mode) + " " + std::to_string(status.st_uid) + ":" +
           std::to_string(status.st_gid);
  }
  if (verb == "hold") {
    const std::string& name = step.Args[0].Value;
    // A second hold under one name would overwrite the first descriptor, and nothing could close
    // it any more.
    if (fHeld.count(name)) throw std::runtime_error("\"" + name + "\" is already held");
    int fd = open(PathOf(step.Args[1].Value).c_str(), O_WRONLY | O_LARGEFILE, 0666);
    if (fd < 0) return Outcome(fd, errno);
    fHeld[name] = fd;
    return "0";
  }
  // The verbs from here on need a name that an earlier hold has opened.
  auto held = fHeld.find(step.Args[0].Value);
  if (held == fHeld.end())
    throw std::runtime_error("line " + std::to_string(step.LineNumber) + ": nothing held as \"" +
                             step.Args[0].Value + "\"");
  if (verb == "write-held") {
    const std::string& data = Bytes(step, 1);
    ssize_t written = write(held->second, data.data(), data.size());
    return Outcome(written, errno);
  }
  if (verb == "release") {
    // The entry goes even when close reports an error, so the number is not closed a second time
    // by ReleaseAll.
    std::string answer = CloseOutcome(held->second);
    fHeld.erase(held);
    return answer;
  }
  throw std::runtime_error("line " + std::to_string(step.LineNumber) + ": \"" + verb +
                           "\" gives no answer");
}

std::string TSysfsProbe::PerformAs(const std::string& user, const TStep& step) {
  unsigned uid = 0;
  unsigned gid = 0;
  if (std::sscanf(user.c_str(), "%u:%u", &uid, &gid) != 2)
    throw std::runtime_error("line " + std::to_string(step.LineNumber) + ": a user reads UID:GID");
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // fork copies unwritten output buffers, so they are emptied first and the child has none of the
  // parent's text.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    close(channel[0]);
    std::string answer;
    // The groups go first and the user id last, since a process that has given up root may no
    // longer change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      answer = "cannot become " + user + ": " + std::strerror(errno);
    } else {
      try {
        answer = Perform(step);
      } catch (const std::exception& error) {
        // The exception must end here as the answer's text; otherwise the child would unwind into
        // the caller and go on with the table as a second prober.
        answer = error.what();
      }
    }
    ssize_t ignored = write(channel[1], answer.data(), answer.size());
    (void)ignored;
    // Leaves without running destructors or exit handlers, which belong to the parent.
    _exit(0);
  }
  // ReadAll sees the end only when every writing end is closed, the parent's own included.
  close(channel[1]);
  // Read before waiting, because a child with more to write than the pipe holds would block while
  // the parent waited for it.
  std::string answer = ReadAll(channel[0]);
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return answer;
}
