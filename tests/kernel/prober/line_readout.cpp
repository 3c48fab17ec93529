// Reading the chip's masks; each file is read afresh, so the state is the one after the last step.
#include "line_readout.h"

#include <fstream>
#include <optional>
#include <utility>

namespace {

std::optional<unsigned long> ReadMask(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // Extraction drops the newline after the mask; a missing or empty file ends here without a
  // value.
  if (!(in >> text)) return std::nullopt;
  try {
    std::size_t used = 0;
    // Base 0 lets the prefix decide, so 0x00020000 is read as hexadecimal and has bit 17 set.
    // Comparing used with the length refuses text with anything after the number.
    unsigned long mask = std::stoul(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return mask;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

TLineReadout::TLineReadout(std::string directory) : fDirectory(std::move(directory)) {}

std::string TLineReadout::StateOf(int line) const {
  auto requested = ReadMask(fDirectory + "/requested");
  auto outputs = ReadMask(fDirectory + "/outputs");
  auto levels = ReadMask(fDirectory + "/levels");
  if (!requested || !outputs || !levels || line < 0 || line >= 64) return "unknown";
  auto bit = [line](unsigned long mask) { return (mask >> line) & 1UL; };
  std::string state = bit(*requested) ? "held" : "free";
  state += bit(*outputs) ? " out" : " in";
  state += bit(*levels) ? " 1" : " 0";
  return state;
}
