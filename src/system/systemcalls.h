// The narrow seam between the program and the kernel: the four system calls that drive a GPIO
// line. Production code always goes through it; unit tests substitute a recording fake.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>

class TSystemCalls {
 public:
  virtual ~TSystemCalls() = default;

  // Each mirrors its POSIX namesake exactly, including -1 and errno on failure.
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, std::size_t count) = 0;
  virtual int Close(int fd) = 0;
  virtual int NanoSleep(const timespec* request, timespec* remaining) = 0;
};

// The implementation that calls the C library directly.
class TPosixSystemCalls final : public TSystemCalls {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, std::size_t count) override;
  int Close(int fd) override;
  int NanoSleep(const timespec* request, timespec* remaining) override;
};

// The one instance the program uses.
TSystemCalls& PosixSystemCalls();
