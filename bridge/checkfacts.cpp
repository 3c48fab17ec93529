// Gathering the check's facts from the files and system calls that hold them: /dev's character
// devices, /proc/self/mountinfo, /sys/class/gpio, the process's credentials, the group database
// and the environment.
#include "checkfacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/gpio.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mounts.h"

namespace {

constexpr char GPIO_DIR[] = "/sys/class/gpio";
constexpr char DEV_DIR[] = "/dev";

bool Covers(const std::string& mountPoint, const std::string& dir) {
  return mountPoint == "/" || mountPoint == dir || dir.rfind(mountPoint + "/", 0) == 0;
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::optional<int> Number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 9) {
    return std::nullopt;
  }
  return std::stoi(text);
}

std::optional<TLineUse> LineInfo(const std::string& path, int offset) {
  const int fileDesc = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileDesc < 0) return std::nullopt;
  gpio_v2_line_info info{};
  info.offset = static_cast<__u32>(offset);
  const bool got = ioctl(fileDesc, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0;
  close(fileDesc);
  if (!got) return std::nullopt;
  return TLineUse{(info.flags & GPIO_V2_LINE_FLAG_USED) != 0,
                  std::string(info.consumer, strnlen(info.consumer, sizeof info.consumer))};
}

std::vector<std::string> Entries(const std::string& dirPath, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::string name = entry->d_name; name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The kernel's gpiochipBASE folder of the chip sits in a gpio folder beside the chip's device,
// under the device the chip belongs to, or else under the chip's device itself.
std::optional<int> KernelBase(const TChipDescription& chip) {
  char device[PATH_MAX];
  if (realpath(("/sys/bus/gpio/devices/" + chip.Name).c_str(), device) == nullptr) return {};
  for (const std::string& classDir :
       {std::string(device) + "/../gpio", std::string(device) + "/gpio"}) {
    for (const std::string& name : Entries(classDir, "gpiochip")) {
      const std::string dir = classDir + "/" + name;
      if (FirstLine(dir + "/label") == chip.Label &&
          Number(FirstLine(dir + "/ngpio")) == chip.Lines) {
        return Number(FirstLine(dir + "/base"));
      }
    }
  }
  return {};
}

std::vector<gid_t> DatabaseGroups(const std::string& name, gid_t primary) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    getgrouplist(name.c_str(), primary, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return groups;
}

TUser ThisUser() {
  TUser user;
  user.Uid = geteuid();
  const int count = getgroups(0, nullptr);
  user.Groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0) {
    user.Groups.resize(static_cast<std::size_t>(std::max(getgroups(count, user.Groups.data()), 0)));
  }
  if (std::find(user.Groups.begin(), user.Groups.end(), getegid()) == user.Groups.end()) {
    user.Groups.insert(user.Groups.begin(), getegid());
  }
  if (const passwd* entry = getpwuid(user.Uid)) {
    user.Name = entry->pw_name;
    user.DatabaseGroups = DatabaseGroups(user.Name, entry->pw_gid);
  } else {
    user.Name = "uid " + std::to_string(user.Uid);
  }
  return user;
}

