// The temporary sysfs folder and the mapped system calls.
#include "support/temporary_sysfs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSysfsRoot = "/sys/class/gpio/";

}  // namespace

TTemporarySysfs::TTemporarySysfs() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-sysfs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder from " + pattern);
  }
  fRoot = pattern;
  for (const char* file : {"export", "unexport", "gpio17/direction", "gpio17/value"}) {
    std::filesystem::create_directories((fRoot / file).parent_path());
    std::ofstream(fRoot / file).flush();
  }
}

TTemporarySysfs::~TTemporarySysfs() {
  std::error_code ignored;
  std::filesystem::remove_all(fRoot, ignored);
}

std::filesystem::path TTemporarySysfs::Map(const char* sysfsPath) const {
  std::string_view wanted = sysfsPath;
  if (!wanted.starts_with(kSysfsRoot)) {
    throw std::runtime_error("not a GPIO sysfs path: " + std::string(wanted));
  }
  wanted.remove_prefix(kSysfsRoot.size());
  return fRoot / wanted;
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
