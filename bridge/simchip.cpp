// The simulated chip's lines.
#include "simchip.h"

#include <cerrno>

void TSimulatedChip::Hold(int offset, bool isOut, int level) {
  Preset(offset, isOut, level);
  fLines[offset].Held = true;
}

void TSimulatedChip::Preset(int offset, bool isOut, int level) {
  TSimulatedLine& line = fLines[offset];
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
