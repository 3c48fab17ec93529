// A recording fake of the system-call seam: every call is kept with its arguments, as one line of
// text, and answered from a script (or by default: descriptors 3, 4, ..., full writes, success).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "system/systemcalls.h"

class TFakeSystemCalls : public TSystemCalls {
 public:
  // An answer gives the call's result; it may set errno, throw, or fill `remaining` (nanosleep).
  using TAnswer = std::function<long(timespec* remaining)>;

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, std::size_t count) override;
  int Close(int fd) override;
  int NanoSleep(const timespec* request, timespec* remaining) override;

  // Queues answers for the next calls of `name` ("open", "write", "close", "nanosleep").
  void Script(const std::string& name, std::vector<TAnswer> answers);

  // Every call so far, as text, e.g. `write(3, "17", 2) = 2`.
  std::vector<std::string> Calls;

 private:
  // Answers the call `name` from the script, and records `call` with its result.
  long Answer(const std::string& call, const std::string& name, long byDefault,
              timespec* remaining = nullptr);
  std::map<std::string, std::deque<TAnswer>> fScript;
  int fNextDescriptor = 3;
};

// The text the fake records for an open with these arguments, before its result.
std::string OpenCall(const char* path, int flags, mode_t mode);
