// The kernel's entries of a line's folder and a chip's, on a bridge's simulated chip seen through
// its mount: the subsystem link leads back to the mount, wherever it is, the uevent file shows
// nothing and takes only an action from root, and there is no device link, as the simulated chip
// has no kernel device.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace {

TEST(Entries, SimulatedChipHasTheClassEntriesButNoDevice) {
  TTemporaryFolder dir;
  ExpectOutcomes(RunSteps(dir, {}, R"(
write export "17" -> 2 0
exists gpio17/device gpio17/subsystem gpio17/uevent -> no yes yes
exists gpiochip0/device gpiochip0/subsystem gpiochip0/uevent -> no yes yes
resolve gpio17/subsystem gpiochip0/subsystem gpio17/subsystem/gpio17/uevent -> . . gpio17/uevent
read gpio17/uevent -> "" "" 0
read gpiochip0/uevent -> "" "" 0
mode gpio17/uevent -> 0644 0:0
mode gpiochip0/uevent -> 0644 0:0
write gpio17/uevent "add" -> 3 0
write gpiochip0/uevent "unbind\n" -> 7 0
write gpio17/uevent "change 7d2b0e57-1d4c-4b43-9d17-8e2c56a1b6f1" -> -1 EINVAL 0
write gpio17/uevent "offline\n\n" -> -1 EINVAL 0
as 65534:65534 write gpio17/uevent "change" -> open -1 EACCES
as 65534:65534 read gpiochip0/uevent -> "" "" 0
write unexport "17" -> 2 0
exists gpio17/uevent gpio17/subsystem -> no no
resolve gpio17/subsystem -> ENOENT
)"));
  ExpectNothingLeft(dir);
}

// What only the mount's own calls show: the links' text and the listings' file types.
TEST(Entries, LinksReadAsWrittenAndAreListedAsLinks) {
  TTemporaryFolder dir;
  TPrivateMounts mounts;
  const std::string point = MountPointIn(dir);
  TProcess bridge({Paths().Board, "--simulated", "--exported", "17", point});
  ASSERT_TRUE(WaitUntilServed(point));
  char target[64] = {};
  EXPECT_EQ(readlink((point + "/gpio17/subsystem").c_str(), target, sizeof target - 1), 2);
  EXPECT_STREQ(target, "..");
  const auto types = [](const std::string& folder) {
    std::map<std::string, int> found;
    if (DIR* listing = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(listing)) found[entry->d_name] = entry->d_type;
      closedir(listing);
    }
    return found;
  };
  EXPECT_EQ(types(point + "/gpio17"), (std::map<std::string, int>{{".", DT_DIR},
                                                                  {"..", DT_DIR},
                                                                  {"active_low", DT_REG},
                                                                  {"direction", DT_REG},
                                                                  {"edge", DT_REG},
                                                                  {"subsystem", DT_LNK},
                                                                  {"uevent", DT_REG},
                                                                  {"value", DT_REG}}));
  EXPECT_EQ(types(point + "/gpiochip0"), (std::map<std::string, int>{{".", DT_DIR},
                                                                     {"..", DT_DIR},
                                                                     {"base", DT_REG},
                                                                     {"label", DT_REG},
                                                                     {"ngpio", DT_REG},
                                                                     {"subsystem", DT_LNK},
                                                                     {"uevent", DT_REG}}));
  kill(bridge.Pid(), SIGTERM);
  const TProcessResult stopped = bridge.Finish(10);
  EXPECT_EQ(stopped.Status, 0) << stopped.Err;
  EXPECT_EQ(MountsAt(point), 0);
}

}  // namespace
