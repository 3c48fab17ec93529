// The namespace, the board's process beside the command, and the passing on of signals. The
// command runs under a reaper of the run's own (a child subreaper), which ends everything the
// command started once the command has ended or the run has gone, however the run ended. The
// board outlives them all: no signal but the run's unmount stops it, so that the command's
// clean-up still reaches the chip, and a folder that refuses every write lies beneath it for
// after it has gone. Every wait is bounded, and every signal is taken from one descriptor
// (signalfd) while blocked, so that none can come between a check and a wait.
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "messages.h"
#include "mounts.h"
#include "privileges.h"

namespace {

constexpr char GPIO_DIR[] = "/sys/class/gpio";
constexpr char SYS_CLASS[] = "/sys/class";
constexpr long START_TIMEOUT_MS = 5000;  // for the board to be mounted
constexpr long STOP_TIMEOUT_MS = 5000;   // for the command once signalled, and for the board
constexpr int NOT_FOUND = 127;
constexpr int NOT_RUNNABLE = 126;

class TSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

int RunStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "user " + std::to_string(geteuid());
}

// What running the command would meet, found before the board is set up, as the shell's
// "command -v" finds it: 0 when it can run; ENOENT when there is no such file; EISDIR or EACCES
// for a folder, or a file the user may not run. A name with a slash is a path; any other is
// looked up in PATH, where as for execvp a match that cannot run is kept only if nothing later
// can.
int RunnableError(const std::string& name) {
  const auto check = [](const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return ENOENT;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    return S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0 ? 0 : EACCES;
  };
  if (name.find('/') != std::string::npos) return check(name);
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int found = ENOENT;
  for (std::size_t start = 0;;) {
    const std::size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end - start);
    if (directory.empty()) directory = ".";
    const int error = check(directory + "/" + name);
    if (error == 0) return 0;
    if (found == ENOENT) found = error;
    if (end == std::string::npos) return found;
    start = end + 1;
  }
}

void WriteProcFile(const std::string& path, const std::string& text) {
  const int fileDesc = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fileDesc >= 0 && write(fileDesc, text.data(), text.size()) ==
                                            static_cast<ssize_t>(text.size());
  const std::string error = Error("cannot write " + path);
  if (fileDesc >= 0) close(fileDesc);
  if (!written) throw TSetupError(error);
}

// The ids of a user who is not root, whom the command runs as.
struct TUser {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Covers the mount point with a read-only folder of the namespace's own before the board is
// mounted on it: once the board has gone (it stopped, or died while the command ran), a write
// there fails with EROFS, where it would create a file in a bare folder, or reach a real
// /sys/class/gpio beneath.
void CoverMountPoint() {
  constexpr unsigned long FLAGS = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  struct stat gpio {};
  if (stat(GPIO_DIR, &gpio) == 0 && S_ISDIR(gpio.st_mode)) {
    if (mount("corvane-bridge-cover", GPIO_DIR, "tmpfs", FLAGS | MS_RDONLY, "mode=0755,size=4k") !=
        0) {
      throw TSetupError(Error("cannot cover /sys/class/gpio with a read-only tmpfs"));
    }
    return;
  }
  if (mount("corvane-bridge-class", SYS_CLASS, "tmpfs", FLAGS, "mode=0755,size=64k") != 0) {
    throw TSetupError(Error("cannot mount a tmpfs over /sys/class"));
  }
  if (mkdir(GPIO_DIR, 0755) != 0) throw TSetupError(Error("cannot create /sys/class/gpio"));
  if (mount(nullptr, SYS_CLASS, nullptr, MS_REMOUNT | MS_RDONLY | FLAGS, nullptr) != 0) {
    throw TSetupError(Error("cannot make the tmpfs over /sys/class read-only"));
  }
}

// A mount namespace of this process's own, with a user namespace around it for a user other than
// root (who then is root of it, as the board must be to mount; the command gets its own ids back
// by TakeOwnIds), and a directory at /sys/class/gpio to mount the board on. Returns the user, or
// nothing for root.
std::optional<TUser> EnterNamespace() {
  struct stat fuse {};
  if (stat("/dev/fuse", &fuse) != 0 || !S_ISCHR(fuse.st_mode)) {
    throw TSetupError("there is no /dev/fuse: load the kernel's fuse module (modprobe fuse)");
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  std::optional<TUser> user;
  if (uid != 0) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      throw TSetupError(UserName() +
                        " may not open /dev/fuse: run as root, or make /dev/fuse usable (mode "
                        "0666)");
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      throw TSetupError("the kernel does not let " + UserName() +
                        " create a user namespace: run as root, or " + UserNamespaceAdvice());
    }
    WriteProcFile("/proc/self/setgroups", "deny");
    WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    user = TUser{uid, gid};
  } else if (unshare(CLONE_NEWNS) != 0) {
    throw TSetupError(Error("cannot create a private mount namespace (is CAP_SYS_ADMIN missing?)"));
  }
  // Mounting here must never reach the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw TSetupError(Error("cannot make the namespace's mounts private"));
  }
  CoverMountPoint();
  return user;
}

