// The layer's diagnostic log: standard output, or a file the user names.
#pragma once

#include <optional>
#include <string>

// The file named by the last "--debug-log=" argument or, without one, by the environment variable
// "<programName>_debuglog"; none means standard output.
std::optional<std::string> DebugLogFile(int argc, const char* const* argv,
                                        const std::string& programName);

class TDebugLog {
 public:
  ~TDebugLog();
  // Directs later messages to `file`, or to standard output when there is none.
  void SetFile(std::optional<std::string> file);
  // Writes `text` and a line break. The file is opened (appended to, or created) on the first
  // message, so that a run with nothing to report leaves no file behind. Standard output takes
  // the messages when the file cannot be opened without waiting, is neither a regular file nor a
  // terminal, or lies behind a symbolic link that neither the running user nor root owns, and
  // takes whatever of a message the file refuses: all of it, or the rest of one it took in part.
  // Each byte is thus in one place only. The line of such a part in the file is ended as soon as
  // the file takes a line break, and the file takes no later message before.
  void Write(const std::string& text);

 private:
  std::optional<std::string> fFile;
  int fDescriptor = -1;
  // The file's last line is a message's first part, not yet ended.
  bool fLineUnfinished = false;
};

TDebugLog& DebugLog();
