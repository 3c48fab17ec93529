// The diagnostic log: which target the command line and environment choose, and what lands there.
#include "components/debuglog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "components/application.h"
#include "components/program.h"
#include "support/files.h"
#include "support/windows.h"

namespace {

// Checks where the diagnostic log sends its messages: to the file chosen by option or environment
// variable, or to standard output when there is none or it cannot take the message. The first
// cases ask DebugLogFile for its choice alone. Most later tests go through WriteOneMessage, which
// captures standard output around a fresh log, so that what reached the target can be compared
// with what fell back. Several tests change state of the whole process, such as descriptors, the
// umask or a size limit, and put it back for the tests that follow.
struct TTargetCase {
  const char* Name;
  std::vector<const char*> Arguments;
  const char* Variable;  // Corvane_debuglog, or null for unset
  std::optional<std::string> File;
};

class DebugLogTargetTest : public testing::TestWithParam<TTargetCase> {};

TEST_P(DebugLogTargetTest, ChoosesTheFile) {
  const TTargetCase& target = GetParam();
  if (target.Variable != nullptr) {
    setenv("Corvane_debuglog", target.Variable, 1);
  } else {
    // A variable inherited from the caller's environment would otherwise decide the cases that
    // expect none.
    unsetenv("Corvane_debuglog");
  }
  std::vector<const char*> argv = {"Corvane"};
  argv.insert(argv.end(), target.Arguments.begin(), target.Arguments.end());
  EXPECT_EQ(DebugLogFile(static_cast<int>(argv.size()), argv.data(), "Corvane"), target.File);
  unsetenv("Corvane_debuglog");
}

// LastOptionWins sets the variable too, so it shows both that the later option beats the earlier
// one and that an option beats the variable. In the last case "--debug-log" has no "=", so neither
// it nor the word after it names a file.
INSTANTIATE_TEST_SUITE_P(
    Targets, DebugLogTargetTest,
    testing::Values(TTargetCase{"StandardOutput", {}, nullptr, std::nullopt},
                    TTargetCase{"Option", {"--debug-log=/tmp/a.log"}, nullptr, "/tmp/a.log"},
                    TTargetCase{"LastOptionWins",
                                {"--debug-log=/tmp/a.log", "--sync", "--debug-log=/tmp/b.log"},
                                "/tmp/c.log",
                                "/tmp/b.log"},
                    TTargetCase{"Variable", {"--sync"}, "/tmp/c.log", "/tmp/c.log"},
                    TTargetCase{
                        "OtherOptionsIgnored", {"--debug-log", "x"}, nullptr, std::nullopt}),
    [](const auto& info) { return info.param.Name; });

// Standard output, redirected into a pipe while the object lives.
class TCapturedOutput {
 public:
  // From here on descriptor 1 and fPipe[1] are both write ends of the pipe. Nothing reads it until
  // Text, so what is written meanwhile has to fit in the pipe's buffer.
  TCapturedOutput() {
    EXPECT_EQ(pipe2(fPipe, O_CLOEXEC), 0);
    fSaved = dup(STDOUT_FILENO);
    dup2(fPipe[1], STDOUT_FILENO);
  }
  ~TCapturedOutput() {
    Restore();
    close(fPipe[0]);
  }
  // What was written since, once standard output is restored.
  std::string Text() {
    Restore();
    return ReadUntilClosed(fPipe[0]);
  }

