// The simulated chip: lines that keep their direction and level in memory, some of them held by
// another consumer from the start.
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
  TSimulatedChip(std::string label, int count) : fLabel(std::move(label)), fCount(count) {}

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

  // Every line that is held, requested, or was requested, by offset.
  const std::map<int, TSimulatedLine>& Lines() const { return fLines; }

 private:
  std::string fLabel;
  int fCount;
  std::map<int, TSimulatedLine> fLines;
};
