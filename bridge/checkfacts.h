// What corvane-bridge --check looks at: the machine's GPIO chips, who serves /sys/class/gpio, who
// holds the line Corvane writes, and who may write export. Gathering them only reads.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpiochip.h"

// The line Corvane writes to export (the window's "17").
constexpr int CORVANE_LINE = 17;

enum class TGpioServer {
  None,    // there is no /sys/class/gpio
  Kernel,  // the kernel's sysfs
  Bridge,  // a corvane-bridge mount
  Other,   // any other file system mounted there
};

// A gpiochipN folder in /sys/class/gpio, as whoever serves it shows it.
struct TServedChip {
  int Base = 0;
  std::string Label;
  int Lines = 0;
};

// One line as the GPIO character device's line info shows it.
struct TLineUse {
  bool Used = false;
  std::string Consumer;
};

// A character device that could be opened, with its line at Corvane's offset on it (the line
// "17" names when the chip is numbered from the base the check was given), if it has one.
struct TDeviceChip {
  TChipDescription Chip;
  std::optional<TLineUse> Line;
  // The base the kernel's own sysfs gives the chip, seen under /sys/devices also while the
  // bridge covers /sys/class/gpio; none without the kernel's sysfs GPIO interface.
  std::optional<int> KernelBase;
};

struct TFileAccess {
  bool Exists = false;
  mode_t Mode = 0;  // permission bits only
  uid_t Uid = 0;
  gid_t Gid = 0;
};

struct TUser {
  uid_t Uid = 0;
  std::string Name;
  // The groups this process has (its login's); empty for a user seen only in the database.
  std::vector<gid_t> Groups;
  // The groups /etc/group (the group database) gives the user, the primary one among them.
  std::vector<gid_t> DatabaseGroups;
};

struct TCheckFacts {
  // The options: the header's chip (empty: found by its label) and its first line's number.
  std::string ChipChoice;
  int Base = 0;

  std::vector<TDeviceChip> Devices;
  // The /dev/gpiochipN that exist but could not be opened.
  std::vector<std::string> ClosedDevices;
  TGpioServer Server = TGpioServer::None;
  std::string ServerType;  // the mount's file system type and source, as mountinfo gives them
  std::vector<TServedChip> Served;
  bool LineExported = false;  // gpio17 is there
  TFileAccess Export;

  TUser User;
  // Root's desktop user: the one who ran sudo.
  std::optional<TUser> DesktopUser;
  std::map<gid_t, std::string> GroupNames;
  std::string Display;
  std::string WaylandDisplay;
};

// Who serves dir, from the text of /proc/self/mountinfo: the last mount on dir or the nearest
// folder above it. dirExists tells None from the rest.
TGpioServer ServerOf(const std::string& mountInfo, const std::string& dir, bool dirExists,
                     std::string* type = nullptr);

// The facts of this machine and this process; reads only.
TCheckFacts GatherFacts(const std::string& chipChoice, int base);
