// The mount point as a system-wide bridge finds it at start: what a killed bridge left there is
// cleared, and a bridge that serves there, running or stopped, is named and left serving. At the
// end a bridge takes away its own mount and nothing else.
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::vector<std::string> Bridge(const std::string& point) {
  return {Paths().Board, "--simulated", point};
}

// A copy of the FUSE device descriptor of process pid, which keeps its connection open.
int CopyFuseDevice(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    if (std::filesystem::read_symlink(entry.path()) != "/dev/fuse") continue;
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int copy =
        static_cast<int>(syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    close(process);
    return copy;
  }
  return -1;
}

TEST(MountPoint, StartsAgainOverWhatKilledBridgesLeft) {
  struct TCase {
    const char* What;
    int Stacked;  // mounts of the killed bridge at the mount point
    bool Held;    // its connection kept open, so that requests wait instead of failing
  };
  const TCase cases[] = {
      // What every access then meets with ENOTCONN; a start within a second of the kill stacked
      // its mount on it, which came back when that one stopped.
      {"a killed bridge's mount", 1, false},
      {"two stacked", 2, false},
      // As while a killed bridge cannot finish dying: no one answers, and no bridge serves.
      {"a connection that outlives its bridge", 1, true},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    TPrivateMounts mounts;
    const std::string point = MountPointIn(dir);
    int held = -1;
    {
      TProcess killed(Bridge(point));
      ASSERT_TRUE(WaitUntilServed(point));
      if (test.Held) {
        held = CopyFuseDevice(killed.Pid());
        ASSERT_GE(held, 0) << std::strerror(errno);
      }
      kill(killed.Pid(), SIGKILL);
      killed.Finish(10);
    }
    for (int i = 1; i < test.Stacked; ++i) {
      ASSERT_EQ(mount(point.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    ASSERT_EQ(MountsAt(point), test.Stacked);
    TProcess again(Bridge(point));
    EXPECT_TRUE(WaitUntilServed(point)) << test.What;
    EXPECT_EQ(MountsAt(point), 1) << test.What;
    kill(again.Pid(), SIGTERM);
    const TProcessResult result = again.Finish(10);
    EXPECT_EQ(result.Status, 0) << test.What << "\n" << result.Err;
    EXPECT_NE(result.Err.find("detached a corvane-bridge mount from " + point), std::string::npos)
        << test.What << "\n"
        << result.Err;
    EXPECT_EQ(MountsAt(point), 0) << test.What << ": a mount is left at " << point;
    if (held >= 0) close(held);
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

TEST(MountPoint, TakesAwayOnlyItsOwnMountAtTheEnd) {
  struct TCase {
    const char* What;
    bool DetachedBefore;  // someone detached the bridge's mount while it served
    bool MountedOver;     // a file system mounted over the bridge's at the same point
    int Status;
    const char* Says;  // in the bridge's messages; nothing when empty
    int Left;          // mounts at the point after the bridge has gone
  };
  const TCase cases[] = {
      {"a stop", false, false, 0, "", 0},
      {"a mount detached already", true, false, 0, "", 0},
      // Unmounting by path would take the other file system away in its place.
      {"a file system mounted over it", false, true, 1, "is mounted over it", 2},
  };
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    TPrivateMounts mounts;
    const std::string point = MountPointIn(dir);
    TProcess bridge(Bridge(point));
    ASSERT_TRUE(WaitUntilServed(point)) << test.What;
    if (test.DetachedBefore) {
      ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    }
    if (test.MountedOver) {
      ASSERT_EQ(mount("over", point.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    // A mount detached while nothing is open in it ends the connection, and with it the
    // bridge: a SIGTERM then could come after its signal handlers are gone.
    if (!test.DetachedBefore) kill(bridge.Pid(), SIGTERM);
    const TProcessResult result = bridge.Finish(10);
    EXPECT_EQ(result.Status, test.Status) << test.What << "\n" << result.Err;
    if (*test.Says != '\0') {
      EXPECT_NE(result.Err.find(test.Says), std::string::npos) << test.What << "\n" << result.Err;
    } else {
      EXPECT_EQ(result.Err, "") << test.What;
    }
    EXPECT_EQ(MountsAt(point), test.Left) << test.What;
    while (MountsAt(point) > 0 && umount2(point.c_str(), MNT_DETACH) == 0) {
    }
  }
}

}  // namespace
