// Reading the command line.
#include "options.h"

#include <grp.h>

#include <charconv>
#include <string_view>
#include <vector>

const char USAGE_TEXT[] =
    "Usage: corvane-bridge [OPTION]... MOUNTPOINT\n"
    "       corvane-bridge --run [OPTION]... -- COMMAND [ARG]...\n"
    "Serves a simulated GPIO chip's sysfs files with the kernel's answers at MOUNTPOINT, or, with\n"
    "--run, at /sys/class/gpio in a private mount namespace while COMMAND runs there (as\n"
    "scripts/on-simulated-board does). --run exits with the command's status (128+N after\n"
    "signal N), 127 if it is not found, and 125 if the board could not be set up. SIGTERM and\n"
    "SIGHUP are passed on to the command, SIGINT and SIGQUIT too if it has not ended 0.2 s\n"
    "later (a terminal sends them to it as well), and 5 s after the first signal it is killed.\n"
    "\n"
    "The board:\n"
    "  --base N             number of the chip's first line (default 0)\n"
    "  --lines N            number of lines on the chip (default 32)\n"
    "  --exported N[=DIR]   line N is exported already, as after a killed run (repeatable)\n"
    "  --held N[=DIR]       line N is in use by another user of the chip: export gives EBUSY\n"
    "                       (repeatable). DIR is in (the default), out or low (output, level 0)\n"
    "                       or high (output, level 1).\n"
    "  --udev-delay MS      act like a typical board's udev rule: export and unexport are\n"
    "                       0220 root:GROUP, and MS milliseconds after each export the line's\n"
    "                       files become 0660 root:GROUP (before that, 0644 root:root)\n"
    "  --gpio-group GROUP   the group of --udev-delay, a name or a number (default gpio)\n"
    "\n"
    "Reports:\n"
    "  --trace FILE         write every access to FILE, one JSON object per line\n"
    "  --state FILE         keep each line's direction and level in FILE\n"
    "  --masks DIR          keep the same as the masks requested, outputs and levels in DIR\n"
    "  --ready-fd N         write \"ready\\n\" to descriptor N once mounted; it stays open\n"
    "                       until the file system has stopped\n"
    "  --exit-with-parent   stop when the process that started this one ends\n"
    "  --fuse-debug         print every FUSE request\n"
    "  --run                run the command after '--' on the board (see above)\n"
    "  --help               print this text\n";

namespace {

long ParseNumber(std::string_view option, std::string_view text, long low, long high) {
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < low ||
      number > high) {
    throw TUsageError(std::string(option) + ": expected a number from " + std::to_string(low) +
                      " to " + std::to_string(high) + ", got '" + std::string(text) + "'");
  }
  return number;
}

TInitialLine ParseLine(std::string_view option, std::string_view text) {
  TInitialLine line;
  const std::size_t equals = text.find('=');
  line.Number = static_cast<int>(ParseNumber(option, text.substr(0, equals), 0, 1 << 30));
  if (equals == std::string_view::npos) return line;
  const std::string_view direction = text.substr(equals + 1);
  if (direction == "in") {
    line.IsOut = false;
  } else if (direction == "out" || direction == "low") {
    line.IsOut = true;
  } else if (direction == "high") {
    line.IsOut = true;
    line.Level = 1;
  } else {
    throw TUsageError(std::string(option) + ": the direction must be in, out, low or high, got '" +
                      std::string(direction) + "'");
  }
  return line;
}

gid_t ResolveGroup(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<gid_t>(ParseNumber("--gpio-group", name, 0, 0x7fffffff));
  }
  if (const group* entry = getgrnam(name.c_str())) return entry->gr_gid;
  throw TUsageError("--gpio-group: there is no group '" + name + "' on this machine; give it " +
                    "as a number");
}

}  // namespace

TBoardOptions ParseOptions(int argc, char** argv) {
  TBoardOptions options;
  std::string groupName = "gpio";
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view option = arguments[i];
    if (option == "--") {
      options.Command.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    }
    if (option.substr(0, 2) != "--") {
      if (!options.MountPoint.empty()) {
        throw TUsageError("one mount point expected, got '" + options.MountPoint + "' and '" +
                          std::string(option) + "'");
      }
      options.MountPoint = option;
      continue;
    }
    if (option == "--help") {
      options.Help = true;
      continue;
    }
    if (option == "--run") {
      options.Run = true;
      continue;
    }
    if (option == "--exit-with-parent") {
      options.ExitWithParent = true;
      continue;
    }
    if (option == "--fuse-debug") {
      options.FuseDebug = true;
      continue;
    }

    std::string_view value;
    if (const std::size_t equals = option.find('='); equals != std::string_view::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      throw TUsageError(std::string(option) + ": a value is missing");
    }

    if (option == "--base") {
      options.Chip.Base = static_cast<int>(ParseNumber(option, value, 0, 1 << 30));
    } else if (option == "--lines") {
      options.Chip.Count = static_cast<int>(ParseNumber(option, value, 1, 1 << 16));
    } else if (option == "--exported") {
      options.Chip.Exported.push_back(ParseLine(option, value));
    } else if (option == "--held") {
      options.Chip.Held.push_back(ParseLine(option, value));
    } else if (option == "--udev-delay") {
      options.UdevDelay = std::chrono::milliseconds(ParseNumber(option, value, 0, 3600000));
    } else if (option == "--gpio-group") {
      groupName = value;
    } else if (option == "--trace") {
      options.TracePath = value;
    } else if (option == "--state") {
      options.StatePath = value;
    } else if (option == "--masks") {
      options.MaskDir = value;
    } else if (option == "--ready-fd") {
      options.ReadyFileDesc = static_cast<int>(ParseNumber(option, value, 0, 1 << 20));
    } else {
      throw TUsageError("unknown option " + std::string(option));
    }
  }
  if (options.Help) return options;
  if (options.Run) {
    if (!options.MountPoint.empty()) {
      throw TUsageError("--run mounts at /sys/class/gpio: no mount point '" + options.MountPoint +
                        "'");
    }
    if (options.Command.empty()) {
      throw TUsageError("no command given: put it after '--' (see --help)");
    }
  } else {
    if (options.MountPoint.empty()) throw TUsageError("the mount point is missing");
    if (!options.Command.empty()) throw TUsageError("a command is run only with --run");
  }
  if (options.UdevDelay) options.Chip.GpioGroup = ResolveGroup(groupName);
  return options;
}
