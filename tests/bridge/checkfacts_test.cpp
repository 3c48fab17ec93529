// Who serves /sys/class/gpio, as the check reads it from mountinfo.
#include "checkfacts.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckFacts, TellsWhoServesTheFolder) {
  const std::string sysfs = "22 1 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n";
  const std::string bridge =
      "90 22 0:50 / /sys/class/gpio rw,nosuid - fuse.gpio corvane-bridge rw,user_id=0\n";
  const std::string runClass =
      "88 22 0:49 / /sys/class rw - tmpfs corvane-bridge-class rw,size=64k\n";
  const struct {
    std::string MountInfo;
    bool Exists;
    TGpioServer Server;
  } cases[] = {
      {sysfs, true, TGpioServer::Kernel},
      {sysfs, false, TGpioServer::None},
      {sysfs + bridge, true, TGpioServer::Bridge},
      // The run's folder on a tmpfs of its own, with the board mounted on it.
      {sysfs + runClass + bridge, true, TGpioServer::Bridge},
      {sysfs + runClass, true, TGpioServer::Other},
      // The later of two mounts on the same folder covers the other.
      {sysfs + bridge + "91 22 0:51 / /sys/class/gpio rw - sysfs sysfs rw\n", true,
       TGpioServer::Kernel},
      {sysfs + "92 22 0:52 / /sys/class/gpio rw - fuse.gpio other rw\n", true, TGpioServer::Other},
      // A folder whose name begins the same is not above it.
      {sysfs + "93 22 0:53 / /sys/class/gp rw - fuse.gpio corvane-bridge rw\n", true,
       TGpioServer::Kernel},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(ServerOf(row.MountInfo, "/sys/class/gpio", row.Exists), row.Server) << row.MountInfo;
  }
}

}  // namespace
