// The check's judgement and its words, which are the README's: "turn on the bridge", "join the
// group", "log out and in again".
#include "checkverdict.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

constexpr char EXPORT_PATH[] = "/sys/class/gpio/export";
constexpr char ENABLE_BRIDGE[] = "sudo systemctl enable --now corvane-bridge";
constexpr char EDIT_BRIDGE[] = "sudo systemctl edit corvane-bridge";

const std::string LINE = std::to_string(CORVANE_LINE);

bool IsHeaderLabel(const std::string& label) {
  return std::find(std::begin(HEADER_CHIP_LABELS), std::end(HEADER_CHIP_LABELS), label) !=
         std::end(HEADER_CHIP_LABELS);
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string GroupName(const TCheckFacts& facts, gid_t gid) {
  const auto name = facts.GroupNames.find(gid);
  return name != facts.GroupNames.end() ? name->second : std::to_string(gid);
}

std::string OwnerName(uid_t uid) {
  return uid == 0 ? "root" : std::to_string(uid);
}

std::string ExportAccess(const TCheckFacts& facts) {
  if (!facts.Export.Exists) return "there is no " + std::string(EXPORT_PATH);
  return Mode(facts.Export.Mode) + " " + OwnerName(facts.Export.Uid) + ":" +
         GroupName(facts, facts.Export.Gid);
}

bool Contains(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool MayWrite(const TFileAccess& file, uid_t uid, const std::vector<gid_t>& groups) {
  if (!file.Exists) return false;
  if (uid == 0) return true;
  if (uid == file.Uid) return (file.Mode & 0200) != 0;
  if (Contains(groups, file.Gid)) return (file.Mode & 0020) != 0;
  return (file.Mode & 0002) != 0;
}

// The group whose members may write export, if one but root's may.
bool GroupMayWrite(const TFileAccess& file) {
  return file.Exists && (file.Mode & 0020) != 0 && file.Gid != 0;
}

// The chip options the check was given, for the bridge to take too.
std::string BridgeOptions(const TCheckFacts& facts) {
  std::string options;
  if (!facts.ChipChoice.empty()) options += " --chip " + facts.ChipChoice;
  if (facts.Base != 0) options += " --base " + std::to_string(facts.Base);
  return options;
}

// The bridge's one-run form.
std::string RunCommand(const TCheckFacts& facts) {
  return "sudo corvane-bridge" + BridgeOptions(facts) +
         " --gpio-group \"$(id -g)\" --run -- setpriv --reuid=\"$(id -u)\" --regid=\"$(id -g)\" "
         "--init-groups -- Corvane";
}

// Judges whether user may write export, as root's desktop user when asRoot.
std::optional<TVerdict> JudgeAccess(const TCheckFacts& facts, const TUser& user, bool asRoot) {
  const bool inLogin = !asRoot && MayWrite(facts.Export, user.Uid, user.Groups);
  if (inLogin || (asRoot && MayWrite(facts.Export, user.Uid, user.DatabaseGroups))) return {};
  const std::string who = asRoot ? user.Name + ", who ran sudo," : "You (" + user.Name + ")";
  TVerdict verdict;
  if (!GroupMayWrite(facts.Export)) {
    verdict.Kind = TVerdictKind::RootOnly;
    verdict.Finding = "Only root may write " + std::string(EXPORT_PATH) + " (" +
                      ExportAccess(facts) + ")" +
                      (asRoot ? ": not " + user.Name + ", who ran sudo" : std::string()) + ".";
    if (facts.Server == TGpioServer::Bridge) {
      verdict.ToDo = "Let the gpio group write the files: give the bridge --gpio-group gpio (" +
                     std::string(EDIT_BRIDGE) + "), or run Corvane as root.";
    } else {
      verdict.ToDo = "Turn on the bridge, which lets the gpio group write the files:";
      verdict.Command = ENABLE_BRIDGE;
    }
    return verdict;
  }
  const std::string group = GroupName(facts, facts.Export.Gid);
  if (!asRoot && Contains(user.DatabaseGroups, facts.Export.Gid)) {
    verdict.Kind = TVerdictKind::LogInAgain;
    verdict.Finding = "You (" + user.Name + ") are in the group " + group +
                      " that may write export (" + ExportAccess(facts) +
                      "), but this login does not have the group yet.";
    verdict.ToDo = "Log out and in again.";
    return verdict;
  }
  verdict.Kind = TVerdictKind::JoinGroup;
  verdict.Finding = who + " may not write " + EXPORT_PATH + " (" + ExportAccess(facts) +
                    "): only root and the group " + group + " may.";
  verdict.ToDo = "Join the group, then log out and in again:";
  verdict.Command = "sudo adduser " + (asRoot ? user.Name : std::string("\"$USER\"")) + " " + group;
  if (asRoot) verdict.Notes.push_back("You run as root, who may write export.");
  return verdict;
}

// The chips the header's chip is chosen from: the character devices, then the folders of
// /sys/class/gpio (all a user sees who may not open the devices).
std::vector<TChipDescription> Candidates(const TCheckFacts& facts) {
  std::vector<TChipDescription> chips;
  for (const TDeviceChip& device : facts.Devices) chips.push_back(device.Chip);
  for (const TServedChip& served : facts.Served) {
    const std::string name = "gpiochip" + std::to_string(served.Base);
    chips.push_back({"/sys/class/gpio/" + name, name, served.Label, served.Lines});
  }
  return chips;
}

}  // namespace

TVerdict Judge(const TCheckFacts& facts) {
  TVerdict verdict;
  TChipDescription header;
  try {
    header = ChooseChip(Candidates(facts), facts.ChipChoice);
  } catch (const TChipError&) {
    verdict.Kind = TVerdictKind::NoHeaderChip;
    verdict.Finding =
        facts.ChipChoice.empty()
            ? "There is no chip of a Raspberry Pi's header here (" + HeaderChipLabelList() + ")."
            : "There is no GPIO chip '" + facts.ChipChoice + "' here.";
    if (!facts.ClosedDevices.empty()) {
      verdict.ToDo = "Check as root, who may open every chip's device:";
      verdict.Command = "sudo corvane-bridge --check" + BridgeOptions(facts);
    } else {
      verdict.ToDo =
          "Name the chip of the header's lines and the number of its first line: "
          "corvane-bridge --check --chip LABEL --base N (the chips are below).";
    }
    return verdict;
  }
  const std::string label = header.Label;
  const auto served =
      std::find_if(facts.Served.begin(), facts.Served.end(),
                   [&label](const TServedChip& chip) { return chip.Label == label; });
  const auto device =
      std::find_if(facts.Devices.begin(), facts.Devices.end(),
                   [&label](const TDeviceChip& chip) { return chip.Chip.Label == label; });
  const std::string servedBase =
      served != facts.Served.end() ? std::to_string(served->Base) : std::string();

  if (facts.Server == TGpioServer::None) {
    verdict.Kind = TVerdictKind::NoSysfs;
    verdict.Finding =
        "There is no /sys/class/gpio: the kernel has no sysfs GPIO interface (CONFIG_GPIO_SYSFS).";
    verdict.ToDo =
        "Run Corvane inside the bridge for one run (the bridge as root, Corvane as you):";
    verdict.Command = RunCommand(facts);
    return verdict;
  }
  if (facts.Server == TGpioServer::Bridge) {
    if (served == facts.Served.end()) {
      verdict.Kind = TVerdictKind::BridgeOtherChip;
      verdict.Finding = "The bridge serves " +
                        (facts.Served.empty() ? std::string("no chip")
                                              : "the chip " + facts.Served.front().Label) +
                        ", not the header's chip " + label + ".";
      verdict.ToDo =
          "Serve the header's chip: give the bridge --chip " + label + " (" + EDIT_BRIDGE + ").";
      return verdict;
    }
    if (served->Base != facts.Base) {
      verdict.Kind = TVerdictKind::BridgeNumbering;
      verdict.Finding = "The bridge numbers the header's chip " + label + " from " + servedBase +
                        ", so line " + LINE + " is not the header's GPIO " + LINE + ".";
      verdict.ToDo = "Serve it from " + std::to_string(facts.Base) + ": " +
                     (facts.Base == 0 ? std::string("take --base out of the bridge's command")
                                      : "give the bridge --base " + std::to_string(facts.Base)) +
                     " (" + EDIT_BRIDGE + ").";
      return verdict;
    }
  } else if (served == facts.Served.end() || served->Base != facts.Base) {
    verdict.Kind = TVerdictKind::KernelNumbering;
    const std::string files = facts.Server == TGpioServer::Kernel
                                  ? "the kernel"
                                  : "/sys/class/gpio (" + facts.ServerType + ")";
    verdict.Finding = "Line " + LINE + " here is not the header's GPIO " + LINE + ": " +
                      (served == facts.Served.end() ? files + " shows no chip " + label
                                                    : files + " numbers the header's chip " +
                                                          label + " from " + servedBase) +
                      ".";
    verdict.ToDo = "Turn on the bridge, which numbers it from " + std::to_string(facts.Base) + ":";
    verdict.Command = ENABLE_BRIDGE;
    if (const std::string options = BridgeOptions(facts); !options.empty()) {
      verdict.Notes.push_back("Give the bridge" + options + " first (" + EDIT_BRIDGE + ").");
    }
    return verdict;
  }

  const int offset = CORVANE_LINE - facts.Base;
  if (offset < 0 || offset >= header.Lines) {
    verdict.Kind = TVerdictKind::NoLine;
    verdict.Finding = "The chip " + label + " has " + std::to_string(header.Lines) +
                      " lines from " + std::to_string(facts.Base) + ": there is no line " + LINE +
                      " on it.";
    verdict.ToDo = "Name the chip of the header's GPIO " + LINE +
                   " with --chip LABEL and the number of its first line with --base N.";
    return verdict;
  }
  const bool deviceSeen = device != facts.Devices.end() && device->Line.has_value();
  if (facts.LineExported) {
    verdict.Kind = TVerdictKind::Exported;
    verdict.Finding = "Line " + LINE + " is exported already" +
                      (deviceSeen && !device->Line->Consumer.empty()
                           ? " (its consumer is " + device->Line->Consumer + ")"
                           : std::string()) +
                      ": another program uses it, or an earlier run was killed before it "
                      "released it.";
    verdict.ToDo = "Close that program; if none uses the line, release it:";
    verdict.Command = "echo " + LINE + " > /sys/class/gpio/unexport";
    return verdict;
  }
  if (deviceSeen && device->Line->Used) {
    verdict.Kind = TVerdictKind::Held;
    const std::string consumer = device->Line->Consumer.empty()
                                     ? std::string("a program that gives no name")
                                     : device->Line->Consumer;
    verdict.Finding = "Another program holds line " + std::to_string(offset) + " of " + label +
                      " through the GPIO character device: " + consumer + ".";
    verdict.ToDo = "Stop " + consumer + ", or make it release the line.";
    return verdict;
  }

  if (!deviceSeen) {
    verdict.Notes.push_back("Whether another program holds the line cannot be seen: " +
                            (facts.ClosedDevices.empty()
                                 ? label + " has no character device here"
                                 : std::string("you may not open the chips' devices")) +
                            ". If Corvane's export logs -1, 0, one does.");
  }
  const bool asRoot = facts.User.Uid == 0;
  if (asRoot && facts.DesktopUser) {
    if (std::optional<TVerdict> access = JudgeAccess(facts, *facts.DesktopUser, true)) {
      return *access;
    }
  } else if (!asRoot) {
    if (std::optional<TVerdict> access = JudgeAccess(facts, facts.User, false)) return *access;
  } else if (GroupMayWrite(facts.Export)) {
    verdict.Notes.push_back(
        "You run as root, who may write export; another user may only as a member of the group " +
        GroupName(facts, facts.Export.Gid) + ".");
  } else {
    verdict.Notes.push_back("You run as root, who may write export; no other user may (" +
                            ExportAccess(facts) + ").");
  }

  if (facts.Display.empty() && facts.WaylandDisplay.empty()) {
    verdict.Kind = TVerdictKind::NoDesktop;
    verdict.Finding =
        "The board is ready, but there is no desktop here: neither DISPLAY nor WAYLAND_DISPLAY is "
        "set.";
    verdict.ToDo =
        "Start Corvane from the desktop's menu, or from a terminal in the desktop session.";
    return verdict;
  }
  verdict.Finding = "A write of " + LINE + " to " + EXPORT_PATH + " drives " +
                    (IsHeaderLabel(label) ? "the header's GPIO " + LINE + " (pin 11)"
                                          : "line " + std::to_string(offset) + " of " + label) +
                    ".";
  return verdict;
}

namespace {

std::string Groups(const TCheckFacts& facts, const std::vector<gid_t>& groups) {
  std::string text;
  for (const gid_t gid : groups) text += (text.empty() ? "" : ", ") + GroupName(facts, gid);
  return text.empty() ? "none" : text;
}

std::string ServerWords(const TCheckFacts& facts) {
  switch (facts.Server) {
    case TGpioServer::None:
      return "there is none";
    case TGpioServer::Kernel:
      return "the kernel's sysfs";
    case TGpioServer::Bridge:
      return "the bridge (a FUSE mount of corvane-bridge)";
    case TGpioServer::Other:
      break;
  }
  return "neither the kernel nor the bridge: " + facts.ServerType;
}

}  // namespace

std::string Report(const TCheckFacts& facts, const TVerdict& verdict) {
  std::string text;
  if (verdict.Kind == TVerdictKind::Ready) {
    text += "Ready. " + verdict.Finding + "\n";
  } else {
    text += "Not ready. " + verdict.Finding + "\n";
    text += "To do: " + verdict.ToDo + "\n";
    if (!verdict.Command.empty()) text += "  " + verdict.Command + "\n";
  }
  for (const std::string& note : verdict.Notes) text += "Note: " + note + "\n";

  text += "Found:\n";
  const int offset = CORVANE_LINE - facts.Base;
  for (const TDeviceChip& device : facts.Devices) {
    text += "  chip " + device.Chip.Path + ": " + device.Chip.Label + ", " +
            std::to_string(device.Chip.Lines) + " lines";
    if (device.KernelBase)
      text += ", the kernel numbers it from " + std::to_string(*device.KernelBase);
    if (device.Line) {
      text += "; line " + std::to_string(offset) + " " +
              (device.Line->Used
                   ? "held by " + (device.Line->Consumer.empty() ? std::string("(no name)")
                                                                 : device.Line->Consumer)
                   : std::string("free"));
    }
    text += "\n";
  }
  for (const std::string& path : facts.ClosedDevices) {
    text += "  chip " + path + ": you may not open it\n";
  }
  if (facts.Devices.empty() && facts.ClosedDevices.empty()) {
    text += "  chips: no GPIO character device (/dev/gpiochipN)\n";
  }
  text += "  /sys/class/gpio: " + ServerWords(facts) + "\n";
  for (const TServedChip& chip : facts.Served) {
    text += "    gpiochip" + std::to_string(chip.Base) + ": " + chip.Label + ", base " +
            std::to_string(chip.Base) + ", " + std::to_string(chip.Lines) + " lines\n";
  }
  if (facts.Server != TGpioServer::None) {
    text += "    gpio" + LINE + (facts.LineExported ? ": exported\n" : ": not exported\n");
    text += "    export: " + ExportAccess(facts) + "\n";
  }
  text += "  you: " + facts.User.Name + " (uid " + std::to_string(facts.User.Uid) + "), groups " +
          Groups(facts, facts.User.Groups);
  std::vector<gid_t> later;
  for (const gid_t gid : facts.User.DatabaseGroups) {
    if (!Contains(facts.User.Groups, gid)) later.push_back(gid);
  }
  if (!later.empty()) text += "; after a new login also " + Groups(facts, later);
  text += "\n";
  if (facts.DesktopUser) {
    text += "  who ran sudo: " + facts.DesktopUser->Name + " (uid " +
            std::to_string(facts.DesktopUser->Uid) + "), groups " +
            Groups(facts, facts.DesktopUser->DatabaseGroups) + "\n";
  }
  std::string desktop;
  if (!facts.Display.empty()) desktop += "DISPLAY=" + facts.Display;
  if (!facts.WaylandDisplay.empty()) {
    desktop += (desktop.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + facts.WaylandDisplay);
  }
  text += "  desktop: " + (desktop.empty() ? std::string("none") : desktop) + "\n";
  return text;
}
