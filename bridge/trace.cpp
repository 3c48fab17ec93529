// Writing the access trace.
#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "messages.h"

namespace {

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// glibc defines O_LARGEFILE as 0 on 64-bit targets, but the kernel sets its own bit for every
// open there, and the file system is told the kernel's flags.
#if defined(__aarch64__) || defined(__arm__)
constexpr int KERNEL_LARGE_FILE = 0400000;
#else
constexpr int KERNEL_LARGE_FILE = 0100000;
#endif

struct TFlagName {
  int Flag;
  const char* Name;
};

// O_SYNC comes before O_DSYNC, whose bit it includes.
constexpr TFlagName OPEN_FLAGS[] = {
    {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
    {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
    {O_SYNC, "O_SYNC"},           {O_DIRECT, "O_DIRECT"},     {KERNEL_LARGE_FILE, "O_LARGEFILE"},
    {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"}, {O_NOATIME, "O_NOATIME"},
    {O_CLOEXEC, "O_CLOEXEC"},     {O_DSYNC, "O_DSYNC"},       {O_PATH, "O_PATH"},
};

}  // namespace

TTraceLog::TTraceLog(const std::string& path) {
  if (path.empty()) return;
  // The trace holds the callers' uids and data: for root's eyes only. Not through a symbolic
  // link, and not into a file that another user owns or that has other names, which anyone
  // could have put in a shared folder to read it or to have root overwrite another file; so the
  // file is checked before it is emptied.
  fFileDesc =
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  const auto fail = [&](const std::string& why) {
    if (fFileDesc >= 0) close(fFileDesc);
    fFileDesc = -1;
    throw std::runtime_error("cannot write the trace file " + path + ": " + why);
  };
  if (fFileDesc < 0) fail(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  struct stat status {};
  if (fstat(fFileDesc, &status) != 0) fail(std::strerror(errno));
  if (status.st_uid != geteuid()) fail("it belongs to another user");
  if (!S_ISREG(status.st_mode)) return;
  if (status.st_nlink != 1) fail("it has other names (hard links)");
  if (ftruncate(fFileDesc, 0) != 0 || fchmod(fFileDesc, 0600) != 0) fail(std::strerror(errno));
}

TTraceLog::~TTraceLog() {
  if (fFileDesc >= 0) close(fFileDesc);
}

std::string TraceLine(const TTraceEntry& entry, std::uint64_t sequence,
                      std::uint64_t monotonicMicroseconds) {
  std::string line;
  line.reserve(256 + entry.Data.size() * 2);
  line += "{\"seq\":" + std::to_string(sequence);
  line += ",\"mono_us\":" + std::to_string(monotonicMicroseconds);
  line += ",\"pid\":" + std::to_string(entry.Pid);
  line += ",\"uid\":" + std::to_string(entry.Uid);
  line += ",\"op\":" + JsonString(entry.Op);
  line += ",\"path\":" + JsonString(entry.Path);
  line += ",\"fh\":" + std::to_string(entry.Handle);
  line += ",\"flags\":" + JsonString(entry.Flags);
  line += ",\"size\":" + std::to_string(entry.Size);
  line += ",\"data\":" + JsonString(entry.Data);
  line += ",\"result\":" + std::to_string(entry.Result);
  line += ",\"errno\":" + (entry.Error != 0 ? JsonString(ErrnoName(entry.Error)) : "null");
  line += "}\n";
  return line;
}

void TTraceLog::Record(const TTraceEntry& entry) {
  if (fFileDesc < 0) return;
  const std::string line = TraceLine(entry, ++fSequence, MonotonicMicroseconds());
  // One write per line: with O_APPEND, a reader never sees half a line from a finished write.
  const ssize_t written = write(fFileDesc, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size()) && !fFailed) {
    fFailed = true;
    PrintMessage("writing the trace failed: %s",
                 written < 0 ? std::strerror(errno) : "short write");
  }
}

std::string JsonString(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          text += escape;
        } else {
          text += c;
        }
    }
  }
  text += '"';
  return text;
}

std::string ErrnoName(int error) {
  if (const char* name = strerrorname_np(error)) return name;
  return "E" + std::to_string(error);
}

std::string OpenFlagsText(int flags) {
  std::string text;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      text = "O_RDONLY";
      break;
    case O_WRONLY:
      text = "O_WRONLY";
      break;
    default:
      text = "O_RDWR";
  }
  int rest = flags & ~O_ACCMODE;
  for (const TFlagName& flag : OPEN_FLAGS) {
    if ((rest & flag.Flag) == flag.Flag) {
      text += "|";
      text += flag.Name;
      rest &= ~flag.Flag;
    }
  }
  if (rest != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "|0x%x", static_cast<unsigned>(rest));
    text += hex;
  }
  return text;
}
