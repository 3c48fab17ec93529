// Files for the tests and their helpers: a temporary folder that goes with everything in it, and
// files and pipes read whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// A new, empty folder under the system's temporary folder, named `prefix` and a unique ending;
// removed with everything in it when the object goes.
class TTemporaryFolder {
 public:
  explicit TTemporaryFolder(std::string_view prefix = "corvane-test");
  ~TTemporaryFolder();
  TTemporaryFolder(const TTemporaryFolder&) = delete;
  TTemporaryFolder& operator=(const TTemporaryFolder&) = delete;

  const std::filesystem::path& Path() const { return fPath; }

 private:
  std::filesystem::path fPath;
};

// The bytes of the file at path; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// What fileDesc delivers until its writers have closed it (or it fails), however it is split.
std::string ReadUntilClosed(int fileDesc);