 private:
  // Closes both write ends, descriptor 1 by dup2 and fPipe[1] directly, so that reading the pipe
  // comes to an end. The -1 left in fSaved makes a second call do nothing, as when the destructor
  // follows Text.
  void Restore() {
    if (fSaved < 0) return;
    dup2(fSaved, STDOUT_FILENO);
    close(fSaved);
    close(fPipe[1]);
    fSaved = -1;
  }
  int fPipe[2] = {-1, -1};
  int fSaved = -1;
};

// Writes one message to the log at `file` and returns what reached standard output.
std::string WriteOneMessage(const std::filesystem::path& file, const std::string& text) {
  TCapturedOutput output;
  TDebugLog log;
  log.SetFile(file.string());
  log.Write(text);
  // The log still exists while the text is read, so the message has to be out by the time Write
  // returns.
  return output.Text();
}

class DebugLogFileTest : public testing::Test {
 protected:
  TTemporaryFolder fTemporary{"corvane-log"};
  // Initialised from fTemporary, so it must stay declared after it.
  const std::filesystem::path fFolder = fTemporary.Path();
};

TEST_F(DebugLogFileTest, CreatesAFileOthersCannotWriteAndAppendsToIt) {
  const auto file = fFolder / "debug.log";
  // With a umask of 022 a file created as 0666 would also end up 0644; with 0 the mode is just
  // what the log asked for.
  const mode_t previous = umask(0);
  {
    TDebugLog log;
    log.SetFile(file.string());
    EXPECT_FALSE(std::filesystem::exists(file)) << "created before anything was written";
    log.Write("one");
  }
  umask(previous);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // A second log on the same file shows that opening it appends and does not truncate.
  TDebugLog again;
  again.SetFile(file.string());
  again.Write("two");
  EXPECT_EQ(ReadWholeFile(file), "one\ntwo\n");
}

TEST_F(DebugLogFileTest, FallsBackToStandardOutputWhenTheFileCannotBeOpened) {
  EXPECT_EQ(WriteOneMessage(fFolder / "missing" / "debug.log", "to standard output"),
            "to standard output\n");
}

// Opens the FIFO's reading end if a writer is still blocked in its open after a while, so that a
// log which waits for a reader ends the test instead of hanging it.
class TFifoRescue {
 public:
  explicit TFifoRescue(std::filesystem::path fifo)
      : fThread([this, fifo] {
          std::unique_lock lock(fMutex);
          // The predicate is tested before waiting as well, so a Finish that comes before this
          // thread gets here is not missed.
          if (fDone.wait_for(lock, std::chrono::seconds(10), [this] { return fFinished; })) return;
          fRescued = true;
          // Opening the reading end without blocking returns at once and lets a writer stuck in
          // its own open go on.
          fReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }) {}
  // True when the writer had to be let go.
  bool Finish() {
    {
      std::lock_guard lock(fMutex);
      fFinished = true;
    }
    fDone.notify_one();
    // After the join the thread no longer writes fReader and fRescued, so they can be read without
    // the lock.
    fThread.join();
    if (fReader >= 0) close(fReader);
    return fRescued;
  }

