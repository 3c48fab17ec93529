// The real system calls behind the seam.
#include "system/systemcalls.h"

#include <fcntl.h>
#include <unistd.h>

int TPosixSystemCalls::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

ssize_t TPosixSystemCalls::Write(int fd, const void* data, std::size_t count) {
  return ::write(fd, data, count);
}

int TPosixSystemCalls::Close(int fd) {
  return ::close(fd);
}

int TPosixSystemCalls::NanoSleep(const timespec* request, timespec* remaining) {
  return ::nanosleep(request, remaining);
}

TSystemCalls& PosixSystemCalls() {
  static TPosixSystemCalls instance;
  return instance;
}
