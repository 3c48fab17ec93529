// What the bridge holds while it serves: CAP_SYS_ADMIN alone, for its unmount, as a system-wide
// daemon; nothing as a run's board. And what a user is told when a run's namespace is refused.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "privileges.h"

namespace {

constexpr char ONLY_SYS_ADMIN[] = "0000000000200000";
constexpr char NONE[] = "0000000000000000";

using TPrivileges = std::map<std::string, std::string>;

// The capability sets and no_new_privs of a process or thread, from its status file.
TPrivileges PrivilegesIn(const std::string& statusFile) {
  TPrivileges fields;
  std::ifstream status(statusFile);
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (name.rfind("Cap", 0) != 0 && name != "NoNewPrivs") continue;
    fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return fields;
}

TPrivileges PrivilegesOf(pid_t pid) {
  return PrivilegesIn("/proc/" + std::to_string(pid) + "/status");
}

// Each thread holds capabilities of its own: every one of the process's must have given them up.
void ExpectEveryThreadHolds(pid_t pid, const TPrivileges& expected, const std::string& which) {
  int threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++threads;
    EXPECT_EQ(PrivilegesIn(task.path() / "status"), expected)
        << which << ", thread " << task.path().filename();
  }
  EXPECT_GE(threads, 1);
}

TEST(Privileges, TheDaemonKeepsOnlyWhatItsUnmountNeeds) {
  // Without a thread of its own, and with the udev delay's, started before the mount.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{},
        std::vector<std::string>{"--udev-delay", "100", "--gpio-group", "0"}}) {
    TTemporaryFolder dir;
    TPrivateMounts mounts;
    const std::string point = MountPointIn(dir);
    std::vector<std::string> command{Paths().Board, "--simulated", point};
    command.insert(command.end(), options.begin(), options.end());
    TProcess bridge(command);
    ASSERT_TRUE(WaitUntilServed(point));
    ExpectEveryThreadHolds(bridge.Pid(),
                           {{"CapInh", NONE},
                            {"CapPrm", ONLY_SYS_ADMIN},
                            {"CapEff", ONLY_SYS_ADMIN},
                            {"CapBnd", ONLY_SYS_ADMIN},
                            {"CapAmb", NONE},
                            {"NoNewPrivs", "1"}},
                           options.empty() ? "one thread" : "with the udev delay's thread");
    if (options.empty()) RecordProperty("CapEff", PrivilegesOf(bridge.Pid())["CapEff"]);
    // With that alone it drives the chip and unmounts at its stop.
    std::ofstream(point + "/export") << "17";
    EXPECT_EQ(ReadWholeFile(point + "/gpio17/value"), "0\n");
    kill(bridge.Pid(), SIGTERM);
    const TProcessResult result = bridge.Finish(10);
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_EQ(result.Err, "");
    EXPECT_EQ(MountsAt(point), 0);
  }
}

TEST(Privileges, ARunsBoardKeepsNothing) {
  TTemporaryFolder dir;
  const std::string started = File(dir, "started");
  TProcess run(BoardCommand(dir, {}, {"sh", "-c", "touch " + started + "; exec sleep 30"}));
  for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; ++i) usleep(10000);
  if (access(started.c_str(), F_OK) != 0) {
    kill(run.Pid(), SIGTERM);
    FAIL() << "the command did not start:\n" << run.Finish(10).Err;
  }
  // The board is the one of the run's processes that holds the FUSE device.
  pid_t board = -1;
  for (const pid_t pid : BoardProcessesFor(dir)) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") board = pid;
    }
  }
  ASSERT_GT(board, 0) << "no process of the run holds /dev/fuse";
  ExpectEveryThreadHolds(board,
                         {{"CapInh", NONE},
                          {"CapPrm", NONE},
                          {"CapEff", NONE},
                          {"CapBnd", NONE},
                          {"CapAmb", NONE},
                          {"NoNewPrivs", "1"}},
                         "a run's board");
  kill(run.Pid(), SIGTERM);
  const TProcessResult result = run.Finish(10);
  EXPECT_EQ(result.Status, 128 + SIGTERM) << result.Err;
  EXPECT_EQ(result.Err, "") << "nothing to say about its stop";
  ExpectNothingLeft(dir);
}

TEST(Privileges, ARefusedUserNamespaceNamesTheLimitInForce) {
  struct TCase {
    TUserNamespaceLimits Limits;
    const char* Names;
    const char* NotNames;
  };
  const TCase cases[] = {
      // A kernel without the distributions' patch: only the count limits.
      {{std::nullopt, 0}, "user.max_user_namespaces is 0", "unprivileged_userns_clone"},
      {{std::nullopt, 15000}, "user.max_user_namespaces is 15000", "unprivileged_userns_clone"},
      {{1, 0}, "user.max_user_namespaces is 0", "unprivileged_userns_clone"},
      {{0, 15000}, "sysctl kernel.unprivileged_userns_clone=1", "max_user_namespaces"},
  };
  for (const TCase& test : cases) {
    const std::string advice = UserNamespaceAdvice(test.Limits);
    EXPECT_NE(advice.find(test.Names), std::string::npos) << advice;
    EXPECT_EQ(advice.find(test.NotNames), std::string::npos) << advice;
  }
}

}  // namespace
