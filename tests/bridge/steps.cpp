// The board harness's own steps, and the child that performs a table.
#include "steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/sysfs_steps.h"

namespace {

// Runs a step table against the real GPIO folder and turns its outcomes into printed answers and
// an exit status. The board's own verbs are lambdas registered on the runner beside its built-in
// ones. Each returns its answer as text, system call failures included, so that a table can expect
// an error just as it expects a value.
constexpr char GPIO_DIR[] = "/sys/class/gpio";

std::string Failure(int error) {
  // The name is null for a number the C library doesn't know, which is then printed itself: EINVAL
  // gives "-1 EINVAL".
  const char* name = strerrorname_np(error);
  return std::string("-1 ") + (name != nullptr ? name : std::to_string(error).c_str());
}

std::string StateRecord(const std::string& statePath, const std::string& name) {
  std::istringstream lines(ReadWholeFile(statePath));
  for (std::string line; std::getline(lines, line);) {
    // The added space makes the name match whole: "gpio1" must not find gpio17's record.
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return "absent";
}

long long MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A state file read whole has the chip record first, gpio17's record, and a final line break.
bool IsWholeState(const std::string& text) {
  // The prefix test comes first, so back() is never reached on an empty text.
  return text.rfind("chip base=", 0) == 0 &&
         text.find("\ngpio17 exported=1 ") != std::string::npos && text.back() == '\n';
}

std::string Put(const std::string& bytes) {
  const int fileDesc = open("/sys/class/gpio/gpio17/value", O_WRONLY | O_LARGEFILE);
  if (fileDesc < 0) return "open " + Failure(errno);
  const ssize_t written = write(fileDesc, bytes.data(), bytes.size());
  // Taken before close, which may overwrite errno.
  std::string outcome = written < 0 ? Failure(errno) : std::to_string(written);
  if (close(fileDesc) != 0) outcome += " close " + Failure(errno);
  return outcome;
}

std::string Churn(const std::string& statePath) {
  int report[2];
  if (pipe(report) != 0) return Failure(errno);
  // Empties the stdio buffers, so that the child starts without a copy of pending output.
  std::fflush(nullptr);
  const pid_t reader = fork();
  if (reader == 0) {
    close(report[0]);
    std::string verdict = "whole";
    for (int i = 0; i < 3000 && verdict == "whole"; ++i) {
      const std::string text = ReadWholeFile(statePath);
      if (!IsWholeState(text)) verdict = "torn: " + QuoteBytes(text);
    }
    (void)!write(report[1], verdict.data(), verdict.size());
    _exit(0);
  }
  // The pipe reports its end only once every write end is closed, this process's copy included.
  close(report[1]);
  std::string outcome;
  for (int i = 0; i < 1000; ++i) {
    const std::string written = Put(i % 2 ? "1" : "0");
    // Put answers "1" for its one byte written. The loop runs on after a failure, and the last one
    // is reported.
    if (written != "1") outcome = "write: " + written;
  }
  // Read before waiting: a torn text larger than the pipe's buffer would block the child, and
  // waitpid with it.
  const std::string verdict = ReadUntilClosed(report[0]);
  close(report[0]);
  waitpid(reader, nullptr, 0);
  // A failed write outranks the reader's verdict.
  return outcome.empty() ? verdict : outcome;
}

// The X11 connection set-up with no authorisation, little-endian, protocol 11.0.
std::string X11Hello(const std::string& display) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Failure(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s", display.c_str());
  std::string outcome;
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    outcome = "connect " + Failure(errno);
  } else {
    const unsigned char hello[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char answer = 0xff;
    if (write(sock, hello, sizeof hello) != sizeof hello || read(sock, &answer, 1) != 1) {
      outcome = "no answer";
    } else {
      // The reply's first byte is 1 for success; 0 (failed) and 2 (more authentication wanted)
      // both count as refused.
      outcome = answer == 1 ? "accepted" : "refused";
    }
  }
  close(sock);
  return outcome;
}

void AddBoardVerbs(TStepRunner& runner, const std::string& statePath) {
  // The path is captured by copy, so the verb doesn't depend on the caller's string.
  runner.AddVerb("state", 1, [statePath](const TTableStep& step) {
    return StateRecord(statePath, step.Args[0].Value);
  });
  runner.AddVerb("now", 0,
                 [](const TTableStep&) { return std::to_string(MonotonicMicroseconds()); });
  runner.AddVerb("pid", 0, [](const TTableStep&) { return std::to_string(getpid()); });
  runner.AddVerb("churn", 0, [statePath](const TTableStep&) { return Churn(statePath); });
  runner.AddVerb("x11", 1, [](const TTableStep& step) { return X11Hello(step.Args[0].Value); });
  runner.AddVerb("ignore-term", 1, [](const TTableStep& step) {
    // Must precede the file's creation, or a SIGTERM sent as soon as the file appears could still
    // end the process.
    signal(SIGTERM, SIG_IGN);
    std::ofstream(step.Args[0].Value).flush();
    return std::string("ignoring");
  });
}

}  // namespace

int PerformSteps(const std::string& tablePath, const std::string& statePath) {
  TSystemSysfs target(GPIO_DIR);
  TStepRunner runner(target);
  AddBoardVerbs(runner, statePath);
  // The table is read with the runner's verbs, so the board's must be added before this.
  const int differing =
      runner.Run(ReadTable(tablePath, runner.Verbs()), [](const TOutcome& outcome) {
        if (outcome.Step == nullptr || outcome.Line < 0) return;
        std::printf("%s\n", outcome.Answer.c_str());
        // Without the flush, answers going to a pipe would sit in the buffer instead of arriving
        // step by step.
        std::fflush(stdout);
        if (!outcome.Differs) return;
        const TTableStep& step = *outcome.Step;
        std::fprintf(stderr, "line %d: %s -> %s, expected -> %s\n", step.LineNumber,
                     StepText(step).c_str(), outcome.Answer.c_str(),
                     JoinTokens(step.Expected).c_str());
      });
  // The count itself would not do as a status: 256 differing steps would wrap to 0.
  return differing == 0 ? 0 : 1;
}
