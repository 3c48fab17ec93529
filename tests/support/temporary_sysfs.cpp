// The temporary sysfs folder and the mapped system calls.
#include "support/temporary_sysfs.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view SYSFS_ROOT = "/sys/class/gpio/";

}  // namespace

TTemporarySysfs::TTemporarySysfs() {
  for (const char* file : {"export", "unexport", "gpio17/direction", "gpio17/value"}) {
    std::filesystem::create_directories((Root() / file).parent_path());
    std::ofstream(Root() / file).flush();
  }
}

std::filesystem::path TTemporarySysfs::Map(const char* sysfsPath) const {
  std::string_view wanted = sysfsPath;
  if (!wanted.starts_with(SYSFS_ROOT)) {
    throw std::runtime_error("not a GPIO sysfs path: " + std::string(wanted));
  }
  wanted.remove_prefix(SYSFS_ROOT.size());
  return Root() / wanted;
}

int TMappedSystemCalls::Open(const char* path, int flags, mode_t mode) {
  return fReal.Open(fSysfs.Map(path).c_str(), flags, mode);
}

ssize_t TMappedSystemCalls::Write(int fd, const void* data, std::size_t count) {
  return fReal.Write(fd, data, count);
}

int TMappedSystemCalls::Close(int fd) {
  return fReal.Close(fd);
}

int TMappedSystemCalls::NanoSleep(const timespec* request, timespec* remaining) {
  return fReal.NanoSleep(request, remaining);
}
