// unexport-race: races page reads of a line's value file against export/out/unexport cycles of
// that line, and fails if the file system stops answering. Run as root over a mounted bridge:
//
//   unexport-race GPIO_DIR LINE CYCLES TRIGGER...
//
// Each TRIGGER (fadvise, readahead, mmap) is a process of its own that opens GPIO_DIR/gpioLINE/
// value again and again and makes the kernel read its first page: posix_fadvise WILLNEED,
// readahead(2), or a MAP_PRIVATE mapping whose page it touches. Meanwhile CYCLES times the line
// is exported, set to out and unexported. If no cycle ends for STALL_SECONDS, or a trigger does
// not end once told to, the FUSE connection is aborted (through fusectl, which is mounted on
// /sys/fs/fuse/connections if it is not there yet), so that the run ends within its bound
// however the file system hangs, and the run fails. Exits 0 when every cycle answered as the
// kernel's files do, 1 otherwise.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Longer than any cycle takes on an emulated guest on a busy machine.
constexpr int STALL_SECONDS = 30;
constexpr char CONNECTIONS[] = "/sys/fs/fuse/connections";

sigjmp_buf gFault;

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The abort file of the FUSE connection serving dir, or "" with the reason printed.
std::string AbortFileFor(const std::string& dir) {
  struct stat tree {};
  if (stat(dir.c_str(), &tree) != 0) {
    std::fprintf(stderr, "unexport-race: %s: %s\n", dir.c_str(), std::strerror(errno));
    return {};
  }
  // fusectl names a connection by the kernel's own number of the mount's device.
  const unsigned long number = (static_cast<unsigned long>(major(tree.st_dev)) << 20) |
                               static_cast<unsigned long>(minor(tree.st_dev));
  const std::string abort = std::string(CONNECTIONS) + "/" + std::to_string(number) + "/abort";
  if (access(abort.c_str(), W_OK) != 0) mount("fusectl", CONNECTIONS, "fusectl", 0, nullptr);
  if (access(abort.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "unexport-race: no %s (is %s a FUSE mount?): %s\n", abort.c_str(),
                 dir.c_str(), std::strerror(errno));
    return {};
  }
  return abort;
}

void AbortConnection(const std::string& abortFile) {
  const int fileDesc = open(abortFile.c_str(), O_WRONLY);
  if (fileDesc < 0 || write(fileDesc, "1", 1) != 1)
    std::fprintf(stderr, "unexport-race: aborting the connection: %s\n", std::strerror(errno));
  if (fileDesc >= 0) close(fileDesc);
}

// A write of text to path as echo makes it; the error's name, or "" when it was written whole.
std::string WriteText(const std::string& path, const char* text) {
  const int fileDesc = open(path.c_str(), O_WRONLY);
  if (fileDesc < 0) return std::strerror(errno);
  const std::size_t size = std::strlen(text);
  const ssize_t written = write(fileDesc, text, size);
  const std::string error = written < 0 ? std::strerror(errno) : "";
  close(fileDesc);
  if (written >= 0 && static_cast<std::size_t>(written) != size) return "a short write";
  return error;
}

void OnFault(int) {
  siglongjmp(gFault, 1);
}

// Makes the kernel read the value file's first page, forever.
[[noreturn]] void Trigger(const std::string& trigger, const std::string& value) {
  struct sigaction fault {};
  fault.sa_handler = OnFault;
  sigaction(SIGBUS, &fault, nullptr);
  const long page = sysconf(_SC_PAGESIZE);
  for (;;) {
    const int fileDesc = open(value.c_str(), O_RDONLY);
    if (fileDesc < 0) continue;
    if (trigger == "fadvise") {
      posix_fadvise(fileDesc, 0, 0, POSIX_FADV_WILLNEED);
    } else if (trigger == "readahead") {
      readahead(fileDesc, 0, static_cast<std::size_t>(page));
    } else {
      void* mapped =
          mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_PRIVATE, fileDesc, 0);
      if (mapped != MAP_FAILED) {
        // A page whose read fails (the line has gone) faults with SIGBUS.
        if (sigsetjmp(gFault, 1) == 0) {
          const volatile char* first = static_cast<const volatile char*>(mapped);
          (void)*first;
        }
        munmap(mapped, static_cast<std::size_t>(page));
      }
    }
    close(fileDesc);
  }
}

// The cycles, each counted in done once it has answered; exits 1 at the first wrong answer.
[[noreturn]] void Cycles(const std::string& dir, int line, long cycles, std::atomic<long>* done) {
  const std::string number = std::to_string(line);
  const std::string direction = dir + "/gpio" + number + "/direction";
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    const struct {
      std::string Path;
      const char* Text;
    } steps[] = {
        {dir + "/export", number.c_str()}, {direction, "out"}, {dir + "/unexport", number.c_str()}};
    for (const auto& step : steps) {
      const std::string error = WriteText(step.Path, step.Text);
      if (!error.empty()) {
        std::fprintf(stderr, "unexport-race: cycle %ld: writing '%s' to %s: %s\n", cycle, step.Text,
                     step.Path.c_str(), error.c_str());
        _exit(1);
      }
    }
    done->store(cycle);
  }
  _exit(0);
}

// Waits up to seconds for child; whether it ended, with its status.
bool Reap(pid_t child, double seconds, int& status) {
  const double deadline = Now() + seconds;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: unexport-race GPIO_DIR LINE CYCLES TRIGGER...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int line = std::atoi(argv[2]);
  const long cycles = std::atol(argv[3]);
  std::vector<std::string> triggers(argv + 4, argv + argc);
  for (const std::string& trigger : triggers) {
    if (trigger != "fadvise" && trigger != "readahead" && trigger != "mmap") {
      std::fprintf(stderr, "unexport-race: unknown trigger '%s'\n", trigger.c_str());
      return 2;
    }
  }
  const std::string abortFile = AbortFileFor(dir);
  if (abortFile.empty()) return 1;

  auto* done = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (done == MAP_FAILED) return 1;
  new (done) std::atomic<long>(0);

  const std::string value = dir + "/gpio" + std::to_string(line) + "/value";
  std::vector<pid_t> racers;
  for (const std::string& trigger : triggers) {
    const pid_t racer = fork();
    if (racer == 0) Trigger(trigger, value);
    racers.push_back(racer);
  }
  const pid_t cycler = fork();
  if (cycler == 0) Cycles(dir, line, cycles, done);

  bool wedged = false;
  int status = 0;
  long seen = 0;
  double progressed = Now();
  while (waitpid(cycler, &status, WNOHANG) == 0) {
    if (const long now = done->load(); now != seen) {
      seen = now;
      progressed = Now();
    } else if (Now() - progressed > STALL_SECONDS) {
      std::fprintf(stderr,
                   "unexport-race: no cycle answered for %d s after %ld of %ld: the file "
                   "system hangs; aborting its connection\n",
                   STALL_SECONDS, seen, cycles);
      wedged = true;
      AbortConnection(abortFile);
      Reap(cycler, STALL_SECONDS, status);
      break;
    }
    usleep(20000);
  }
  for (pid_t racer : racers) kill(racer, SIGKILL);
  for (pid_t racer : racers) {
    int ended = 0;
    if (!Reap(racer, STALL_SECONDS, ended)) {
      std::fprintf(stderr, "unexport-race: a trigger hangs after the cycles; aborting\n");
      wedged = true;
      AbortConnection(abortFile);
      Reap(racer, STALL_SECONDS, ended);
    }
  }
  if (wedged) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("unexport-race: %ld cycles against %zu trigger(s) answered\n", cycles,
              triggers.size());
  return 0;
}
