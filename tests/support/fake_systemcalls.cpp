// The recording fake of the system-call seam.
#include "support/fake_systemcalls.h"

#include <cstdio>
#include <string_view>

#include "support/bytes.h"

std::string OpenCall(const char* path, int flags, mode_t mode) {
  char call[512];
  std::snprintf(call, sizeof call, "open(\"%s\", 0%o, 0%o)", path, static_cast<unsigned>(flags),
                static_cast<unsigned>(mode));
  return call;
}

long TFakeSystemCalls::Answer(const std::string& call, const std::string& name, long byDefault,
                              timespec* remaining) {
  auto& queue = fScript[name];
  long result = byDefault;
  if (!queue.empty()) {
    TAnswer answer = std::move(queue.front());
    queue.pop_front();
    try {
      result = answer(remaining);
    } catch (...) {
      Calls.push_back(call + " threw");
      throw;
    }
  }
  Calls.push_back(call + " = " + std::to_string(result));
  return result;
}

int TFakeSystemCalls::Open(const char* path, int flags, mode_t mode) {
  const int result = static_cast<int>(Answer(OpenCall(path, flags, mode), "open", fNextDescriptor));
  if (result == fNextDescriptor) ++fNextDescriptor;
  return result;
}

ssize_t TFakeSystemCalls::Write(int fd, const void* data, std::size_t count) {
  const std::string call = "write(" + std::to_string(fd) + ", " +
                           QuoteBytes(std::string_view(static_cast<const char*>(data), count)) +
                           ", " + std::to_string(count) + ")";
  return Answer(call, "write", fd < 0 ? -1 : static_cast<long>(count));
}

int TFakeSystemCalls::Close(int fd) {
  return static_cast<int>(Answer("close(" + std::to_string(fd) + ")", "close", fd < 0 ? -1 : 0));
}

int TFakeSystemCalls::NanoSleep(const timespec* request, timespec* remaining) {
  const long long nanoseconds = request->tv_sec * 1000000000LL + request->tv_nsec;
  return static_cast<int>(
      Answer("nanosleep(" + std::to_string(nanoseconds) + "ns)", "nanosleep", 0, remaining));
}

void TFakeSystemCalls::Script(const std::string& name, std::vector<TAnswer> answers) {
  for (auto& answer : answers) fScript[name].push_back(std::move(answer));
}
