// corvane-bridge --check on the mounted simulated board, as root and as a user who is not root:
// what it answers for each state of the board, and that it writes to none of the board's files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr char USER_ID[] = "65534";  // nobody, who is in no group of the board's
constexpr char GROUP_ID[] = "4242";

struct TCheckRun {
  int Status = -1;
  std::string Out;
  std::vector<TTraceLine> Trace;
};

// Runs the check on the simulated board with options; prefix runs before the check, inside the
// board's namespace. The check takes the simulated chip for the header's.
TCheckRun RunCheck(const TTemporaryFolder& dir, const std::vector<std::string>& options,
                   const std::vector<std::string>& prefix = {}) {
  const std::string trace = File(dir, "trace");
  std::vector<std::string> command{Paths().Board, "--simulated", "--trace", trace};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(),
                 {"--run", "--", "env", "-u", "WAYLAND_DISPLAY", "-u", "SUDO_USER", "DISPLAY=:9"});
  command.insert(command.end(), prefix.begin(), prefix.end());
  command.insert(command.end(), {Paths().Board, "--check", "--chip", "gpio-board"});
  const TProcessResult result = RunProcess(command);
  EXPECT_EQ(result.Err, "");
  return {result.Status, result.Out, ReadTrace(trace)};
}

// The group database of the namespace, with the board's group; members join it in the database.
std::vector<std::string> WithGroup(const TTemporaryFolder& dir, const std::string& members) {
  const std::string groupFile = File(dir, "group");
  std::ifstream system("/etc/group");
  std::ofstream(groupFile) << system.rdbuf() << "corvane-board:x:" << GROUP_ID << ":" << members
                           << "\n";
  return {"sh", "-c", "mount --bind \"$0\" /etc/group && exec \"$@\"", groupFile};
}

std::vector<std::string> AsUser(std::vector<std::string> prefix, const std::string& groups) {
  prefix.insert(prefix.end(),
                {"setpriv", std::string("--reuid=") + USER_ID, std::string("--regid=") + USER_ID});
  prefix.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  prefix.push_back("--");
  return prefix;
}

void ExpectSays(const TCheckRun& run, int status, const std::string& text) {
  EXPECT_EQ(run.Status, status) << run.Out;
  EXPECT_NE(run.Out.find(text), std::string::npos) << run.Out;
  // Reading only: no open for writing, and nothing but reads of the board's files.
  for (const TTraceLine& line : run.Trace) {
    EXPECT_TRUE(line.Op == "open" || line.Op == "read" || line.Op == "readdir" ||
                line.Op == "flush" || line.Op == "release" || line.Op == "lookup")
        << line.Op << " " << line.Path;
    EXPECT_EQ(line.Flags.find("WR"), std::string::npos) << line.Op << " " << line.Path;
  }
}

TEST(CheckRun, AnswersForTheBoardsLine) {
  const struct {
    std::vector<std::string> Options;
    int Status;
    std::string Says;
  } cases[] = {
      {{},
       0,
       "Ready. A write of 17 to /sys/class/gpio/export drives line 17 of gpio-board.\n"
       "Note: Whether another program holds the line cannot be seen: gpio-board has no "
       "character device here. If Corvane's export logs -1, 0, one does.\n"
       "Note: You run as root, who may write export; no other user may (0200 root:root).\n"
       "Found:\n"
       "  chips: no GPIO character device (/dev/gpiochipN)\n"
       "  /sys/class/gpio: the bridge (a FUSE mount of corvane-bridge)\n"
       "    gpiochip0: gpio-board, base 0, 32 lines\n"
       "    gpio17: not exported\n"
       "    export: 0200 root:root\n"},
      {{"--exported", "17=high"}, 1, "Not ready. Line 17 is exported already"},
      // The simulated chip has no character device to show its other users.
      {{"--held", "17"}, 0, "Note: Whether another program holds the line cannot be seen"},
      {{"--base", "512"},
       1,
       "Not ready. The bridge numbers the header's chip gpio-board from 512, so line 17 is not "
       "the header's GPIO 17.\n"},
      {{"--lines", "16"}, 1, "there is no line 17"},
  };
  for (const auto& row : cases) {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, row.Options), row.Status, row.Says);
  }
}

TEST(CheckRun, AnswersForWhoRunsIt) {
  const std::vector<std::string> group{"--gpio-group", GROUP_ID};
  {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, {}, AsUser({}, "")), 1,
               "Not ready. Only root may write /sys/class/gpio/export (0200 root:root).\n"
               "To do: Let the gpio group write the files: give the bridge --gpio-group gpio");
  }
  {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, group, AsUser(WithGroup(dir, ""), "")), 1,
               "Not ready. You (nobody) may not write /sys/class/gpio/export (0220 "
               "root:corvane-board): only root and the group corvane-board may.\n"
               "To do: Join the group, then log out and in again:\n"
               "  sudo adduser \"$USER\" corvane-board\n");
  }
  {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, group, AsUser(WithGroup(dir, "nobody"), "")), 1,
               "Not ready. You (nobody) are in the group corvane-board that may write export "
               "(0220 root:corvane-board), but this login does not have the group yet.\n"
               "To do: Log out and in again.\n");
  }
  {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, group, AsUser(WithGroup(dir, "nobody"), GROUP_ID)), 0,
               "Ready. A write of 17 to /sys/class/gpio/export drives line 17 of gpio-board.\n"
               "Note: Whether");
  }
  {
    TTemporaryFolder dir;
    ExpectSays(RunCheck(dir, group, WithGroup(dir, "")), 0,
               "Note: You run as root, who may write export; another user may only as a member "
               "of the group corvane-board.\n");
  }
}

TEST(CheckRun, AnswersWithoutSysClassGpioOrADesktop) {
  // /sys/class empty in a mount namespace of its own.
  const TProcessResult bare =
      RunProcess({"unshare", "--mount", "sh", "-c",
                  "mount -t tmpfs none /sys/class && exec \"$0\" --check", Paths().Board});
  EXPECT_EQ(bare.Status, 1) << bare.Out << bare.Err;
  EXPECT_NE(bare.Out.find("  /sys/class/gpio: there is none\n"), std::string::npos) << bare.Out;

  TTemporaryFolder dir;
  const TProcessResult noDesktop =
      RunProcess({Paths().Board, "--simulated", "--run", "--", "env", "-u", "DISPLAY", "-u",
                  "WAYLAND_DISPLAY", Paths().Board, "--check", "--chip", "gpio-board"});
  EXPECT_EQ(noDesktop.Status, 1) << noDesktop.Out;
  EXPECT_NE(noDesktop.Out.find("Not ready. The board is ready, but there is no desktop here"),
            std::string::npos)
      << noDesktop.Out;
}

}  // namespace
