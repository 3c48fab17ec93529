// Performing the steps with real system calls, and passing them to the child.
#include "steps.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr char GPIO_DIR[] = "/sys/class/gpio/";
constexpr uid_t NOBODY = 65534;

struct TActName {
  TAct Act;
  const char* Name;
};

constexpr TActName kActNames[] = {
    {TAct::Put, "put"},     {TAct::Get, "get"},
    {TAct::Open, "open"},   {TAct::Write, "write"},
    {TAct::Close, "close"}, {TAct::Exists, "exists"},
    {TAct::Mode, "mode"},   {TAct::State, "state"},
    {TAct::Sleep, "sleep"}, {TAct::Now, "now"},
    {TAct::Pid, "pid"},     {TAct::Churn, "churn"},
    {TAct::X11, "x11"},     {TAct::IgnoreTerm, "ignore-term"},
};

const char* ActName(TAct act) {
  for (const TActName& name : kActNames) {
    if (name.Act == act) return name.Name;
  }
  return "?";
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex.empty() ? "-" : hex;
}

std::string Unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string Failure(int error) {
  const char* name = strerrorname_np(error);
  return std::string("-1 ") + (name != nullptr ? name : std::to_string(error).c_str());
}

std::string Full(const std::string& path) {
  return GPIO_DIR + path;
}

std::string Put(const std::string& path, const std::string& bytes) {
  const int fileDesc = open(Full(path).c_str(), O_WRONLY | O_LARGEFILE, 0666);
  if (fileDesc < 0) return "open " + Failure(errno);
  const ssize_t written = write(fileDesc, bytes.data(), bytes.size());
  std::string outcome = written < 0 ? Failure(errno) : std::to_string(written);
  if (close(fileDesc) != 0) outcome += " close " + Failure(errno);
  return outcome;
}

std::string Get(const std::string& path) {
  const int fileDesc = open(Full(path).c_str(), O_RDONLY | O_LARGEFILE);
  if (fileDesc < 0) return "open " + Failure(errno);
  std::array<char, 4096> buffer{};
  const ssize_t first = read(fileDesc, buffer.data(), buffer.size());
  std::string outcome = first < 0 ? Failure(errno) : EscapeBytes(std::string(buffer.data(), first));
  if (first >= 0) {
    const ssize_t second = read(fileDesc, buffer.data(), buffer.size());
    if (second != 0) outcome += " then " + (second < 0 ? Failure(errno) : std::to_string(second));
  }
  if (close(fileDesc) != 0) outcome += " close " + Failure(errno);
  return outcome;
}

std::string Stat(const std::string& path, bool mode) {
  struct stat status {};
  if (stat(Full(path).c_str(), &status) != 0) {
    return errno == ENOENT && !mode ? "no" : Failure(errno);
  }
  if (!mode) return "yes";
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(status.st_mode & 07777),
                static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid));
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string StateRecord(const std::string& statePath, const std::string& name) {
  std::istringstream lines(ReadFile(statePath));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return "absent";
}

long long MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Reads what a forked child reports through its pipe until the child closes it, then reaps the
// child.
std::string CollectChild(pid_t child, int readEnd) {
  std::string report;
  std::array<char, 4096> buffer{};
  for (ssize_t got; (got = read(readEnd, buffer.data(), buffer.size())) > 0;) {
    report.append(buffer.data(), got);
  }
  close(readEnd);
  waitpid(child, nullptr, 0);
  return report;
}

// A state file read whole has the chip record first, gpio17's record, and a final line break.
bool IsWholeState(const std::string& text) {
  return text.rfind("chip base=", 0) == 0 &&
         text.find("\ngpio17 exported=1 ") != std::string::npos && !text.empty() &&
         text.back() == '\n';
}

std::string Churn(const std::string& statePath) {
  int report[2];
  if (pipe(report) != 0) return Failure(errno);
  const pid_t reader = fork();
  if (reader == 0) {
    close(report[0]);
    std::string verdict = "whole";
    for (int i = 0; i < 3000 && verdict == "whole"; ++i) {
      const std::string text = ReadFile(statePath);
      if (!IsWholeState(text)) verdict = "torn: " + EscapeBytes(text);
    }
    (void)!write(report[1], verdict.data(), verdict.size());
    _exit(0);
  }
  close(report[1]);
  std::string outcome;
  for (int i = 0; i < 1000; ++i) {
    const std::string written = Put("gpio17/value", i % 2 ? "1" : "0");
    if (written != "1") outcome = "write: " + written;
  }
  const std::string verdict = CollectChild(reader, report[0]);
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
      outcome = answer == 1 ? "accepted" : "refused";
    }
  }
  close(sock);
  return outcome;
}

