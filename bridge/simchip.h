// The simulated chip: lines that keep their direction and level in memory, some of them held by
// another consumer from the start, let go as the Raspberry Pi's driver lets them go, each with an
// interrupt on the edges of a level driven onto it from outside.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lines.h"

struct TChipConfig;

struct TSimulatedLine {
  bool Requested = false;
  bool Held = false;  // by another consumer, for the whole run
  bool IsOut = false;
  int Level = 0;
  TEdge Edge = TEdge::None;
};

class TSimulatedChip final : public TLineBackend {
 public:
  // keepOutputs: a released output stays an output at its level, as the Raspberry Pi's driver
  // leaves it with persist_gpio_outputs=1; otherwise it becomes an input at its pull.
  TSimulatedChip(std::string label, int count, bool keepOutputs = false)
      : fLabel(std::move(label)), fCount(count), fKeepOutputs(keepOutputs) {}
  ~TSimulatedChip() override;
  TSimulatedChip(const TSimulatedChip&) = delete;
  TSimulatedChip& operator=(const TSimulatedChip&) = delete;

  // A line another consumer holds, in the given direction and level.
  void Hold(int offset, bool isOut, int level);
  // What the world outside puts on the line, as a button would: an input takes the level, and an
  // edge its interrupt watches for is reported; an output keeps the level it drives.
  void Drive(int offset, int level);
  // Makes a FIFO at path (in place of what is there) and takes drives from it, "LINE LEVEL" a
  // line, as TakeEdges is called; throws std::runtime_error when it cannot.
  void TakeDrivesFrom(const std::string& path);

  std::string Label() const override { return fLabel; }
  int Count() const override { return fCount; }
  int Request(int offset, const std::string& consumer) override;
  void Release(int offset) override;
  int SetInput(int offset) override;
  int SetOutput(int offset, int level) override;
  int SetValue(int offset, int level) override;
  int GetValue(int offset) override;
  int IsOutput(int offset) override;
  int SetEdge(int offset, TEdge edge) override;
  int HasInterrupt(int) override { return 1; }
  int EdgeFileDesc() const override { return fDrives; }
  std::vector<int> TakeEdges() override;
  std::map<int, TLineState> States() const override;

  // The level an input floats to: the BCM2835's pull at reset, up on lines 0 to 8, down above.
  static int Pull(int offset) { return offset <= 8 ? 1 : 0; }

 private:
  std::string fLabel;
  int fCount;
  bool fKeepOutputs;
  std::map<int, TSimulatedLine> fLines;
  std::vector<int> fEdges;
  int fDrives = -1;
  std::string fPartialDrive;  // a drive's line not yet read to its end
};

// The chip --simulated serves: config's count of lines, labelled gpio-board, with config's held
// lines held (its exported lines are the board's to request again). Throws std::invalid_argument
// for a line of config that is not on the chip, or is given twice.
std::unique_ptr<TSimulatedChip> MakeSimulatedChip(const TChipConfig& config);
