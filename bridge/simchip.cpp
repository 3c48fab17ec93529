// The simulated chip's lines.
#include "simchip.h"

#include <cerrno>
#include <set>
#include <stdexcept>

#include "board.h"

void TSimulatedChip::Hold(int offset, bool isOut, int level) {
  TSimulatedLine& line = fLines[offset];
  line.Held = true;
  line.IsOut = isOut;
  line.Level = level;
}

int TSimulatedChip::Request(int offset, const std::string&) {
  TSimulatedLine& line = fLines[offset];
  if (line.Held || line.Requested) return -EBUSY;
  line.Requested = true;
  return 0;
}

void TSimulatedChip::Release(int offset) {
  const auto found = fLines.find(offset);
  if (found == fLines.end()) return;
  TSimulatedLine& line = found->second;
  line.Requested = false;
  if (fKeepOutputs && line.IsOut) return;
  // The board's driver sets a freed pin's function to input (bcm2835_pmx_free), where nothing
  // drives it but its pull.
  line.IsOut = false;
  line.Level = Pull(offset);
}

int TSimulatedChip::SetInput(int offset) {
  fLines[offset].IsOut = false;
  return 0;
}

int TSimulatedChip::SetOutput(int offset, int level) {
  TSimulatedLine& line = fLines[offset];
  line.IsOut = true;
  line.Level = level;
  return 0;
}

int TSimulatedChip::SetValue(int offset, int level) {
  fLines[offset].Level = level;
  return 0;
}

int TSimulatedChip::GetValue(int offset) {
  return fLines[offset].Level;
}

int TSimulatedChip::IsOutput(int offset) {
  return fLines[offset].IsOut ? 1 : 0;
}

std::map<int, TLineState> TSimulatedChip::States() const {
  std::map<int, TLineState> states;
  for (const auto& [offset, line] : fLines) states[offset] = {line.Held, line.IsOut, line.Level};
  return states;
}

std::unique_ptr<TSimulatedChip> MakeSimulatedChip(const TChipConfig& config) {
  if (config.Count < 1) throw std::invalid_argument("the chip needs at least one line");
  std::set<int> given;
  const auto check = [&config, &given](const TInitialLine& initial) {
    if (initial.Number < config.Base || initial.Number - config.Base >= config.Count) {
      throw std::invalid_argument("line " + std::to_string(initial.Number) + " is not on the chip");
    }
    if (!given.insert(initial.Number).second) {
      throw std::invalid_argument("line " + std::to_string(initial.Number) + " is given twice");
    }
  };
  for (const TInitialLine& initial : config.Exported) check(initial);
  for (const TInitialLine& initial : config.Held) check(initial);
  auto chip = std::make_unique<TSimulatedChip>("gpio-board", config.Count, config.KeepOutputs);
  for (const TInitialLine& initial : config.Held) {
    chip->Hold(initial.Number - config.Base, initial.IsOut, initial.Level);
  }
  return chip;
}
