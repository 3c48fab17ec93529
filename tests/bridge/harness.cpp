// Running the script and inspecting what it leaves behind.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Starts programs as children with both output streams in pipes, gathers what they print under a
// deadline, and turns their end into a status. RunSteps writes the step table into the run's
// folder, has the script's command line built around the command that performs it, and splits the
// output into answers. Other helpers read /proc to see whether mounts or processes were left
// behind, or give a test a mount namespace of its own. Paths() must be filled in before a command
// line is built from it.
int ExitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Makes a single read of up to 4096 bytes, which blocks unless poll has reported the descriptor
// ready. End of file and errors other than EINTR clear open; after EINTR the caller simply polls
// again.
void AppendAvailable(int fileDesc, std::string& text, bool& open) {
  std::array<char, 4096> buffer{};
  const ssize_t got = read(fileDesc, buffer.data(), buffer.size());
  if (got > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

TPaths& Paths() {
  static TPaths paths;
  return paths;
}

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string File(const TTemporaryFolder& dir, const std::string& name) {
  return (dir.Path() / name).string();
}

TProcess::TProcess(const std::vector<std::string>& argv) : fStarted(MonotonicSeconds()) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the program; the copies dup2 makes at 1
  // and 2 do not carry the flag. A stray write end in another child would hold back the end of
  // file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  fPid = fork();
  if (fPid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed. Standard error is the pipe by now, so the message arrives in
    // Err, and _exit leaves the test binary's exit handlers and buffered output alone.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report end of file and Finish
  // would run into its timeout.
  close(out[1]);
  close(err[1]);
  fOut = out[0];
  fErr = err[0];
}

TProcess::~TProcess() {
  // Finish sets fPid to -1 once it has reaped the child, so this never signals a process number
  // that may since belong to another process.
  if (fPid > 0) {
    kill(fPid, SIGKILL);
    waitpid(fPid, nullptr, 0);
  }
  if (fOut >= 0) close(fOut);
  if (fErr >= 0) close(fErr);
}

std::string TProcess::ReadLine(double timeoutSeconds) {
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  bool open = true;
  std::size_t end;
  // The buffer is searched before polling, so a line that came with an earlier read is returned at
  // once. If the output ends without a line break, the rest stays in fOutRead for Finish.
  while ((end = fOutRead.find('\n')) == std::string::npos && open) {
    const double left = deadline - MonotonicSeconds();
    pollfd fds[1] = {{fOut, POLLIN, 0}};
    if (left <= 0 || poll(fds, 1, static_cast<int>(left * 1000) + 1) <= 0) return {};
    AppendAvailable(fOut, fOutRead, open);
  }
  if (end == std::string::npos) return {};
  std::string line = fOutRead.substr(0, end);
  fOutRead.erase(0, end + 1);
  return line;
}

TProcessResult TProcess::Finish(double timeoutSeconds) {
  TProcessResult result;
  // Begins with what ReadLine read but did not return; lines it did return are not repeated in
  // Out.
  result.Out = std::move(fOutRead);
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  bool outOpen = true;
  bool errOpen = true;
  bool timedOut = false;
  // Both pipes are drained together, as a child blocked on one full pipe would never close the
  // other. The loop waits for end of file, not for the exit, so a descendant that keeps a pipe
  // open holds it until the deadline.
  while (outOpen || errOpen) {
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // poll ignores a negative descriptor and clears its revents; a closed pipe left in the set
    // would wake it again and again.
    pollfd fds[2] = {{outOpen ? fOut : -1, POLLIN, 0}, {errOpen ? fErr : -1, POLLIN, 0}};
    // Adding 1 rounds up: with 0.4 ms left the wait is 1 ms instead of 0, which would spin until
    // the deadline.
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) AppendAvailable(fOut, result.Out, outOpen);
    if (fds[1].revents != 0) AppendAvailable(fErr, result.Err, errOpen);
  }
  if (timedOut) {
    kill(fPid, SIGKILL);
    result.Err += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
  }
  int waitStatus = 0;
  waitpid(fPid, &waitStatus, 0);
  fPid = -1;
  result.Status = timedOut ? -1 : ExitStatus(waitStatus);
  result.Seconds = MonotonicSeconds() - fStarted;
  return result;
}

TProcessResult RunProcess(const std::vector<std::string>& argv, double timeoutSeconds) {
  TProcess process(argv);
  return process.Finish(timeoutSeconds);
}

std::vector<std::string> BoardCommand(const TTemporaryFolder& dir,
                                      const std::vector<std::string>& options,
                                      const std::vector<std::string>& command) {
  // The command may run as nobody and must read its steps.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  std::vector<std::string> argv{Paths().Script,     "--board-program", Paths().Board,     "--trace",
                                File(dir, "trace"), "--state",         File(dir, "state")};
  argv.insert(argv.end(), options.begin(), options.end());
  // Keeps the options apart from the command, whose own arguments, such as --run-steps, begin with
  // dashes too.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> StepsCommand(const TTemporaryFolder& dir, const std::string& table) {
  // The temporary stream is closed at the end of this statement, so the table is complete before
  // any child reads it.
  std::ofstream(File(dir, "steps")) << table;
  return {Paths().Self, "--run-steps", File(dir, "steps"), "--state-file", File(dir, "state")};
}

