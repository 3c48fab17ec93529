// The state of the chip's lines as the chip itself reports it, read from outside the GPIO files:
// a directory with the files requested, outputs and levels, each a mask with one bit per line
// (the test chip's module parameters show them so).
#pragma once

#include <string>

class TLineReadout {
 public:
  explicit TLineReadout(std::string directory);

  // "held out 1", "free in 0", ...; "unknown" when the readout cannot be read.
  std::string StateOf(int line) const;

 private:
  std::string fDirectory;
};
