// Which chips the bridge serves, and at which numbers: the configured chip (the header's, by
// default) at the configured base, and every chip at the kernel's own numbers beside it, as the
// kernel's sysfs GPIO files show them. The character device does not give a chip's base in the
// kernel's numbering; the kernel's own sysfs folder of the chip does.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gpiochip.h"
#include "sysfstree.h"

// The kernel's number of the chip's first line: the base of the gpiochipBASE folder that the
// kernel's sysfs GPIO code made for it, which lies beside the chip's device in sysDir
// (bus/gpio/devices/gpiochipN/gpio/, or its parent's gpio/, where the kernel puts it for a chip
// with a parent device). None where the kernel has no sysfs GPIO files, or made none for it yet.
std::optional<int> KernelBase(const TChipDescription& chip, const std::string& sysDir = "/sys");

// Serves config's kernel numbering of the simulated chip and its other simulated chips on the tree,
// which serves the simulated chip at config's base. Throws std::invalid_argument for one that
// overlaps what is served.
void AddSimulatedChips(TSysfsTree& tree, const TChipConfig& config);

// Serves chip at its kernel base (or the tree's configured chip there, when chip is that one):
// an empty answer, or the message that says why it is not served there.
std::string AddKernelChip(TSysfsTree& tree, const TChipDescription& chip,
                          std::shared_ptr<TLineBackend> lines, const std::string& sysDir = "/sys");

// Each chip's device path, with what serves its lines, or nullptr for one left out.
using TChipPaths = std::map<std::string, std::shared_ptr<TLineBackend>>;

// The sysfs tree over the chips in /dev: the one choice names (by default the header's) at config's
// base, and every chip at its kernel base. A chip left out is said in a message. paths gets every
// chip seen.
std::unique_ptr<TSysfsTree> MakeChipTree(const TChipConfig& config, const std::string& choice,
                                         TChipPaths* paths = nullptr);

// Serves a chip that came while the bridge runs: at its kernel base, if known, and at the
// tree's configured base if it is the chip choice names (the header's by default) and none is
// served there. What the message says: where it is served, or why it is not.
struct TArrival {
  bool Served = false;
  std::string Message;
};
TArrival ServeArrived(TSysfsTree& tree, const TChipDescription& chip,
                      std::shared_ptr<TLineBackend> lines, std::optional<int> kernelBase,
                      const std::string& choice);
