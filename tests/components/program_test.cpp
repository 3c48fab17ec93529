// A program on the layer started at the process's edges: with standard descriptors closed, and
// with a file-size limit on its diagnostic log file. The program is the probe program, a process
// of its own on the test's X server, whose window the test finds and closes as a window manager
// would.
#include <gtest/gtest.h>

// Xlib after the test framework: its macros (None, Bool) clash with the framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/probeprogram.h"
#include "support/files.h"
#include "support/xserver.h"

namespace {

const std::string FIRST = std::string(PROBE_START_MESSAGES[0]) + '\n';
const std::string SECOND = std::string(PROBE_START_MESSAGES[1]) + '\n';
// What the log file holds before the program starts, when one is named.
const std::string FULL = "full";
// Bytes of the first message that a file-size limit lets into the file when it fills mid-message.
constexpr std::size_t TORN = 30;

struct TEdgeCase {
  const char* Name;
  std::vector<int> Closed;  // standard descriptors closed when the program starts
  // A log file is named, and a file-size limit leaves it this many bytes beyond what it holds;
  // none: the log is standard output.
  std::optional<std::size_t> Room;
  std::string Added;   // what the file gains
  std::string Output;  // what standard output gets, where the test gives one
};

void PrintTo(const TEdgeCase& edge, std::ostream* stream) {
  *stream << edge.Name;
}

bool Closed(const TEdgeCase& edge, int descriptor) {
  return std::find(edge.Closed.begin(), edge.Closed.end(), descriptor) != edge.Closed.end();
}

std::string LinkTarget(const std::string& link) {
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

// The probe program as a process of its own, given `input`, `output` and `errors` as its
// standard descriptors less those the case closes. Killed, if still running, when the object goes.
class TProbeProgram {
 public:
  TProbeProgram(const TEdgeCase& edge, const std::vector<std::string>& options, int input,
                int output, int errors) {
    // Everything the child needs is made before the fork: after it, only system calls.
    std::vector<std::string> words;
    if (std::string emulator = CORVANE_TEST_EMULATOR; !emulator.empty()) words.push_back(emulator);
    words.push_back(CORVANE_PROBE_PROGRAM);
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    if (edge.Room) limit.rlim_cur = FULL.size() + *edge.Room;
    fPid = fork();
    if (fPid == 0) {
      dup2(input, STDIN_FILENO);
      dup2(output, STDOUT_FILENO);
      dup2(errors, STDERR_FILENO);
      for (int descriptor : edge.Closed) close(descriptor);
      setrlimit(RLIMIT_FSIZE, &limit);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TProbeProgram() {
    if (fPid > 0 && !Ended()) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }

  pid_t Pid() const { return fPid; }

  // The program's top-level window once it is shown; 0 if the program ended or the wait's time
  // passed first.
  Window ShownWindow() {
    Window found = 0;
    static_cast<void>(PumpUntil([&] { return Ended() || (found = ViewableWindowOf(fPid)) != 0; }));
    return found;
  }

  // Asks `window` to close as a window manager does, and waits for the program to end.
  void Close(Window window) {
    Display* display = gdk_x11_get_default_xdisplay();
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &request);
    XFlush(display);
    static_cast<void>(PumpUntil([this] { return Ended(); }));
  }

  // How the program ended, as a test reads it; "running" while it runs.
  std::string HowItEnded() {
    if (!Ended()) return "running";
    if (WIFSIGNALED(fStatus)) return "killed by signal " + std::to_string(WTERMSIG(fStatus));
    return "exit status " + std::to_string(WEXITSTATUS(fStatus));
  }

 private:
  bool Ended() {
    if (fEnded || fPid <= 0) return true;
    fEnded = waitpid(fPid, &fStatus, WNOHANG) == fPid;
    return fEnded;
  }

  // A child of the root window that carries `pid` in _NET_WM_PID and is viewable; 0 if none.
  static Window ViewableWindowOf(pid_t pid) {
    GdkDisplay* gdkDisplay = gdk_display_get_default();
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // A window may go between the listing and the look at it.
    gdk_x11_display_error_trap_push(gdkDisplay);
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) != Success) {
          continue;
        }
        XWindowAttributes attributes{};
        if (data != nullptr && items == 1 &&
            *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
            XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        if (data != nullptr) XFree(data);
      }
      if (children != nullptr) XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
    return found;
  }

  pid_t fPid = -1;
  bool fEnded = false;
  int fStatus = 0;
};

class ProgramEdgeTest : public testing::TestWithParam<TEdgeCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fInput, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fOutput, O_CLOEXEC), 0);
    fErrors = open(fErrorsFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fErrors, 0);
  }
  void TearDown() override {
    for (int descriptor : {fInput[0], fInput[1], fOutput[0], fOutput[1], fErrors}) {
      if (descriptor >= 0) close(descriptor);
    }
  }

  TTemporaryFolder fTemporary{"corvane-edges"};
  const std::filesystem::path fFolder = fTemporary.Path();
  const std::filesystem::path fErrorsFile = fFolder / "errors.txt";
  const std::filesystem::path fLogFile = fFolder / "debug.log";
  int fInput[2] = {-1, -1};
  int fOutput[2] = {-1, -1};
  int fErrors = -1;
};

