// Clearing the mount point at start, and taking the bridge's own mount away at the end. Nothing
// here touches a file below the mount point itself
// from this process: a FUSE server that has stopped (SIGSTOP) or hangs would hold the call for
// good. The one question a server is asked, statfs (which, unlike stat, no cache answers, so a
// dead server is told from a live one at once), is asked from another process, left to itself
// when the bound has passed.
#include "mountpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "messages.h"
#include "mounts.h"

namespace {

constexpr int PROBE_TIMEOUT_MS = 2000;
// Every pass detaches one mount: far more than anyone stacks.
constexpr int MOST_MOUNTS = 256;

// The path as mountinfo writes it, found without looking at the mount point itself: only its
// folder is resolved.
std::string CanonicalPoint(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const bool whole = name.empty() || name == "." || name == "..";
  char* resolved = realpath(whole ? trimmed.c_str() : folder.c_str(), nullptr);
  if (resolved == nullptr) {
    throw std::runtime_error("cannot find the mount point " + path + ": " + std::strerror(errno));
  }
  std::string point = resolved;
  std::free(resolved);
  if (whole) return point;
  return (point == "/" ? "" : point) + "/" + name;
}

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class TAnswer { Answers, Dead, Silent };

// Reads size bytes from fileDesc by deadline; false on time-out or end of file.
bool ReadBy(int fileDesc, void* data, std::size_t size, long long deadline) {
  char* bytes = static_cast<char*>(data);
  for (std::size_t got = 0; got < size;) {
    pollfd readable{fileDesc, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(std::max(0LL, deadline - NowMs())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    const ssize_t count = read(fileDesc, bytes + got, size - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    got += static_cast<std::size_t>(count);
  }
  return true;
}

// Asks the file system at point for its statfs, bounded to PROBE_TIMEOUT_MS. A grandchild asks,
// which nobody waits for: a request that its server has taken already (a server stopped just
// after it read it) ends with the answer only, whatever signal its caller gets.
TAnswer Probe(const std::string& point, int& error) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (child == 0) {
    const pid_t asker = fork();
    if (asker != 0) _exit(asker > 0 ? 0 : 1);
    const pid_t self = getpid();
    struct statfs status {};
    if (write(result[1], &self, sizeof self) != sizeof self) _exit(1);
    const int answer = statfs(point.c_str(), &status) == 0 ? 0 : errno;
    _exit(write(result[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  close(result[1]);
  waitpid(child, nullptr, 0);
  const long long deadline = NowMs() + PROBE_TIMEOUT_MS;
  pid_t asker = 0;
  int asking = -1;
  int answer = 0;
  bool answered = false;
  if (ReadBy(result[0], &asker, sizeof asker, deadline)) {
    asking = static_cast<int>(syscall(SYS_pidfd_open, asker, 0));
    answered = ReadBy(result[0], &answer, sizeof answer, deadline);
  }
  if (!answered && asking >= 0) {
    // While it holds its end of the pipe the asker lives, and the descriptor is its own.
    pollfd ended{result[0], POLLIN, 0};
    if (poll(&ended, 1, 0) == 0) syscall(SYS_pidfd_send_signal, asking, SIGKILL, nullptr, 0);
  }
  if (asking >= 0) close(asking);
  close(result[0]);
  error = answer;
  if (!answered) return TAnswer::Silent;
  return answer == ENOTCONN || answer == ECONNABORTED ? TAnswer::Dead : TAnswer::Answers;
}

struct TServer {
  pid_t Pid = 0;
  bool Stopped = false;
  bool Dying = false;  // SIGKILL has come, or only a zombie is left
};

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool HoldsFuseDevice(const std::string& process) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") return true;
  }
  return false;
}

void ReadState(const std::string& process, TServer& server) {
  std::ifstream file(process + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("State:", 0) == 0) {
      const std::size_t letter = line.find_first_not_of(" \t", 6);
      const char state = letter != std::string::npos ? line[letter] : '?';
      server.Stopped = state == 'T' || state == 't';
      server.Dying = server.Dying || state == 'Z' || state == 'X';
    } else if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
      server.Dying = server.Dying || (pending & (1ull << (SIGKILL - 1))) != 0;
    }
  }
}

// The bridges that serve the mount: they hold the FUSE device and have the mount on top in their
// own namespace. Only a guess at who holds which connection, but the kernel tells no more.
std::vector<TServer> ServersOf(const TMount& mount) {
  std::vector<TServer> servers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string process = entry.path();
    if (pid == getpid() || ReadLine(process + "/comm") != BRIDGE_FSNAME) continue;
    if (!HoldsFuseDevice(process)) continue;
    const std::vector<TMount> seen = ReadMounts(process + "/mountinfo");
    bool serves = false;
    for (const TMount& other : seen) {
      serves = serves || (other.Device == mount.Device && TopAt(seen, other.Point) == &other);
    }
    if (!serves) continue;
    TServer server{pid};
    ReadState(process, server);
    servers.push_back(server);
  }
  return servers;
}

std::string Describe(const TMount& mount, const std::vector<TServer>& servers) {
  std::string text = mount.Source + " (" + mount.Type;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    text += i == 0 ? (servers.size() == 1 ? ", process " : ", processes ") : ", ";
    text += std::to_string(servers[i].Pid);
  }
  return text + ")";
}

// Ends the connection of a mount whose server can no longer answer, so that no request waits on
// it any more; where the kernel's fusectl file system is mounted.
void AbortConnection(const TMount& mount) {
  const std::string minor = mount.Device.substr(mount.Device.find(':') + 1);
  const int fileDesc =
      open(("/sys/fs/fuse/connections/" + minor + "/abort").c_str(), O_WRONLY | O_CLOEXEC);
  if (fileDesc < 0) return;
  if (write(fileDesc, "1", 1) != 1) {
    // Detaching it is what counts; the waiting requests end when the server does.
  }
  close(fileDesc);
}

void Detach(const std::string& point, const TMount& mount) {
  if (umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot detach the " + Describe(mount, {}) + " mount at " + point +
                             ": " + std::strerror(errno));
  }
}

}  // namespace

