// Writing the bridge's messages.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

void PrintMessage(const char* format, ...) {
  // Held across the three writes, so that another thread's message never lands inside this one.
  flockfile(stderr);
  std::fputs("corvane-bridge: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  funlockfile(stderr);
}
