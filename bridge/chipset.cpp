// The chips served, and their bases in the kernel's numbering.
#include "chipset.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "messages.h"
#include "simchip.h"

namespace {

std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<int> Number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos ||
      text->size() > 9) {
    return std::nullopt;
  }
  return std::stoi(*text);
}

// The bases of the gpiochipBASE folders in dir that show chip's label and count of lines.
std::vector<int> MatchingBases(const std::string& dir, const TChipDescription& chip) {
  std::vector<int> bases;
  for (const std::string& path : ChipEntries(dir)) {
    const std::optional<int> base = Number(FirstLine(path + "/base"));
    if (base && FirstLine(path + "/label") == chip.Label &&
        Number(FirstLine(path + "/ngpio")) == chip.Lines) {
      bases.push_back(*base);
    }
  }
  return bases;
}

std::string Describe(const TChipDescription& chip) {
  return chip.Name + " (" + chip.Label + ", " + std::to_string(chip.Lines) + " lines)";
}

}  // namespace

std::optional<int> KernelBase(const TChipDescription& chip, const std::string& sysDir) {
  char* resolved = realpath((sysDir + "/bus/gpio/devices/" + chip.Name).c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  const std::string device = resolved;
  free(resolved);
  // The kernel's sysfs device of a chip hangs below the chip's parent device where it has one,
  // so that a parent of several chips shows several folders: the one with the chip's label and
  // lines is its, and none is taken where two would fit.
  for (const std::string& dir : {device + "/gpio", device.substr(0, device.rfind('/')) + "/gpio"}) {
    const std::vector<int> bases = MatchingBases(dir, chip);
    if (bases.size() == 1) return bases[0];
    if (bases.size() > 1) return std::nullopt;
  }
  return std::nullopt;
}

void AddSimulatedChips(TSysfsTree& tree, const TChipConfig& config) {
  const auto add = [&tree](int base, std::shared_ptr<TLineBackend> chip) {
    const std::string label = chip->Label();
    if (const std::string why = tree.AddChip(base, std::move(chip)); !why.empty()) {
      throw std::invalid_argument("the chip " + label + " at " + std::to_string(base) +
                                  " cannot be served: " + why);
    }
  };
  if (config.KernelBase >= 0) add(config.KernelBase, tree.Header());
  for (const auto& [base, lines] : config.OtherChips) {
    add(base, std::make_shared<TSimulatedChip>("gpio-other", lines, config.KeepOutputs));
  }
}

std::string AddKernelChip(TSysfsTree& tree, const TChipDescription& chip,
                          std::shared_ptr<TLineBackend> lines, const std::string& sysDir) {
  const std::optional<int> base = KernelBase(chip, sysDir);
  // Numbers only the kernel's sysfs GPIO files show: where it has none, no program has any to
  // write.
  if (!base) {
    return Describe(chip) +
           " is not served at the kernel's numbers: the kernel shows no base for it (no sysfs "
           "GPIO folder)";
  }
  const std::string why = tree.AddChip(*base, std::move(lines));
  return why.empty() ? why
                     : Describe(chip) + " is not served at the kernel's numbers from " +
                           std::to_string(*base) + ": " + why;
}

std::unique_ptr<TSysfsTree> MakeChipTree(const TChipConfig& config, const std::string& choice,
                                         TChipPaths* paths) {
  const std::vector<TChipDescription> chips = ListChips();
  const TChipDescription header = ChooseChip(chips, choice);
  auto tree = std::make_unique<TSysfsTree>(config, std::make_unique<TGpioChip>(header.Path));
  for (const TChipDescription& chip : chips) {
    std::shared_ptr<TLineBackend> lines;
    if (paths != nullptr) (*paths)[chip.Path] = nullptr;
    if (chip.Path == header.Path) {
      lines = tree->Header();
    } else {
      try {
        lines = std::make_shared<TGpioChip>(chip.Path);
      } catch (const TChipError& error) {
        PrintMessage("%s is left out: %s", Describe(chip).c_str(), error.what());
        continue;
      }
    }
    const std::string why = AddKernelChip(*tree, chip, lines);
    if (!why.empty()) PrintMessage("%s", why.c_str());
    if (paths != nullptr && (why.empty() || chip.Path == header.Path)) (*paths)[chip.Path] = lines;
  }
  return tree;
}

TArrival ServeArrived(TSysfsTree& tree, const TChipDescription& chip,
                      std::shared_ptr<TLineBackend> lines, std::optional<int> kernelBase,
                      const std::string& choice) {
  std::vector<std::string> served;
  std::vector<std::string> refused;
  bool isHeader = false;
  try {
    isHeader = ChooseChip({chip}, choice).Path == chip.Path;
  } catch (const TChipError&) {
  }
  const auto add = [&](int base) {
    const std::string why = tree.AddChip(base, lines);
    (why.empty() ? served : refused).push_back(why.empty() ? std::to_string(base) : why);
  };
  if (isHeader && !tree.Header()) add(tree.Base());
  if (kernelBase && (served.empty() || *kernelBase != tree.Base())) add(*kernelBase);
  if (!kernelBase) refused.push_back("the kernel shows no base for it");
  TArrival arrival;
  arrival.Served = !served.empty();
  arrival.Message = Describe(chip);
  for (std::size_t i = 0; i < served.size(); ++i) {
    arrival.Message += (i == 0 ? " is served at " : " and ") + served[i];
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    arrival.Message +=
        (i == 0 ? (served.empty() ? " is left out: " : "; not at its kernel base: ") : "; ") +
        refused[i];
  }
  return arrival;
}