 private:
  std::mutex fMutex;
  std::condition_variable fDone;
  bool fFinished = false;
  bool fRescued = false;
  int fReader = -1;
  // Declared last, so the mutex, the condition and the flags exist before the thread uses them.
  // Finish must run before the object is destroyed, as destroying a joinable std::thread
  // terminates the program.
  std::thread fThread;
};

TEST_F(DebugLogFileTest, AFifoWithNoReaderNeitherBlocksNorTakesTheMessage) {
  const auto fifo = fFolder / "debug.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TFifoRescue rescue(fifo);
  const std::string output = WriteOneMessage(fifo, "not blocked");
  EXPECT_FALSE(rescue.Finish()) << "the open waited for a reader of the FIFO";
  EXPECT_EQ(output, "not blocked\n");
}

TEST_F(DebugLogFileTest, AFileThatIsNeitherRegularNorATerminalGetsNoMessage) {
  const auto fifo = fFolder / "read.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With a reader present even a non-blocking open for writing succeeds, so here the log must turn
  // the FIFO down for its kind, not because the open failed.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(WriteOneMessage(fifo, "beside the fifo"), "beside the fifo\n");
  char byte;
  // Read gives 0 when no writer has the FIFO open and -1 when one does but wrote nothing; both
  // mean that no message came.
  EXPECT_LE(read(reader, &byte, 1), 0) << "the message went into the FIFO";
  close(reader);
  EXPECT_EQ(WriteOneMessage("/dev/null", "beside /dev/null"), "beside /dev/null\n");
}

TEST_F(DebugLogFileTest, ATerminalGetsTheMessage) {
  // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. grantpt and
  // unlockpt must come before its other side can be opened.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  EXPECT_EQ(WriteOneMessage(terminal, "on the terminal"), "");
  char text[64] = {};
  ASSERT_GT(read(master, text, sizeof text - 1), 0);
  close(master);
  // Only the start is compared, because a terminal by default turns the final line break into
  // "\r\n".
  EXPECT_EQ(std::string(text).rfind("on the terminal", 0), 0u) << text;
}

// A file-size limit that leaves the file `Room` bytes beyond "full", what it held: past the
// limit every write fails (EFBIG), as on a full disk, and a write across it is cut short there.
// The limit holds for the first message, and for the second too unless it is `Lifted` before.
struct TLimitCase {
  const char* Name;
  std::size_t Room;
  bool Lifted;
  std::string File;    // the file's text after both messages
  std::string Output;  // what standard output got
};

void PrintTo(const TLimitCase& limit, std::ostream* stream) {
  *stream << limit.Name;
}

class DebugLogLimitTest : public DebugLogFileTest,
                          public testing::WithParamInterface<TLimitCase> {};

TEST_P(DebugLogLimitTest, EachByteOfAMessageLandsInOnePlace) {
  const TLimitCase& limit = GetParam();
  // The process as the program's start leaves it, with SIGXFSZ ignored.
  PrepareProcess();
  const auto file = fFolder / "debug.log";
  { std::ofstream(file) << "full"; }
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit lowered = previous;
  lowered.rlim_cur = 4 + limit.Room;
  std::string output;
  {
    TCapturedOutput captured;
    TDebugLog log;
    log.SetFile(file.string());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    log.Write("the first");
    if (limit.Lifted) setrlimit(RLIMIT_FSIZE, &previous);
    log.Write("the second");
    setrlimit(RLIMIT_FSIZE, &previous);
    output = captured.Text();
  }
  EXPECT_EQ(output, limit.Output);
  EXPECT_EQ(ReadWholeFile(file), limit.File);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DebugLogLimitTest,
    testing::Values(
        TLimitCase{"Refused", 0, false, "full", "the first\nthe second\n"},
        TLimitCase{"RefusedThenTaken", 0, true, "fullthe second\n", "the first\n"},
        // The rest of a message the file took in part goes to standard output, and the file's
        // piece ends its line once the file takes a line break: the next message's own line.
        TLimitCase{"TornInTheMiddle", 4, false, "fullthe ", "first\nthe second\n"},
        TLimitCase{"TornThenLifted", 4, true, "fullthe \nthe second\n", "first\n"},
        TLimitCase{"TornBeforeTheLineBreak", 9, true, "fullthe first\nthe second\n", "\n"}),
    [](const auto& info) { return info.param.Name; });

// Symbolic links on the way to the log are followed only where the running user or root owns
// them, so that a link someone else planted in a folder they may write cannot pick the file.
struct TLinkCase {
  const char* Name;
  // Makes the links below the folder and returns the log's path.
  std::function<std::filesystem::path(const std::filesystem::path&)> Plant;
  bool Followed;
};

// GoogleTest prints a parameter through this overload; without it the bytes of the struct would be
// shown.
void PrintTo(const TLinkCase& link, std::ostream* stream) {
  *stream << link.Name;
}

constexpr uid_t OTHER_USER = 65534;

void PlantLink(const std::filesystem::path& target, const std::filesystem::path& link,
               bool otherUsers) {
  std::filesystem::create_symlink(target, link);
  if (otherUsers) {
    // lchown changes the owner of the link itself, where chown would follow it to the target.
    EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
  }
}

class DebugLogLinkTest : public DebugLogFileTest, public testing::WithParamInterface<TLinkCase> {};

TEST_P(DebugLogLinkTest, FollowsOnlyLinksOfTheUserOrRoot) {
  const TLinkCase& link = GetParam();
  // Every refused case plants a link of another user.
  if (!link.Followed && geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  // Only the folder is made, so links to debug.log dangle until the log creates the file through
  // them.
  std::filesystem::create_directory(fFolder / "real");
  const auto path = link.Plant(fFolder);
  const std::string output = WriteOneMessage(path, "the message");
  // A refused link leaves debug.log unmade, so this counts on ReadWholeFile giving an empty text
  // for a missing file.
  const std::string landed = ReadWholeFile(fFolder / "real" / "debug.log");
  if (link.Followed) {
    EXPECT_EQ(landed, "the message\n");
    EXPECT_EQ(output, "");
  } else {
    EXPECT_EQ(landed, "") << "followed a link another user owns";
    EXPECT_EQ(output, "the message\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, DebugLogLinkTest,
    testing::Values(TLinkCase{"OwnLinkToTheFile",
                              [](const auto& folder) {
                                PlantLink(folder / "real" / "debug.log", folder / "link", false);
                                return folder / "link";
                              },
                              true},
                    TLinkCase{"OwnRelativeLinksInAChain",
                              [](const auto& folder) {
                                // A relative target is resolved from the folder that holds the
                                // link: "first" leads to "second", and that to real/debug.log.
                                PlantLink("real/debug.log", folder / "second", false);
                                PlantLink("second", folder / "first", false);
                                return folder / "first";
                              },
                              true},
                    TLinkCase{"OwnLinkToTheFolder",
                              [](const auto& folder) {
                                // Here the link is a folder in the middle of the path, not its
                                // last part.
                                PlantLink("real", folder / "folder", false);
                                return folder / "folder" / "debug.log";
                              },
                              true},
                    TLinkCase{"OtherUsersLinkToTheFile",
                              [](const auto& folder) {
                                PlantLink(folder / "real" / "debug.log", folder / "link", true);
                                return folder / "link";
                              },
                              false},
                    TLinkCase{"OtherUsersLinkToTheFolder",
                              [](const auto& folder) {
                                PlantLink(folder / "real", folder / "folder", true);
                                return folder / "folder" / "debug.log";
                              },
                              false},
                    TLinkCase{"OtherUsersLinkBehindOwnLink",
                              [](const auto& folder) {
                                PlantLink(folder / "real" / "debug.log", folder / "planted", true);
                                // The path starts with a link of the running user and only then
                                // meets the other user's, so checking the first link alone would
                                // not be enough.
                                PlantLink("planted", folder / "own", false);
                                return folder / "own";
                              },
                              false}),
    [](const auto& info) { return info.param.Name; });

TEST_F(DebugLogFileTest, DevStderrReachesStandardError) {
  const auto file = fFolder / "stderr.txt";
  const int saved = dup(STDERR_FILENO);
  const int redirected = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(redirected, 0);
  dup2(redirected, STDERR_FILENO);
  // Descriptor 2 now refers to the same open file, so this one is no longer needed.
  close(redirected);
  const std::string output = WriteOneMessage("/dev/stderr", "on standard error");
  // Put back before the checks, so that whatever they report goes to the real standard error.
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadWholeFile(file), "on standard error\n");
}

TEST_F(DebugLogFileTest, AnEscapedExceptionIsReportedWithABackTrace) {
  const auto file = fFolder / "debug.log";
  // Sets the shared log, to which HandleException reports. It is set back to no file below, so
  // that later messages do not go to this test's temporary folder.
  DebugLog().SetFile(file.string());
  TApplication application;
  // Must come before HandleException, which shows the dialog and waits for its answer.
  AnswerNextDialog(GTK_RESPONSE_OK);
  application.HandleException(std::make_exception_ptr(std::runtime_error("Probe failure")));
  DebugLog().SetFile(std::nullopt);
  const std::string report = ReadWholeFile(file);
  // Only the beginning is compared, as the frames of the trace differ from build to build.
  EXPECT_EQ(report.rfind("TApplication.HandleException Probe failure\n  Stack trace:\n  ", 0), 0u)
      << report;
}

}  // namespace
