// The simulated chip: lines that keep their direction and level in memory, some of them held by
// another consumer from the start, let go as the Raspberry Pi's driver lets them go.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lines.h"

struct TChipConfig;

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

  std::string Label() const override { return fLabel; }
  int Count() const override { return fCount; }
  int Request(int offset, const std::string& consumer) override;
  void Release(int offset) override;
  int SetInput(int offset) override;
  int SetOutput(int offset, int level) override;
  int SetValue(int offset, int level) override;
  int GetValue(int offset) override;
  int IsOutput(int offset) override;
  std::map<int, TLineState> States() const override;

  // The level an input floats to: the BCM2835's pull at reset, up on lines 0 to 8, down above.
  static int Pull(int offset) { return offset <= 8 ? 1 : 0; }

 private:
  std::string fLabel;
  int fCount;
  bool fKeepOutputs;
  std::map<int, TSimulatedLine> fLines;
};

// The chip --simulated serves: config's count of lines, labelled gpio-board, with config's held
// lines held (its exported lines are the board's to request again). Throws std::invalid_argument
// for a line of config that is not on the chip, or is given twice.
std::unique_ptr<TSimulatedChip> MakeSimulatedChip(const TChipConfig& config);
