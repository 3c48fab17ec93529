// The diagnostic log's choice of target, and its writes.
#include "components/debuglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

std::optional<std::string> DebugLogFile(int argc, const char* const* argv,
                                        const std::string& programName) {
  constexpr std::string_view kOption = "--debug-log=";
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.starts_with(kOption)) file = std::string(argument.substr(kOption.size()));
  }
  if (file) return file;
  if (const char* variable = std::getenv((programName + "_debuglog").c_str())) {
    return std::string(variable);
  }
  return std::nullopt;
}

TDebugLog::~TDebugLog() {
  if (fDescriptor > STDOUT_FILENO) ::close(fDescriptor);
}

void TDebugLog::SetFile(std::optional<std::string> file) {
  if (fDescriptor > STDOUT_FILENO) ::close(fDescriptor);
  fDescriptor = -1;
  fFile = std::move(file);
}

void TDebugLog::Write(const std::string& text) {
  if (fDescriptor < 0) {
    if (fFile && !fFile->empty()) {
      // Readable by others, writable by the owner only: the log is never a shared drop box.
      fDescriptor = ::open(fFile->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fDescriptor < 0) fDescriptor = STDOUT_FILENO;
  }
  std::string line = text + '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fDescriptor, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

TDebugLog& DebugLog() {
  static TDebugLog log;
  return log;
}
