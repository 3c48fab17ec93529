// The mount point as a system-wide bridge finds it at start: what a killed bridge left there is
// cleared, and a bridge that serves there, running or stopped, is named and left serving.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

std::vector<std::string> Bridge(const std::string& point) {
  return {Paths().Board, "--simulated", point};
}

TEST(MountPoint, StartsAgainOverWhatKilledBridgesLeft) {
  // One killed bridge's mount, and two stacked, as a start within a second of the kill stacked
  // its mount on the dead one, which came back when it stopped.
  for (const int stacked : {1, 2}) {
    TTemporaryFolder dir;
    TPrivateMounts mounts;
    const std::string point = MountPointIn(dir);
    {
      TProcess killed(Bridge(point));
      ASSERT_TRUE(WaitUntilServed(point));
      kill(killed.Pid(), SIGKILL);
      killed.Finish(10);
    }
    for (int i = 1; i < stacked; ++i) {
      ASSERT_EQ(mount(point.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    ASSERT_EQ(MountsAt(point), stacked);
    TProcess again(Bridge(point));
    EXPECT_TRUE(WaitUntilServed(point)) << stacked << " stacked";
    EXPECT_EQ(MountsAt(point), 1) << stacked << " stacked";
    kill(again.Pid(), SIGTERM);
    const TProcessResult result = again.Finish(10);
    EXPECT_EQ(result.Status, 0) << result.Err;
    EXPECT_NE(result.Err.find("detached a corvane-bridge mount from " + point), std::string::npos)
        << result.Err;
    EXPECT_EQ(MountsAt(point), 0) << stacked << " stacked: a mount is left at " << point;
  }
}

TEST(MountPoint, RefusesToStackOnABridgeThatServesThere) {
  struct TCase {
    bool Stop;         // the first bridge under SIGSTOP while the second starts
    const char* Says;  // in the second's message, with the first's process
  };
  const TCase cases[] = {
      {false, "is served already by another corvane-bridge (fuse.gpio, process "},
      {true, "which is stopped"},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    TPrivateMounts mounts;
    const std::string point = MountPointIn(dir);
    TProcess first(Bridge(point));
    ASSERT_TRUE(WaitUntilServed(point));
    if (test.Stop) kill(first.Pid(), SIGSTOP);
    const TProcessResult second = RunProcess(Bridge(point), 15);
    if (test.Stop) kill(first.Pid(), SIGCONT);
    EXPECT_EQ(second.Status, 1) << second.Err;
    EXPECT_NE(second.Err.find(test.Says), std::string::npos) << second.Err;
    EXPECT_NE(second.Err.find("process " + std::to_string(first.Pid())), std::string::npos)
        << second.Err;
    EXPECT_EQ(MountsAt(point), 1) << "the second bridge stacked its mount";
    EXPECT_TRUE(WaitUntilServed(point)) << "the first bridge serves on";
    kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Finish(10).Status, 0);
    EXPECT_EQ(MountsAt(point), 0);
  }
}

}  // namespace