std::optional<TUser> SudoUser() {
  const char* name = std::getenv("SUDO_USER");
  if (name == nullptr) return std::nullopt;
  const passwd* entry = getpwnam(name);
  if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
  TUser user;
  user.Uid = entry->pw_uid;
  user.Name = entry->pw_name;
  user.DatabaseGroups = DatabaseGroups(user.Name, entry->pw_gid);
  return user;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

TGpioServer ServerOf(const std::string& mountInfo, const std::string& dir, bool dirExists,
                     std::string* type) {
  if (!dirExists) return TGpioServer::None;
  // The nearest mount above dir covers it; of two on the same point, the later one.
  const TMount* nearest = nullptr;
  const std::vector<TMount> mounts = ParseMounts(mountInfo);
  for (const TMount& mount : mounts) {
    if (Covers(mount.Point, dir) &&
        (nearest == nullptr || mount.Point.size() >= nearest->Point.size()))
      nearest = &mount;
  }
  if (nearest == nullptr) {
    if (type != nullptr) *type = " ";
    return TGpioServer::Other;
  }
  if (type != nullptr) *type = nearest->Type + " " + nearest->Source;
  if (nearest->Type == "sysfs") return TGpioServer::Kernel;
  if (nearest->IsBridge()) return TGpioServer::Bridge;
  return TGpioServer::Other;
}

TCheckFacts GatherFacts(const std::string& chipChoice, int base) {
  TCheckFacts facts;
  facts.ChipChoice = chipChoice;
  facts.Base = base;

  const int offset = CORVANE_LINE - base;
  for (const TChipDescription& chip : ListChips(DEV_DIR)) {
    TDeviceChip device{chip, std::nullopt, KernelBase(chip)};
    if (offset >= 0 && offset < chip.Lines) device.Line = LineInfo(chip.Path, offset);
    facts.Devices.push_back(device);
  }
  for (const std::string& name : Entries(DEV_DIR, "gpiochip")) {
    const std::string path = std::string(DEV_DIR) + "/" + name;
    if (std::none_of(facts.Devices.begin(), facts.Devices.end(),
                     [&path](const TDeviceChip& device) { return device.Chip.Path == path; })) {
      facts.ClosedDevices.push_back(path);
    }
  }

  struct stat gpioDir {};
  const bool exists = stat(GPIO_DIR, &gpioDir) == 0 && S_ISDIR(gpioDir.st_mode);
  std::ifstream mountInfo("/proc/self/mountinfo");
  facts.Server = ServerOf(std::string(std::istreambuf_iterator<char>(mountInfo), {}), GPIO_DIR,
                          exists, &facts.ServerType);
  if (exists) {
    for (const std::string& name : Entries(GPIO_DIR, "gpiochip")) {
      const std::string chipDir = std::string(GPIO_DIR) + "/" + name;
      const std::optional<int> chipBase = Number(FirstLine(chipDir + "/base"));
      const std::optional<int> lines = Number(FirstLine(chipDir + "/ngpio"));
      if (chipBase && lines)
        facts.Served.push_back({*chipBase, FirstLine(chipDir + "/label"), *lines});
    }
    std::sort(facts.Served.begin(), facts.Served.end(),
              [](const TServedChip& a, const TServedChip& b) { return a.Base < b.Base; });
    struct stat line {};
    facts.LineExported =
        lstat((std::string(GPIO_DIR) + "/gpio" + std::to_string(CORVANE_LINE)).c_str(), &line) == 0;
    struct stat exportFile {};
    if (stat((std::string(GPIO_DIR) + "/export").c_str(), &exportFile) == 0) {
      facts.Export = {true, exportFile.st_mode & 07777, exportFile.st_uid, exportFile.st_gid};
    }
  }

  facts.User = ThisUser();
  if (facts.User.Uid == 0) facts.DesktopUser = SudoUser();
  std::vector<gid_t> gids = facts.User.Groups;
  gids.insert(gids.end(), facts.User.DatabaseGroups.begin(), facts.User.DatabaseGroups.end());
  if (facts.DesktopUser) {
    gids.insert(gids.end(), facts.DesktopUser->DatabaseGroups.begin(),
                facts.DesktopUser->DatabaseGroups.end());
  }
  if (facts.Export.Exists) gids.push_back(facts.Export.Gid);
  for (const gid_t gid : gids) {
    const group* entry = getgrgid(gid);
    facts.GroupNames[gid] = entry != nullptr ? entry->gr_name : std::to_string(gid);
  }
  facts.Display = Environment("DISPLAY");
  facts.WaylandDisplay = Environment("WAYLAND_DISPLAY");
  return facts;
}
