// The edges of a system-wide bridge's simulated chip, seen through the mount as a program waiting
// on a button sees them: a poll waits in the kernel while the bridge answers other requests, and
// is woken by the edge alone; the edges' thread ends with the bridge.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "harness.h"
#include "support/sysfs_steps.h"

namespace {

// One write of text to the file at path, as echo makes it; the count written, or -1.
long WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long written = write(fd, text.data(), text.size());
  close(fd);
  return written;
}

std::string ReadAtStart(int fd) {
  char buffer[16];
  const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
  return got < 0 ? "error" : std::string(buffer, static_cast<std::size_t>(got));
}

TEST(Edges, APollWaitsWhileRequestsAreAnsweredAndWakesAtTheEdge) {
  TTemporaryFolder dir;
  TPrivateMounts mounts;
  const std::string point = MountPointIn(dir);
  const std::string masks = (dir.Path() / "masks").string();
  ASSERT_EQ(mkdir(masks.c_str(), 0700), 0);
  TProcess bridge({Paths().Board, "--simulated", "--masks", masks, point});
  // Its drive returns once the bridge has applied it.
  TSystemSysfs files(point);
  files.DriveThrough(masks + "/drive");
  ASSERT_TRUE(WaitUntilServed(point));
  ASSERT_EQ(WriteFile(point + "/export", "17"), 2);
  ASSERT_EQ(WriteFile(point + "/gpio17/edge", "falling"), 7);
  const int value = open((point + "/gpio17/value").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(value, 0);
  ASSERT_EQ(ReadAtStart(value), "0\n");

  std::atomic<bool> driven{false};
  bool drivenAtWake = false;
  short events = 0;
  std::thread waiter([&] {
    pollfd watched{value, POLLPRI | POLLERR, 0};
    // The bound only keeps a broken bridge from hanging the test.
    if (poll(&watched, 1, 30000) == 1) events = watched.revents;
    drivenAtWake = driven;
  });
  // The bridge answers while the poll waits, and neither a rising edge, which the line does not
  // watch, nor these requests wake it. (No assertion may return before the waiter is joined.)
  EXPECT_EQ(files.Drive(17, 1), 0);
  for (int i = 0; i < 100; ++i) {
    const bool answered = WriteFile(point + "/export", "18") == 2 &&
                          WriteFile(point + "/gpio18/direction", "out") == 3 &&
                          WriteFile(point + "/unexport", "18") == 2;
    if (!answered) {
      ADD_FAILURE() << "cycle " << i << " of line 18 failed while the poll waited";
      break;
    }
  }
  EXPECT_EQ(ReadWholeFile(masks + "/levels"), "0x00020000\n");
  driven = true;
  EXPECT_EQ(files.Drive(17, 0), 0);
  waiter.join();
  EXPECT_EQ(events, POLLPRI | POLLERR);
  EXPECT_TRUE(drivenAtWake) << "the poll woke before the edge";
  EXPECT_EQ(ReadAtStart(value), "0\n");
  close(value);

  kill(bridge.Pid(), SIGTERM);
  const TProcessResult stopped = bridge.Finish(10);
  EXPECT_EQ(stopped.Status, 0) << stopped.Err;
  EXPECT_EQ(MountsAt(point), 0);
}

}  // namespace