void PrepareMountPoint(const std::string& mountPoint, TMountScope scope) {
  const std::string point = CanonicalPoint(mountPoint);
  for (int pass = 0; pass < MOST_MOUNTS; ++pass) {
    const std::vector<TMount> mounts = ReadMounts("/proc/self/mountinfo");
    const TMount* found = TopAt(mounts, point);
    if (found == nullptr || !found->IsFuse()) return;
    const TMount top = *found;
    if (scope == TMountScope::Private) {
      if (!top.IsBridge()) return;
      Detach(point, top);
      continue;
    }
    int error = 0;
    const TAnswer answer = Probe(point, error);
    if (!top.IsBridge()) {
      if (answer == TAnswer::Answers) return;
      throw std::runtime_error(point + " has a mount of " + Describe(top, {}) + " that " +
                               (answer == TAnswer::Dead ? std::string("has lost its server (") +
                                                              strerrorname_np(error) + ")"
                                                        : "does not answer") +
                               ": unmount it (umount -l " + point + ")");
    }
    if (answer == TAnswer::Answers) {
      throw std::runtime_error(point + " is served already by another " +
                               Describe(top, ServersOf(top)) +
                               ": stop that one first, or mount elsewhere");
    }
    if (answer == TAnswer::Silent) {
      const std::vector<TServer> servers = ServersOf(top);
      bool stopped = false;
      bool living = false;
      for (const TServer& server : servers) {
        stopped = stopped || (server.Stopped && !server.Dying);
        living = living || !server.Dying;
      }
      if (stopped) {
        throw std::runtime_error(point + " is served by " + Describe(top, servers) +
                                 ", which is stopped: continue it (SIGCONT) or stop it");
      }
      if (living) {
        throw std::runtime_error(point + " is served by " + Describe(top, servers) +
                                 ", which has not answered within 2 s: stop it, or detach its "
                                 "mount (umount -l " +
                                 point + ")");
      }
      // Only a bridge seen dying has its connection ended: one that cannot be seen (in another
      // process namespace) might just be slow, and detaching leaves it be.
      if (!servers.empty()) AbortConnection(top);
    }
    Detach(point, top);
    PrintMessage("detached a %s mount from %s: its bridge had gone", BRIDGE_FSNAME, point.c_str());
  }
  throw std::runtime_error("more than " + std::to_string(MOST_MOUNTS) + " mounts at " + point);
}

TOwnMount FindOwnMount(const std::string& mountPoint) {
  const std::string point = CanonicalPoint(mountPoint);
  const std::vector<TMount> mounts = ReadMounts("/proc/self/mountinfo");
  const TMount* top = TopAt(mounts, point);
  if (top == nullptr || !top->IsBridge()) {
    throw std::runtime_error("the kernel lists no " + std::string(BRIDGE_FSNAME) + " mount at " +
                             point + " after mounting it");
  }
  return {point, top->Device};
}

void DetachOwnMount(const TOwnMount& mount) {
  const auto isOwn = [&mount](const TMount& other) {
    return other.Point == mount.Point && other.Device == mount.Device && other.IsBridge();
  };
  std::vector<TMount> mounts = ReadMounts("/proc/self/mountinfo");
  // An empty list is one that could not be read (there is always a root): no proof of anything.
  if (mounts.empty()) throw std::runtime_error("cannot read this process's list of mounts");
  if (std::none_of(mounts.begin(), mounts.end(), isOwn)) return;
  // Only the mount on top can be named by its path: another one mounted over the bridge's would
  // be detached in its place.
  const TMount* top = TopAt(mounts, mount.Point);
  if (top == nullptr || !isOwn(*top)) {
    throw std::runtime_error("cannot detach the bridge's mount at " + mount.Point + ": " +
                             (top != nullptr ? Describe(*top, {}) : std::string("another mount")) +
                             " is mounted over it");
  }
  // libfuse's own unmount closes the connection first and then detaches by path; under a burst
  // of requests that left the mount listed (dead) after a clean stop. Detached here while the
  // connection still answers, the mount goes at once, and the connection ends when the session
  // closes its device after this.
  Detach(mount.Point, *top);
  mounts = ReadMounts("/proc/self/mountinfo");
  if (std::any_of(mounts.begin(), mounts.end(), isOwn)) {
    throw std::runtime_error("the bridge's mount at " + mount.Point +
                             " is still there after detaching it");
  }
}
