// The diagnostic log's choice of target, and its writes.
#include "components/debuglog.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

// A descriptor closed when it goes out of scope, unless released.
class TDescriptor {
 public:
  explicit TDescriptor(int descriptor = -1) : fDescriptor(descriptor) {}
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(TDescriptor&& other) noexcept {
    std::swap(fDescriptor, other.fDescriptor);
    return *this;
  }
  ~TDescriptor() {
    if (fDescriptor >= 0) ::close(fDescriptor);
  }
  int Get() const { return fDescriptor; }
  int Release() { return std::exchange(fDescriptor, -1); }

 private:
  int fDescriptor;
};

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int MAX_LINKS = 40;

bool MayFollow(const struct stat& link) {
  return link.st_uid == 0 || link.st_uid == ::geteuid();
}

// procfs's links (/proc/self, /proc/self/fd/N behind /dev/stderr) name what they point at, not
// where to find it by name, so the kernel follows those; they lead to no further name lookups.
bool IsProcLink(int descriptor) {
  struct statfs system {};
  return ::fstatfs(descriptor, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The one place where a file is opened for the log: the path is walked one name at a time, and
// a symbolic link is followed only where the running user or root owns it (the rule of the
// kernel's protected_symlinks, applied everywhere), so that a link planted in a folder others
// may write cannot choose the file. Nothing here waits: a FIFO without a reader fails at once,
// and what is not a regular file or a terminal is refused. -1 when the file cannot be used.
int OpenLogFile(std::string path) {
  constexpr int LOG_OPEN_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  TDescriptor folder(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return -1;
  TDescriptor file;
  int links = 0;
  std::string_view rest = path;
  while (file.Get() < 0) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    const std::string name(rest.substr(0, end));
    const bool last = end == std::string_view::npos;
    if (name.empty()) return -1;  // the path names a folder
    rest = last ? std::string_view() : rest.substr(end);

    TDescriptor next(
        last ? ::openat(folder.Get(), name.c_str(), LOG_OPEN_FLAGS | O_CREAT | O_NOFOLLOW, 0644)
             : -1);
    if (next.Get() >= 0) {
      file = std::move(next);
      break;
    }
    if (last && errno != ELOOP) return -1;
    // A folder on the way, or a link: looked at without following it.
    TDescriptor entry(::openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (entry.Get() < 0 || ::fstat(entry.Get(), &status) != 0) return -1;
    if (S_ISDIR(status.st_mode) && !last) {
      folder = std::move(entry);
      continue;
    }
    if (!S_ISLNK(status.st_mode) || !MayFollow(status) || ++links > MAX_LINKS) return -1;
    if (IsProcLink(entry.Get())) {
      TDescriptor followed(::openat(folder.Get(), name.c_str(),
                                    last ? LOG_OPEN_FLAGS : O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (followed.Get() < 0) return -1;
      (last ? file : folder) = std::move(followed);
      continue;
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(entry.Get(), "", target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return -1;
    // The link's target takes its place in what is left of the path.
    path = std::string(target, static_cast<std::size_t>(length)) + std::string(rest);
    rest = path;
    if (path.starts_with('/')) {
      folder = TDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (folder.Get() < 0) return -1;
    }
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode) && !::isatty(file.Get())) return -1;
  // Writes to a terminal wait their turn like any other program's.
  ::fcntl(file.Get(), F_SETFL, O_WRONLY | O_APPEND);
  return file.Release();
}

// How much of the text reached the descriptor: all of it, unless a write failed on the way.
std::size_t WriteAll(int descriptor, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

}  // namespace

std::optional<std::string> DebugLogFile(int argc, const char* const* argv,
                                        const std::string& programName) {
  constexpr std::string_view DEBUG_LOG_OPTION = "--debug-log=";
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.starts_with(DEBUG_LOG_OPTION))
      file = std::string(argument.substr(DEBUG_LOG_OPTION.size()));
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
  fLineUnfinished = false;
  fFile = std::move(file);
}

void TDebugLog::Write(const std::string& text) {
  if (fDescriptor < 0) {
    if (fFile && !fFile->empty()) fDescriptor = OpenLogFile(*fFile);
    if (fDescriptor < 0) fDescriptor = STDOUT_FILENO;
  }
  const std::string line = text + '\n';
  std::string_view rest = line;
  if (fDescriptor != STDOUT_FILENO) {
    // A message's first part, when the file took no more of it, is left on a line of its own:
    // the line break that ends it is the file's, not the message's, which the rest carries to
    // standard output. Until the file takes that line break it takes no other message, so that
    // none continues the piece.
    if (fLineUnfinished) fLineUnfinished = WriteAll(fDescriptor, "\n") != 1;
    if (!fLineUnfinished) {
      const std::size_t written = WriteAll(fDescriptor, rest);
      rest.remove_prefix(written);
      if (written > 0 && !rest.empty()) fLineUnfinished = WriteAll(fDescriptor, "\n") != 1;
    }
  }
  // What the file refuses (a full disk, a size limit) is not lost, nor written twice: standard
  // output gets the part of the message that the file did not take.
  WriteAll(STDOUT_FILENO, rest);
}

TDebugLog& DebugLog() {
  static TDebugLog log;
  return log;
}