// In the command's process, for a user who is not root: a user namespace inside the run's that
// maps the user's own ids to the run's root, who is that user outside. The command then is the
// user it was started as, to itself and to every server that checks a peer's ids (a D-Bus server
// compares the uid a client names with the peer's), and it owns the board's files as the run's
// root does; the capabilities it has in the new namespace end at its exec.
void TakeOwnIds(const TUser& user) {
  if (unshare(CLONE_NEWUSER) != 0) throw TSetupError(Error("cannot create a user namespace"));
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", std::to_string(user.Uid) + " 0 1");
  WriteProcFile("/proc/self/gid_map", std::to_string(user.Gid) + " 0 1");
}

// The signals a run passes on; those ignored when it started stay ignored, for it and the
// command alike (as under nohup).
sigset_t ForwardedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&signals, signal);
  }
  return signals;
}

// Waits for the first of the descriptors to become readable, at most timeoutMs (negative: no
// bound, so a deadline that has passed is given as 0); the index of the first readable one, or
// -1 on timeout.
int WaitReadable(std::initializer_list<int> fileDescs, long long timeoutMs) {
  pollfd fds[4];
  std::size_t count = 0;
  for (const int fileDesc : fileDescs) fds[count++] = {fileDesc, POLLIN, 0};
  const long long deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  for (;;) {
    const long long left = timeoutMs < 0 ? -1 : std::max(0LL, deadline - NowMs());
    const int ready = poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

// A signal taken from a signalfd: Number is 0 for none, and for SIGCHLD.
struct TTakenSignal {
  int Number = 0;
  bool FromKernel = false;  // as a terminal's driver sends Ctrl-C, Ctrl-\\ and a hang-up
};

TTakenSignal TakeSignal(int signalFd) {
  signalfd_siginfo info{};
  if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return {};
  const int signal = static_cast<int>(info.ssi_signo);
  return {signal == SIGCHLD ? 0 : signal, info.ssi_code == SI_KERNEL};
}

struct TSupervision {
  // Kill the command 5 s after the first signal passed on.
  bool KillLate = false;
  // A pipe's read end whose end of file says the run has gone; -1 for none. With one, this
  // process is the command's subreaper and reaps every child that ends; once the run has gone,
  // the command is sent SIGTERM, as if the run had passed it on, and RunGone is set.
  int RunAlive = -1;
  bool* RunGone = nullptr;
};

// Waits for the command to end, passing on signals, and returns its status.
int Supervise(pid_t command, int signalFd, const TSupervision& how) {
  const bool subreaper = how.RunAlive >= 0;
  int runAlive = how.RunAlive;
  int firstSignal = 0;
  long long killAt = -1;  // once a signal has come, the wait is bounded
  const auto passOn = [&](int signal) {
    if (how.KillLate && killAt < 0) {
      firstSignal = signal;
      killAt = NowMs() + STOP_TIMEOUT_MS;
    }
    kill(command, signal);
  };
  for (;;) {
    int waitStatus = 0;
    if (subreaper) {
      for (pid_t ended; (ended = waitpid(-1, &waitStatus, WNOHANG)) > 0;) {
        if (ended == command) return RunStatus(waitStatus);
      }
    } else if (waitpid(command, &waitStatus, WNOHANG) == command) {
      return RunStatus(waitStatus);
    }
    const long long now = NowMs();
    if (killAt >= 0 && now >= killAt) {
      PrintMessage("the command did not end within 5 s of %s; killing it",
                   SignalName(firstSignal).c_str());
      kill(command, SIGKILL);
      waitpid(command, &waitStatus, 0);
      return RunStatus(waitStatus);
    }
    const long long timeout = killAt >= 0 ? killAt - now : -1;
    const int readable = runAlive >= 0 ? WaitReadable({signalFd, runAlive}, timeout)
                                       : WaitReadable({signalFd}, timeout);
    if (readable == 1) {
      char byte;
      if (read(runAlive, &byte, 1) <= 0) {
        runAlive = -1;
        *how.RunGone = true;
        passOn(SIGTERM);
      }
      continue;
    }
    if (readable < 0) continue;
    const TTakenSignal signal = TakeSignal(signalFd);
    if (signal.Number == 0) continue;
    // A terminal's signal reaches the whole foreground process group: the command has had it
    // already, unless it moved to a group of its own.
    if (signal.FromKernel && getpgid(command) == getpgrp()) continue;
    passOn(signal.Number);
  }
}

// Whether the mount of that id is still in this namespace.
bool IsMounted(int id) {
  for (const TMount& mount : ReadMounts("/proc/self/mountinfo")) {
    if (mount.Id == id) return true;
  }
  return false;
}

// This process's children, from the kernel's list of them; nullopt if it cannot be read.
std::optional<std::vector<pid_t>> Children() {
  const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/children";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::vector<pid_t> children;
  for (int child = 0; std::fscanf(file, "%d", &child) == 1;) children.push_back(child);
  std::fclose(file);
  return children;
}

// Kills every descendant of this subreaper: the children it has, and, as each of them dies, the
// children it leaves, which become this process's.
void EndDescendants() {
  for (;;) {
    const std::optional<std::vector<pid_t>> children = Children();
    if (children) {
      for (const pid_t child : *children) kill(child, SIGKILL);
    }
    const pid_t ended = waitpid(-1, nullptr, children ? 0 : WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended <= 0) return;
  }
}

// In the board's process: ends it at once if both the run and the reaper have gone without
// stopping it (both were killed), as then nothing else will. keeper is a pipe's read end whose
// write ends only they hold. The thread blocks every signal, which the board's own thread handles,
// but the one by which it gives up its capabilities once the board has mounted.
void EndWhenUnattended(int keeper) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigdelset(&all, PrivilegeDropSignal());
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([keeper] {
    char byte;
    while (read(keeper, &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(1);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

class TRun {
 public:
  TRun(const std::vector<std::string>& command, const TServe& serve)
      : fCommand(command), fServe(serve) {}
  ~TRun();
  int Run();

 private:
  // False when a signal came first, which stops the run as it would have stopped the command.
  bool StartBoard();
  // Starts the reaper, which runs the command.
  void StartCommand();
  [[noreturn]] void Reap(int runAlive);
  // Whether the board's process has ended, without waiting.
  bool BoardEnded();
  // Unmounts the board, which then ends, and waits (bounded) for its end; the run, its parent,
  // also reaps it.
  void StopBoard();

  const std::vector<std::string>& fCommand;
  const TServe& fServe;
  std::optional<TUser> fUser;  // for a user who is not root
  sigset_t fForwarded{};
  sigset_t fOriginalMask{};
  int fSignals = -1;
  int fKeeper = -1;      // the write end of the board's EndWhenUnattended pipe
  int fBoardReady = -1;  // the board's end closes when it has stopped
  pid_t fBoard = -1;
  int fBoardMount = -1;        // the board's mount's id, once it has said it is mounted
  bool fIsBoardParent = true;  // false in the reaper
  pid_t fCommandPid = -1;      // the reaper's
  int fRunAlive = -1;          // open while the run lasts
  int fStoppedBy = 0;          // the signal that came while the board was starting
};

TRun::~TRun() {
  if (fCommandPid > 0) {
    kill(fCommandPid, SIGKILL);
    waitpid(fCommandPid, nullptr, 0);
  }
  StopBoard();
  if (fSignals >= 0) close(fSignals);
  if (fRunAlive >= 0) close(fRunAlive);
  if (fKeeper >= 0) close(fKeeper);
}

bool TRun::StartBoard() {
  int ready[2];
  int keeper[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(keeper, O_CLOEXEC) != 0) {
    throw TSetupError(Error("pipe"));
  }
  std::fflush(nullptr);
  fBoard = fork();
  if (fBoard < 0) throw TSetupError(Error("fork"));
  if (fBoard == 0) {
    close(ready[0]);
    close(keeper[1]);
    // Only the run stops the board, by unmounting it once the command and all it started have
    // ended: a signal to the whole group (a terminal's, timeout(1)'s, a unit's stop) is meant
    // for the command, whose clean-up the board must still serve. The board also leaves the
    // group, in case it takes signals some other way; as a member of a background group it may
    // still write to a terminal.
    for (const int number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTTOU}) signal(number, SIG_IGN);
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &fOriginalMask, nullptr);
    EndWhenUnattended(keeper[0]);
    // The board's standard output is the run's error output, away from the command's.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::fflush(nullptr);
    _exit(fServe(GPIO_DIR, ready[1]));
  }
  close(ready[1]);
  close(keeper[0]);
  fBoardReady = ready[0];
  fKeeper = keeper[1];

  char line[8] = {};
  std::size_t got = 0;
  const long long deadline = NowMs() + START_TIMEOUT_MS;
  while (got < 6) {
    const int readable = WaitReadable({fBoardReady, fSignals}, std::max(0LL, deadline - NowMs()));
    if (readable < 0) throw TSetupError("the board was not mounted within 5 s");
    if (readable == 1) {
      fStoppedBy = TakeSignal(fSignals).Number;
      if (fStoppedBy != 0) return false;
      continue;
    }
    const ssize_t count = read(fBoardReady, line + got, 6 - got);
    if (count <= 0)
      throw TSetupError("the board did not start (corvane-bridge's message is above)");
    got += static_cast<std::size_t>(count);
  }
  if (std::string(line, 6) != "ready\n") throw TSetupError("the board did not say it is ready");
  const std::vector<TMount> mounts = ReadMounts("/proc/self/mountinfo");
  const TMount* mount = TopAt(mounts, GPIO_DIR);
  if (mount == nullptr || !mount->IsFuse())
    throw TSetupError("the board is not mounted on " + std::string(GPIO_DIR));
  fBoardMount = mount->Id;
  return true;
}

void TRun::StartCommand() {
  // Its write end is the run's alone: the reaper sees the run gone when it reads end of file.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) throw TSetupError(Error("pipe"));
  std::fflush(nullptr);
  fCommandPid = fork();
  if (fCommandPid < 0) throw TSetupError(Error("fork"));
  if (fCommandPid == 0) {
    close(alive[1]);
    Reap(alive[0]);
  }
  close(alive[0]);
  fRunAlive = alive[1];
}

void TRun::Reap(int runAlive) {
  fIsBoardParent = false;
  // What the command starts and leaves behind becomes this process's child, to be ended here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<char*> argv;
  for (const std::string& argument : fCommand) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t command = fork();
  if (command < 0) _exit(RUN_SETUP_FAILED);
  if (command == 0) {
    sigprocmask(SIG_SETMASK, &fOriginalMask, nullptr);
    try {
      if (fUser) TakeOwnIds(*fUser);
    } catch (const TSetupError& error) {
      PrintMessage("%s", error.what());
      _exit(RUN_SETUP_FAILED);
    }
    execvp(argv[0], argv.data());
    const int error = errno;
    PrintMessage("%s: %s", argv[0], error == ENOENT ? "command not found" : std::strerror(error));
    _exit(error == ENOENT ? NOT_FOUND : NOT_RUNNABLE);
  }
  bool runGone = false;
  const int status = Supervise(command, fSignals, {true, runAlive, &runGone});
  EndDescendants();
  // With the run gone, the board is this process's to stop.
  if (runGone) StopBoard();
  _exit(status);
}

bool TRun::BoardEnded() {
  char byte;
  return WaitReadable({fBoardReady}, 0) == 0 && read(fBoardReady, &byte, 1) <= 0;
}

void TRun::StopBoard() {
  if (fBoard <= 0) return;
  // A board that never said it is mounted has nothing of the command's to serve; one that is no
  // longer mounted must not be unmounted again, which would take the cover beneath it.
  bool stopped = BoardEnded();
  if (!stopped && fBoardMount >= 0) {
    if (IsMounted(fBoardMount)) umount2(GPIO_DIR, MNT_DETACH);
    const long long deadline = NowMs() + STOP_TIMEOUT_MS;
    while (!stopped && WaitReadable({fBoardReady}, std::max(0LL, deadline - NowMs())) == 0) {
      char rest[16];
      stopped = read(fBoardReady, rest, sizeof rest) <= 0;
    }
    if (!stopped) {
      PrintMessage("the board did not stop within 5 s; killing it");
    }
  }
  if (!stopped) kill(fBoard, SIGKILL);
  if (fIsBoardParent) waitpid(fBoard, nullptr, 0);
  fBoard = -1;
  close(fBoardReady);
  fBoardReady = -1;
}

int TRun::Run() {
  if (const int error = RunnableError(fCommand[0]); error != 0) {
    PrintMessage("%s: %s", fCommand[0].c_str(),
                 error == ENOENT ? "command not found" : std::strerror(error));
    return error == ENOENT ? NOT_FOUND : NOT_RUNNABLE;
  }
  fUser = EnterNamespace();
  fForwarded = ForwardedSignals();
  sigset_t blocked = fForwarded;
  sigaddset(&blocked, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &blocked, &fOriginalMask) != 0)
    throw TSetupError(Error("sigprocmask"));
  fSignals = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fSignals < 0) throw TSetupError(Error("signalfd"));
  if (!StartBoard()) return 128 + fStoppedBy;
  StartCommand();
  // The reaper bounds the command's end itself, and then ends what the command left.
  const int status = Supervise(fCommandPid, fSignals, {});
  fCommandPid = -1;
  if (BoardEnded() || !IsMounted(fBoardMount)) {
    PrintMessage("the board stopped while the command ran");
  }
  return status;
}

}  // namespace

int RunOnBoard(const std::vector<std::string>& command, const TServe& serve) {
  TRun run(command, serve);
  try {
    return run.Run();
  } catch (const TSetupError& error) {
    PrintMessage("%s", error.what());
    return RUN_SETUP_FAILED;
  }
}

int WaitPassingOnSignals(pid_t command, int signalFd) {
  return Supervise(command, signalFd, {true, -1});
}
