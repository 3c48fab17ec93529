// The diagnostic log: which target the command line and environment choose, and what lands there.
#include "components/debuglog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "components/application.h"
#include "support/windows.h"

namespace {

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
    unsetenv("Corvane_debuglog");
  }
  std::vector<const char*> argv = {"Corvane"};
  argv.insert(argv.end(), target.Arguments.begin(), target.Arguments.end());
  EXPECT_EQ(DebugLogFile(static_cast<int>(argv.size()), argv.data(), "Corvane"), target.File);
  unsetenv("Corvane_debuglog");
}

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

class DebugLogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fFolder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  std::string Content(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return {std::istreambuf_iterator<char>(stream), {}};
  }
  std::filesystem::path fFolder;
};

TEST_F(DebugLogFileTest, CreatesAFileOthersCannotWriteAndAppendsToIt) {
  const auto file = fFolder / "debug.log";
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
  TDebugLog again;
  again.SetFile(file.string());
  again.Write("two");
  EXPECT_EQ(Content(file), "one\ntwo\n");
}

TEST_F(DebugLogFileTest, FallsBackToStandardOutputWhenTheFileCannotBeOpened) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int savedOut = dup(STDOUT_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  {
    TDebugLog log;
    log.SetFile((fFolder / "missing" / "debug.log").string());
    log.Write("to standard output");
  }
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  close(pipeFds[1]);
  char text[64] = {};
  ASSERT_GT(read(pipeFds[0], text, sizeof text - 1), 0);
  close(pipeFds[0]);
  EXPECT_STREQ(text, "to standard output\n");
}

TEST_F(DebugLogFileTest, AnEscapedExceptionIsReportedWithABackTrace) {
  const auto file = fFolder / "debug.log";
  DebugLog().SetFile(file.string());
  TApplication application;
  AnswerNextDialog(GTK_RESPONSE_OK);
  application.HandleException(std::make_exception_ptr(std::runtime_error("Probe failure")));
  DebugLog().SetFile(std::nullopt);
  const std::string report = Content(file);
  EXPECT_EQ(report.rfind("TApplication.HandleException Probe failure\n  Stack trace:\n  ", 0), 0u)
      << report;
}

}  // namespace
