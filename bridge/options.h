// The command line of corvane-bridge: the chip (a real one, or the simulated board and how it
// starts), where to report on it, and where to mount it, or the command to run on it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sysfstree.h"

struct TBridgeOptions {
  TChipConfig Chip;
  std::optional<std::chrono::milliseconds> UdevDelay;
  std::string TracePath;
  std::string StatePath;
  std::string MaskDir;
  // --simulated: the simulated chip; otherwise the real chip that ChipChoice names (its path,
  // name or label), by default the board's header chip.
  bool Simulated = false;
  std::string ChipChoice;
  // The first option given that only the simulated chip takes, for the message if it is not.
  std::string SimulationOption;
  // Where a run's board tells that it is mounted; not an option.
  int ReadyFileDesc = -1;
  bool FuseDebug = false;
  bool Help = false;
  // --check: judge whether the board is ready for Corvane, and serve nothing.
  bool Check = false;
  std::string MountPoint;
  // --run: the command to run on the board in a namespace of its own, instead of a mount point.
  bool Run = false;
  std::vector<std::string> Command;
};

class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws TUsageError naming the option at fault.
TBridgeOptions ParseOptions(int argc, char** argv);

extern const char USAGE_TEXT[];