TBoardRun RunSteps(const TTemporaryFolder& dir, const std::vector<std::string>& options,
                   const std::string& table, const std::vector<std::string>& prefix) {
  std::vector<std::string> command = prefix;
  for (const std::string& arg : StepsCommand(dir, table)) command.push_back(arg);
  TBoardRun run;
  run.Process = RunProcess(BoardCommand(dir, options, command));
  std::istringstream lines(run.Process.Out);
  for (std::string line; std::getline(lines, line);) run.Outcomes.push_back(line);
  return run;
}

void ExpectOutcomes(const TBoardRun& run) {
  EXPECT_EQ(run.Process.Status, 0) << "answers:\n" << run.Process.Out << run.Process.Err;
}

bool SysClassGpioExisted() {
  // The first call fixes the answer for good, so it must come before the tests; main makes it just
  // ahead of them.
  static const bool existed = access("/sys/class/gpio", F_OK) == 0;
  return existed;
}

std::vector<pid_t> BoardProcessesFor(const TTemporaryFolder& dir) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only names made of digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = ReadWholeFile(entry.path() / "cmdline");
    // A process is found only if an argument contains the folder's path, as the --trace and
    // --state values do.
    if (commandLine.find(dir.Path().string()) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

void ExpectBoardInvisible() {
  std::istringstream mounts(ReadWholeFile("/proc/self/mountinfo"));
  for (std::string mount; std::getline(mounts, mount);) {
    EXPECT_EQ(mount.find("gpio"), std::string::npos) << "a mount outside the namespace: " << mount;
  }
  EXPECT_EQ(access("/sys/class/gpio", F_OK) == 0, SysClassGpioExisted())
      << "/sys/class/gpio changed outside the namespace";
}

void ExpectNothingLeft(const TTemporaryFolder& dir) {
  ExpectBoardInvisible();
  EXPECT_TRUE(BoardProcessesFor(dir).empty()) << "processes of the run are still there";
}

TPrivateMounts::TPrivateMounts() : fOriginal(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
  // The descriptor is opened before unshare, since the same path names the new namespace
  // afterwards. Making the mounts private keeps later ones from propagating back to the original
  // namespace.
  if (fOriginal < 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("cannot enter a private mount namespace: ") +
                             std::strerror(errno));
  }
}

TPrivateMounts::~TPrivateMounts() {
  // Later tests would run in the wrong namespace, and a destructor cannot report failure by
  // throwing, so the process ends.
  if (setns(fOriginal, CLONE_NEWNS) != 0) std::abort();
  close(fOriginal);
}

std::string MountPointIn(const TTemporaryFolder& dir) {
  // mountinfo shows resolved paths, so a symbolic link left in this one would make MountsAt count
  // 0.
  const std::filesystem::path point = std::filesystem::canonical(dir.Path()) / "gpio";
  std::filesystem::create_directory(point);
  return point;
}

int MountsAt(const std::string& point) {
  std::istringstream mounts(ReadWholeFile("/proc/self/mountinfo"));
  int count = 0;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string field;
    // The fifth field is the mount point: in "36 35 98:0 / /mnt" the loop stops at "/mnt".
    for (int i = 0; i < 5; ++i) fields >> field;
    if (field == point) ++count;
  }
  return count;
}

bool WaitUntilServed(const std::string& point) {
  const double deadline = MonotonicSeconds() + 10;
  while (MonotonicSeconds() < deadline) {
    const pid_t reader = fork();
    // Success means a first line number of 0, so a bridge started with another base would never
    // count as served.
    if (reader == 0) _exit(ReadWholeFile(point + "/gpiochip0/base") == "0\n" ? 0 : 1);
    int status = -1;
    // Up to 100 waits of 10 ms give each reader about a second. If it is still running, status
    // stays -1 even after the kill, which cannot pass for success.
    for (int i = 0; i < 100 && waitpid(reader, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (status == -1) {
      kill(reader, SIGKILL);
      waitpid(reader, nullptr, 0);
    }
    if (status == 0) return true;
    usleep(10000);
  }
  return false;
}
