// The simulated chip's lines.
#include "simchip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sysfstree.h"

TSimulatedChip::~TSimulatedChip() {
  if (fDrives >= 0) close(fDrives);
}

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
  line.Edge = TEdge::None;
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

int TSimulatedChip::SetEdge(int offset, TEdge edge) {
  fLines[offset].Edge = edge;
  return 0;
}

void TSimulatedChip::Drive(int offset, int level) {
  if (offset < 0 || offset >= fCount) return;
  TSimulatedLine& line = fLines[offset];
  if (line.IsOut || line.Level == level) return;
  line.Level = level;
  const TEdge fired = level != 0 ? TEdge::Rising : TEdge::Falling;
  if (line.Requested && (line.Edge == fired || line.Edge == TEdge::Both)) fEdges.push_back(offset);
}

void TSimulatedChip::TakeDrivesFrom(const std::string& path) {
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFO " + path + ": " + std::strerror(errno));
  }
  // Open for writing too, so that the end of a writer is no end of file.
  fDrives = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fDrives < 0) {
    throw std::runtime_error("cannot open the FIFO " + path + ": " + std::strerror(errno));
  }
}

std::vector<int> TSimulatedChip::TakeEdges() {
  char buffer[512];
  ssize_t count = 0;
  while (fDrives >= 0 && (count = read(fDrives, buffer, sizeof buffer)) > 0) {
    fPartialDrive.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = fPartialDrive.find('\n')) != std::string::npos;) {
      int offset = 0;
      int level = 0;
      char rest = 0;
      // A line that is not two numbers is passed over, as the module refuses it.
      if (std::sscanf(fPartialDrive.substr(0, end).c_str(), "%d %d %c", &offset, &level, &rest) ==
              2 &&
          (level == 0 || level == 1)) {
        Drive(offset, level);
      }
      fPartialDrive.erase(0, end + 1);
    }
  }
  std::vector<int> edges;
  edges.swap(fEdges);
  return edges;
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
  if (!config.DriveFifo.empty()) chip->TakeDrivesFrom(config.DriveFifo);
  for (const TInitialLine& initial : config.Held) {
    chip->Hold(initial.Number - config.Base, initial.IsOut, initial.Level);
  }
  return chip;
}
