// The level readout: a small text file outside the simulated tree, replaced atomically (written
// beside it, then renamed over it) after every change, so that a reader never sees half of it.
// Like the masks below, it is readable by the bridge's user alone (mode 0600).
//
// Format: one record per line, a name and then space-separated key=value fields:
//
//   chip base=0 ngpio=32 label=gpio-board
//   gpio17 exported=1 held=0 direction=out level=1 active_low=0
//
// The chip record comes first. Then one gpioN record for each line that is exported, held by
// another user of the chip, or has been exported since start, by ascending N (the number the
// sysfs files use). exported and held are 0 or 1; direction is "in" or "out"; level is the
// electrical level, 0 or 1 (the value file shows it inverted while active_low is 1). A line that
// is unexported shows what the simulated chip let it go as (TSimulatedChip::Release).
//
// The same state can also be kept as three masks, for tools that compare the simulated board with a
// real chip: files requested, outputs and levels in a directory, each "0x%08lx\n" with bit N for
// the chip's line N (the offset from the base; lines past 63 are not shown). requested is set for a
// line that is exported or held. Each file is replaced atomically on its own.
#pragma once

#include <string>

#include "sysfstree.h"

class TStateFile {
 public:
  // No state file when path is empty, no masks when maskDir is.
  TStateFile(std::string path, std::string maskDir);

  // Replaces the files with the tree's state. Throws on the first write if it fails, so that a
  // bad path stops the start; later failures are reported once and otherwise ignored.
  void Write(const TSysfsTree& tree);

 private:
  std::string fPath;
  std::string fMaskDir;
  bool fWritten = false;
  bool fFailed = false;
};

// The text the state file holds for the tree.
std::string StateText(const TSysfsTree& tree);

// The three masks, bit N for the chip's line N.
struct TMasks {
  unsigned long long Requested = 0;
  unsigned long long Outputs = 0;
  unsigned long long Levels = 0;
};
TMasks Masks(const TSysfsTree& tree);
