// The line's sysfs files as plain files in a temporary folder, and the real system calls with
// the sysfs root mapped onto it: tests and benchmarks write real files, with no GPIO chip.
#pragma once

#include <filesystem>

#include "support/files.h"
#include "system/systemcalls.h"

// A temporary folder holding export, unexport, gpio17/direction and gpio17/value; removed with
// everything in it when the object goes.
class TTemporarySysfs {
 public:
  TTemporarySysfs();

  const std::filesystem::path& Root() const { return fFolder.Path(); }
  // Where the window's path (under /sys/class/gpio/) lands in the folder.
  std::filesystem::path Map(const char* sysfsPath) const;

 private:
  TTemporaryFolder fFolder{"corvane-sysfs"};
};

class TMappedSystemCalls final : public TSystemCalls {
 public:
  explicit TMappedSystemCalls(const TTemporarySysfs& sysfs) : fSysfs(sysfs) {}

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, std::size_t count) override;
  int Close(int fd) override;
  int NanoSleep(const timespec* request, timespec* remaining) override;

 private:
  const TTemporarySysfs& fSysfs;
  TSystemCalls& fReal = PosixSystemCalls();
};