struct TChildState {
  int KeptFileDesc = -1;
};

std::string Perform(const TStep& step, const std::string& statePath, TChildState& state) {
  switch (step.Act) {
    case TAct::Put:
      return Put(step.Path, step.Bytes);
    case TAct::Get:
      return Get(step.Path);
    case TAct::Open:
      state.KeptFileDesc = open(Full(step.Path).c_str(), O_WRONLY | O_LARGEFILE, 0666);
      return state.KeptFileDesc < 0 ? Failure(errno) : "0";
    case TAct::Write: {
      const ssize_t written = write(state.KeptFileDesc, step.Bytes.data(), step.Bytes.size());
      return written < 0 ? Failure(errno) : std::to_string(written);
    }
    case TAct::Close: {
      const int closed = close(state.KeptFileDesc);
      state.KeptFileDesc = -1;
      return closed != 0 ? Failure(errno) : "0";
    }
    case TAct::Exists:
      return Stat(step.Path, false);
    case TAct::Mode:
      return Stat(step.Path, true);
    case TAct::State:
      return StateRecord(statePath, step.Path);
    case TAct::Sleep:
      usleep(static_cast<useconds_t>(std::stoi(step.Bytes)) * 1000);
      return "";
    case TAct::Now:
      return std::to_string(MonotonicMicroseconds());
    case TAct::Pid:
      return std::to_string(getpid());
    case TAct::Churn:
      return Churn(statePath);
    case TAct::X11:
      return X11Hello(step.Bytes);
    case TAct::IgnoreTerm:
      signal(SIGTERM, SIG_IGN);
      if (!step.Bytes.empty()) std::ofstream(step.Bytes).flush();
      return "";
  }
  return "unknown act";
}

// Performs the step in a child that has become another user, as a program that dropped root.
std::string PerformAs(const TStep& step, const std::string& statePath) {
  int result[2];
  if (pipe(result) != 0) return Failure(errno);
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    const gid_t groups[] = {GPIO_TEST_GROUP};
    const bool switched = setgroups(step.User == TUser::GpioUser ? 1 : 0, groups) == 0 &&
                          setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                          setresuid(NOBODY, NOBODY, NOBODY) == 0;
    TChildState state;
    const std::string outcome =
        switched ? Perform(step, statePath, state) : "cannot switch user: " + Failure(errno);
    (void)!write(result[1], outcome.data(), outcome.size());
    _exit(0);
  }
  close(result[1]);
  return CollectChild(child, result[0]);
}

}  // namespace

std::string SerializeSteps(const std::vector<TStep>& steps) {
  std::string text;
  for (const TStep& step : steps) {
    text += std::string(ActName(step.Act)) + " " + Hex(step.Path) + " " + Hex(step.Bytes) + " " +
            std::to_string(static_cast<int>(step.User)) + "\n";
  }
  return text;
}

std::vector<TStep> ParseSteps(const std::string& text) {
  std::vector<TStep> steps;
  std::istringstream lines(text);
  std::string act, path, bytes;
  int user = 0;
  while (lines >> act >> path >> bytes >> user) {
    TStep step{TAct::Put, Unhex(path), Unhex(bytes), "", static_cast<TUser>(user)};
    bool known = false;
    for (const TActName& name : kActNames) {
      if (act == name.Name) {
        step.Act = name.Act;
        known = true;
      }
    }
    if (!known) throw std::runtime_error("unknown step " + act);
    steps.push_back(step);
  }
  return steps;
}

std::string DescribeStep(const TStep& step) {
  std::string text = std::string(ActName(step.Act)) + " " + step.Path;
  if (!step.Bytes.empty()) text += " \"" + EscapeBytes(step.Bytes.substr(0, 40)) + "\"";
  if (step.Bytes.size() > 40) text += "... (" + std::to_string(step.Bytes.size()) + " bytes)";
  if (step.User == TUser::Nobody) text += " as nobody";
  if (step.User == TUser::GpioUser) text += " as a member of the gpio group";
  return text;
}

std::string EscapeBytes(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text;
}

int PerformSteps(const std::vector<TStep>& steps, const std::string& statePath) {
  TChildState state;
  for (const TStep& step : steps) {
    const std::string outcome =
        step.User == TUser::Root ? Perform(step, statePath, state) : PerformAs(step, statePath);
    std::printf("%s\n", outcome.c_str());
    std::fflush(stdout);
  }
  return 0;
}
