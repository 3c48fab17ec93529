// Reading the command line.
#include "options.h"

#include <grp.h>

#include <charconv>
#include <string_view>
#include <vector>

const char USAGE_TEXT[] =
    "Usage: corvane-bridge [OPTION]... MOUNTPOINT\n"
    "       corvane-bridge --run [OPTION]... -- COMMAND [ARG]...\n"
    "       corvane-bridge --check [--chip CHIP] [--base N]\n"
    "Serves a GPIO chip's lines as the kernel's sysfs GPIO files at MOUNTPOINT (system-wide:\n"
    "/sys/class/gpio), or, with --run, at /sys/class/gpio in a private mount namespace while\n"
    "COMMAND runs there. The chip is the board's own, through the GPIO character device, or\n"
    "with --simulated one in memory. --run exits with the command's status (128+N after signal\n"
    "N), 127 if it is not found, and 125 if the bridge could not be set up. SIGTERM, SIGHUP,\n"
    "SIGINT and SIGQUIT sent to the run are passed on to the command (a terminal's reach it\n"
    "directly), 5 s after the first signal it is killed, and when the run ends, however it\n"
    "ends, the command and everything it started end too.\n"
    "\n"
    "The chip:\n"
    "  --chip CHIP          the chip by path, name or label (default: the Raspberry Pi's\n"
    "                       header chip, labelled pinctrl-bcm2835, pinctrl-bcm2711 or\n"
    "                       pinctrl-rp1)\n"
    "  --base N             number of the chip's first line in the files (default 0)\n"
    "  --gpio-group GROUP   export, unexport and each exported line's files are writable by\n"
    "                       GROUP, a name or a number (default: by root only)\n"
    "\n"
    "The simulated chip:\n"
    "  --simulated          a chip in memory, labelled gpio-board, instead of a real one\n"
    "  --lines N            number of lines on the chip (default 32)\n"
    "  --exported N[=DIR]   line N is exported already, as after a killed run (repeatable)\n"
    "  --held N[=DIR]       line N is in use by another user of the chip: export gives EBUSY\n"
    "                       (repeatable). DIR is in (the default), out or low (output, level 0)\n"
    "                       or high (output, level 1).\n"
    "  --kernel-base N      the chip's lines are also numbered from N, as the kernel numbers\n"
    "                       them beside --base: both numbers name the same line\n"
    "  --other-chip N:LINES a further chip of LINES lines, labelled gpio-other, at base N as\n"
    "                       the kernel numbers it (repeatable)\n"
    "  --keep-outputs       a released output stays an output at its level, as on a Raspberry\n"
    "                       Pi booted with pinctrl_bcm2835.persist_gpio_outputs=1 (by default\n"
    "                       it becomes an input, low, or high on lines 0 to 8, as its pull)\n"
    "  --udev-delay MS      act like a typical board's udev rule: export and unexport are\n"
    "                       0220 root:GROUP, and MS milliseconds after each export the line's\n"
    "                       files become 0660 root:GROUP (before that, 0644 root:root); GROUP\n"
    "                       is --gpio-group's, by default gpio\n"
    "\n"
    "Reports:\n"
    "  --trace FILE         write every access to FILE, one JSON object per line\n"
    "  --state FILE         keep each line's direction and level in FILE (simulated chip)\n"
    "  --masks DIR          keep the same as the masks requested, outputs and levels in DIR\n"
    "                       (simulated chip), and take the levels the world outside puts on\n"
    "                       its lines from the FIFO DIR/drive, \"LINE LEVEL\" a line, as the\n"
    "                       kernel tests' chip module takes them\n"
    "  --fuse-debug         print every FUSE request\n"
    "  --run                run the command after '--' on the board (see above)\n"
    "  --check              tell whether Corvane's write of 17 to /sys/class/gpio/export\n"
    "                       drives the header's GPIO 17 here, and if not, what to do; reads\n"
    "                       only. Exits with 0 when ready, 1 when not\n"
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

TBridgeOptions ParseOptions(int argc, char** argv) {
  TBridgeOptions options;
  std::string groupName = "gpio";
  bool groupGiven = false;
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
    if (option == "--check") {
      options.Check = true;
      continue;
    }
    if (option == "--simulated") {
      options.Simulated = true;
      continue;
    }
    if (option == "--fuse-debug") {
      options.FuseDebug = true;
      continue;
    }
    if (option == "--keep-outputs") {
      options.Chip.KeepOutputs = true;
      if (options.SimulationOption.empty()) options.SimulationOption = option;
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

    if (options.SimulationOption.empty() &&
        (option == "--lines" || option == "--exported" || option == "--held" ||
         option == "--udev-delay" || option == "--state" || option == "--masks" ||
         option == "--kernel-base" || option == "--other-chip")) {
      options.SimulationOption = option;
    }
    if (option == "--base") {
      options.Chip.Base = static_cast<int>(ParseNumber(option, value, 0, 1 << 30));
    } else if (option == "--kernel-base") {
      options.Chip.KernelBase = static_cast<int>(ParseNumber(option, value, 0, 1 << 30));
    } else if (option == "--other-chip") {
      const std::size_t colon = value.find(':');
      if (colon == std::string_view::npos) {
        throw TUsageError("--other-chip: expected BASE:LINES, got '" + std::string(value) + "'");
      }
      options.Chip.OtherChips.emplace_back(
          static_cast<int>(ParseNumber(option, value.substr(0, colon), 0, 1 << 30)),
          static_cast<int>(ParseNumber(option, value.substr(colon + 1), 1, 1 << 16)));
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
      groupGiven = true;
    } else if (option == "--trace") {
      options.TracePath = value;
    } else if (option == "--state") {
      options.StatePath = value;
    } else if (option == "--masks") {
      options.MaskDir = value;
      options.Chip.DriveFifo = options.MaskDir + "/drive";
    } else if (option == "--chip") {
      options.ChipChoice = value;
    } else {
      throw TUsageError("unknown option " + std::string(option));
    }
  }
  if (options.Help) return options;
  if (options.Check) {
    if (options.Run || options.Simulated || options.FuseDebug || groupGiven ||
        !options.SimulationOption.empty() || !options.TracePath.empty() ||
        !options.MountPoint.empty() || !options.Command.empty()) {
      throw TUsageError("--check takes no options but --chip and --base");
    }
    return options;
  }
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
  if (options.UdevDelay || groupGiven) options.Chip.GpioGroup = ResolveGroup(groupName);
  return options;
}
