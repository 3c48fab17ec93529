// The simulated chip: lines that keep their direction and level in memory, some of them held by
// another consumer from the start, let go as the Raspberry Pi's driver lets them go.
#pragma once

#include <map>
#include <string>

#include "lines.h"

struct TSimulatedLine {
  bool Requested = false;
  bool Held = false;  // by another consumer, for the whole run
  bool IsOut = false;
  int Level = 0;
};

class TSimulatedChip final : public TLineBackend {
 public:
  // keepOutputs: a released output stays an output at its level, as the Raspberry Pi's driver
  // leaves it with persist_gpio_outputs=1; otherwise it becomes an input at its pull.
  TSimulatedChip(std::string label, int count, bool keepOutputs = false)
      : fLabel(std::move(label)), fCount(count), fKeepOutputs(keepOutputs) {}

  // A line another consumer holds, in the given direction and level.
  void Hold(int offset, bool isOut, int level);
  // Sets a line's direction and level as an earlier request left them.
  void Preset(int offset, bool isOut, int level);

  std::string Label() const override { return fLabel; }
  int Count() const override { return fCount; }
  int Request(int offset, const std::string& consumer) override;
  void Release(int offset) override;
  int SetInput(int offset) override;
  int SetOutput(int offset, int level) override;
  int SetValue(int offset, int level) override;
  int GetValue(int offset) override;
  int IsOutput(int offset) override;

  // The level an input floats to: the BCM2835's pull at reset, up on lines 0 to 8, down above.
  static int Pull(int offset) { return offset <= 8 ? 1 : 0; }

  // Every line that is held, requested, or was requested, by offset.
  const std::map<int, TSimulatedLine>& Lines() const { return fLines; }

 private:
  std::string fLabel;
  int fCount;
  bool fKeepOutputs;
  std::map<int, TSimulatedLine> fLines;
};
