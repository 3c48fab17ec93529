// The command line of corvane-bridge: the board to simulate, where to report on it, and where to
// mount it, or the command to run on it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"

struct TBoardOptions {
  TChipConfig Chip;
  std::optional<std::chrono::milliseconds> UdevDelay;
  std::string TracePath;
  std::string StatePath;
  std::string MaskDir;
  int ReadyFileDesc = -1;
  bool ExitWithParent = false;
  bool FuseDebug = false;
  bool Help = false;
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
TBoardOptions ParseOptions(int argc, char** argv);

extern const char USAGE_TEXT[];
