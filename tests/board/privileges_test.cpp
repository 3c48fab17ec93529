// What the bridge holds while it serves: CAP_SYS_ADMIN alone, for its unmount, as a system-wide
// daemon; nothing as a run's board. And what a user is told when a run's namespace is refused.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "harness.h"
#include "privileges.h"

namespace {

constexpr char ONLY_SYS_ADMIN[] = "0000000000200000";
constexpr char NONE[] = "0000000000000000";

// The capability sets and no_new_privs of a process, from its status.
std::map<std::string, std::string> PrivilegesOf(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (name.rfind("Cap", 0) != 0 && name != "NoNewPrivs") continue;
    fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return fields;
}

using TPrivileges = std::map<std::string, std::string>;

TEST(Privileges, TheDaemonKeepsOnlyWhatItsUnmountNeeds) {
  TTemporaryFolder dir;
  TPrivateMounts mounts;
  const std::string point = MountPointIn(dir);
  TProcess bridge({Paths().Board, "--simulated", point});
  ASSERT_TRUE(WaitUntilServed(point));
  const TPrivileges held = PrivilegesOf(bridge.Pid());
  EXPECT_EQ(held, (TPrivileges{{"CapInh", NONE},
                               {"CapPrm", ONLY_SYS_ADMIN},
                               {"CapEff", ONLY_SYS_ADMIN},
                               {"CapBnd", ONLY_SYS_ADMIN},
                               {"CapAmb", NONE},
                               {"NoNewPrivs", "1"}}));
  RecordProperty("CapEff", held.count("CapEff") != 0 ? held.at("CapEff") : "");
  // With that alone it drives the chip and unmounts at its stop.
  std::ofstream(point + "/export") << "17";
  EXPECT_EQ(ReadWholeFile(point + "/gpio17/value"), "0\n");
  kill(bridge.Pid(), SIGTERM);
  const TProcessResult result = bridge.Finish(10);
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(MountsAt(point), 0);
}

TEST(Privileges, ARunsBoardKeepsNothing) {
  TTemporaryFolder dir;
  const std::string started = File(dir, "started");
  TProcess run(BoardCommand(dir, {}, {"sh", "-c", "touch " + started + "; exec sleep 30"}));
  for (int i = 0; i < 1000 && access(started.c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access(started.c_str(), F_OK), 0) << "the command did not start";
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
  EXPECT_EQ(PrivilegesOf(board), (TPrivileges{{"CapInh", NONE},
                                              {"CapPrm", NONE},
                                              {"CapEff", NONE},
                                              {"CapBnd", NONE},
                                              {"CapAmb", NONE},
                                              {"NoNewPrivs", "1"}}));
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