TEST_P(ProgramEdgeTest, TheWindowShowsAndEachMessageByteLandsOnceWhereItCanDoNoHarm) {
  const TEdgeCase& edge = GetParam();
  std::vector<std::string> options;
  if (edge.Room) {
    std::ofstream(fLogFile) << FULL;
    options.push_back("--debug-log=" + fLogFile.string());
  }
  // What each standard descriptor of the program is: /dev/null where it was closed, and what
  // the test gave it elsewhere.
  const std::string given[] = {LinkTarget("/proc/self/fd/" + std::to_string(fInput[0])),
                               LinkTarget("/proc/self/fd/" + std::to_string(fOutput[1])),
                               fErrorsFile.string()};
  {
    TProbeProgram program(edge, options, fInput[0], fOutput[1], fErrors);
    ASSERT_GT(program.Pid(), 0);
    close(std::exchange(fOutput[1], -1));
    const Window window = program.ShownWindow();
    ASSERT_NE(window, 0u) << "no window; the program: " << program.HowItEnded();
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
      EXPECT_EQ(LinkTarget("/proc/" + std::to_string(program.Pid()) + "/fd/" +
                           std::to_string(descriptor)),
                Closed(edge, descriptor) ? "/dev/null" : given[descriptor])
          << "descriptor " << descriptor;
    }
    program.Close(window);
    EXPECT_EQ(program.HowItEnded(), "exit status 0");
  }
  // The program is gone, and with it the last writer of its standard output.
  const std::string output = ReadUntilClosed(fOutput[0]);
  if (!Closed(edge, STDOUT_FILENO)) {
    EXPECT_EQ(output, edge.Output);
  }
  EXPECT_EQ(ReadWholeFile(fErrorsFile).find("Probe:"), std::string::npos)
      << "a message went to standard error";
  if (edge.Room) {
    EXPECT_EQ(ReadWholeFile(fLogFile), FULL + edge.Added);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ProgramEdgeTest,
    testing::Values(
        TEdgeCase{"StandardOutputClosed", {STDOUT_FILENO}, std::nullopt, "", ""},
        TEdgeCase{
            "AllThreeClosed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, std::nullopt, "", ""},
        TEdgeCase{"StandardInputClosed", {STDIN_FILENO}, std::nullopt, "", FIRST + SECOND},
        TEdgeCase{"LogFileAtTheSizeLimit", {}, 0, "", FIRST + SECOND},
        TEdgeCase{"LogFileFillsMidMessage",
                  {},
                  TORN,
                  FIRST.substr(0, TORN),
                  FIRST.substr(TORN) + SECOND}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
