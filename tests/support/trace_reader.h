// The simulated board's trace as the tests read it back (its format: bridge/trace.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

// One line of the trace file.
struct TTraceLine {
  long long Seq = 0;
  long long MonoMicroseconds = 0;
  long long Pid = 0;
  long long Uid = 0;
  std::string Op;
  std::string Path;
  long long Handle = 0;
  std::string Flags;
  long long Size = 0;
  std::string Data;
  long long Result = 0;
  std::optional<std::string> Errno;
};

// Throws if a line is not a JSON object with exactly the trace's fields.
std::vector<TTraceLine> ReadTrace(const std::string& path);
