// Running the script and inspecting what it leaves behind.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

int ExitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

struct TJsonValue {
  enum class TKind { Null, Number, String } Kind = TKind::Null;
  long long Number = 0;
  std::string Text;
};

// A JSON object whose values are integers, strings or null: all that a trace line holds.
class TFlatJsonParser {
 public:
  explicit TFlatJsonParser(std::string_view text) : fText(text) {}

  std::map<std::string, TJsonValue> Parse() {
    std::map<std::string, TJsonValue> fields;
    Expect('{');
    if (Peek() == '}') return ++fAt, fields;
    for (;;) {
      const std::string key = ParseString();
      Expect(':');
      if (!fields.emplace(key, ParseValue()).second) Fail("field " + key + " twice");
      if (Peek() == ',') {
        ++fAt;
        continue;
      }
      Expect('}');
      if (fAt != fText.size()) Fail("text after the object");
      return fields;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(what + " at column " + std::to_string(fAt) + " of " +
                             std::string(fText));
  }
  char Peek() const { return fAt < fText.size() ? fText[fAt] : '\0'; }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++fAt;
  }

  TJsonValue ParseValue() {
    TJsonValue value;
    if (Peek() == '"') {
      value.Kind = TJsonValue::TKind::String;
      value.Text = ParseString();
    } else if (fText.substr(fAt, 4) == "null") {
      fAt += 4;
    } else {
      const std::size_t start = fAt;
      if (Peek() == '-') ++fAt;
      while (Peek() >= '0' && Peek() <= '9') ++fAt;
      if (fAt == start) Fail("expected a value");
      value.Kind = TJsonValue::TKind::Number;
      value.Number = std::stoll(std::string(fText.substr(start, fAt - start)));
    }
    return value;
  }

  std::string ParseString() {
    Expect('"');
    std::string text;
    for (;;) {
      if (fAt >= fText.size()) Fail("unterminated string");
      const char c = fText[fAt++];
      if (c == '"') return text;
      if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character in a string");
      if (c != '\\') {
        text += c;
        continue;
      }
      const char escape = Peek();
      ++fAt;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          text += escape;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'u': {
          const unsigned code = std::stoul(std::string(fText.substr(fAt, 4)), nullptr, 16);
          if (fText.substr(fAt, 4).size() != 4 || code > 0xff) Fail("\\u beyond one byte");
          text += static_cast<char>(code);
          fAt += 4;
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
  }

  std::string_view fText;
  std::size_t fAt = 0;
};

long long NumberField(std::map<std::string, TJsonValue>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.Kind != TJsonValue::TKind::Number) {
    throw std::runtime_error("no number field " + key);
  }
  const long long number = found->second.Number;
  fields.erase(found);
  return number;
}

std::string StringField(std::map<std::string, TJsonValue>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.Kind != TJsonValue::TKind::String) {
    throw std::runtime_error("no string field " + key);
  }
  std::string text = found->second.Text;
  fields.erase(found);
  return text;
}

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

TTempDir::TTempDir() {
  char pattern[] = "/tmp/board-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  fPath = pattern;
  // The command may run as nobody and must read its steps.
  chmod(fPath.c_str(), 0755);
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(fPath, ignored);
}

TProcess::TProcess(const std::vector<std::string>& argv) : fStarted(MonotonicSeconds()) {
  int out[2];
  int err[2];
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
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  fOut = out[0];
  fErr = err[0];
}

TProcess::~TProcess() {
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
  result.Out = std::move(fOutRead);
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  bool outOpen = true;
  bool errOpen = true;
  bool timedOut = false;
  while (outOpen || errOpen) {
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? fOut : -1, POLLIN, 0}, {errOpen ? fErr : -1, POLLIN, 0}};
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

std::vector<std::string> BoardCommand(const TTempDir& dir, const std::vector<std::string>& options,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv{Paths().Script,    "--board-program", Paths().Board,    "--trace",
                                dir.File("trace"), "--state",         dir.File("state")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> StepsCommand(const TTempDir& dir, const std::string& table) {
  std::ofstream(dir.File("steps")) << table;
  return {Paths().Self, "--run-steps", dir.File("steps"), "--state-file", dir.File("state")};
}

TBoardRun RunSteps(const TTempDir& dir, const std::vector<std::string>& options,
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
  static const bool existed = access("/sys/class/gpio", F_OK) == 0;
  return existed;
}

std::vector<pid_t> BoardProcessesFor(const TTempDir& dir) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = ReadWholeFile(entry.path() / "cmdline");
    if (commandLine.find(dir.Path()) != std::string::npos) found.push_back(std::stoi(name));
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

void ExpectNothingLeft(const TTempDir& dir) {
  ExpectBoardInvisible();
  EXPECT_TRUE(BoardProcessesFor(dir).empty()) << "processes of the run are still there";
}

std::vector<TTraceLine> ReadTrace(const std::string& path) {
  std::vector<TTraceLine> trace;
  std::istringstream lines(ReadWholeFile(path));
  for (std::string text; std::getline(lines, text);) {
    std::map<std::string, TJsonValue> fields = TFlatJsonParser(text).Parse();
    TTraceLine line;
    line.Seq = NumberField(fields, "seq");
    line.MonoMicroseconds = NumberField(fields, "mono_us");
    line.Pid = NumberField(fields, "pid");
    line.Uid = NumberField(fields, "uid");
    line.Op = StringField(fields, "op");
    line.Path = StringField(fields, "path");
    line.Handle = NumberField(fields, "fh");
    line.Flags = StringField(fields, "flags");
    line.Size = NumberField(fields, "size");
    line.Data = StringField(fields, "data");
    line.Result = NumberField(fields, "result");
    const auto error = fields.find("errno");
    if (error == fields.end()) throw std::runtime_error("no errno field: " + text);
    if (error->second.Kind == TJsonValue::TKind::Number) throw std::runtime_error("errno: " + text);
    if (error->second.Kind == TJsonValue::TKind::String) line.Errno = error->second.Text;
    fields.erase(error);
    if (!fields.empty()) throw std::runtime_error("unexpected field " + fields.begin()->first);
    trace.push_back(line);
  }
  return trace;
}
