// The FUSE operations of the sysfs tree.
#include "gpiofs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

#include "messages.h"
#include "privileges.h"

namespace {

// How long, in seconds, the kernel may keep a name and a node's attributes.
constexpr double CACHE_TIMEOUT = 1.0;
// sysfs's block size, which statvfs and stat show.
constexpr unsigned long BLOCK_SIZE = 4096;
// A node's id is its kind and its number together: the line's for a line's nodes, the chip's
// base for a chip's; the directory's is FUSE_ROOT_ID. Numbers of lines and of chips may be the
// same, their kinds never are.
constexpr fuse_ino_t KINDS = 32;
static_assert(static_cast<fuse_ino_t>(TNodeKind::ChipUevent) < KINDS);

// The nodes of a line's folder for the kernel to forget when they go: its attribute files, and
// the kernel's entries where they were looked up; and every node of a chip's folder.
constexpr TNodeKind LINE_FILE_NODES[] = {TNodeKind::LineDir, TNodeKind::Direction, TNodeKind::Value,
                                         TNodeKind::ActiveLow, TNodeKind::Edge};
constexpr TNodeKind LINE_ENTRY_NODES[] = {TNodeKind::LineDevice, TNodeKind::LineSubsystem,
                                          TNodeKind::LineUevent};
constexpr TNodeKind CHIP_NODES[] = {
    TNodeKind::ChipDir,    TNodeKind::ChipBase,      TNodeKind::ChipLabel, TNodeKind::ChipCount,
    TNodeKind::ChipDevice, TNodeKind::ChipSubsystem, TNodeKind::ChipUevent};

bool IsChipNode(TNodeKind kind) {
  return std::ranges::find(CHIP_NODES, kind) != std::end(CHIP_NODES);
}

bool IsLineNode(TNodeKind kind) {
  return std::ranges::find(LINE_FILE_NODES, kind) != std::end(LINE_FILE_NODES) ||
         std::ranges::find(LINE_ENTRY_NODES, kind) != std::end(LINE_ENTRY_NODES);
}

fuse_ino_t NodeId(const TNode& node) {
  const int number = IsChipNode(node.Kind) ? node.Chip : node.Line;
  return static_cast<fuse_ino_t>(number + 1) * KINDS + static_cast<fuse_ino_t>(node.Kind) + 1;
}

TGpioFs& Fs(fuse_req_t req) {
  return *static_cast<TGpioFs*>(fuse_req_userdata(req));
}

// No C++ exception may unwind through libfuse's C frames; a request whose answer failed is
// answered EIO. The ones that get no answer (forget) have no call here.
template <typename TCall>
void Guarded(fuse_req_t req, const char* op, TCall&& call) noexcept {
  try {
    call(Fs(req));
    return;
  } catch (const std::exception& error) {
    PrintMessage("%s failed: %s", op, error.what());
  } catch (...) {
    PrintMessage("%s failed", op);
  }
  fuse_reply_err(req, EIO);
}

void LookupName(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Guarded(req, "lookup", [&](TGpioFs& fs) { fs.Lookup(req, parent, name); });
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Guarded(req, "getattr", [&](TGpioFs& fs) { fs.GetAttributes(req, ino); });
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* wanted, int valid, fuse_file_info*) {
  Guarded(req, "setattr", [&](TGpioFs& fs) { fs.SetAttributes(req, ino, *wanted, valid); });
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  Guarded(req, "readlink", [&](TGpioFs& fs) { fs.ReadLink(req, ino); });
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  Guarded(req, "opendir", [&](TGpioFs& fs) { fs.OpenDirectory(req, ino, file); });
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info*) {
  Guarded(req, "readdir", [&](TGpioFs& fs) { fs.ReadDirectory(req, ino, size, offset); });
}

void OpenFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  Guarded(req, "open", [&](TGpioFs& fs) { fs.Open(req, ino, file); });
}

void ReadFile(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
              fuse_file_info* file) {
  Guarded(req, "read", [&](TGpioFs& fs) { fs.Read(req, ino, size, offset, file); });
}

void WriteFile(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size, off_t,
               fuse_file_info* file) {
  Guarded(req, "write", [&](TGpioFs& fs) { fs.Write(req, ino, data, size, file); });
}

void FlushFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  Guarded(req, "flush", [&](TGpioFs& fs) { fs.Flush(req, ino, file); });
}

void ReleaseFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  Guarded(req, "release", [&](TGpioFs& fs) { fs.Release(req, ino, file); });
}

void PollFile(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file, fuse_pollhandle* handle) {
  try {
    Fs(req).Poll(req, ino, file, handle);
    return;
  } catch (const std::exception& error) {
    PrintMessage("poll failed: %s", error.what());
  } catch (...) {
    PrintMessage("poll failed");
  }
  if (handle != nullptr) fuse_pollhandle_destroy(handle);
  fuse_reply_err(req, EIO);
}

void StatFileSystem(fuse_req_t req, fuse_ino_t) {
  Guarded(req, "statfs", [&](TGpioFs& fs) { fs.StatFs(req); });
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info*) {
  Guarded(req, "create", [&](TGpioFs& fs) { fs.Refuse(req, "create", parent, name, EACCES); });
}

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, dev_t) {
  Guarded(req, "mknod", [&](TGpioFs& fs) { fs.Refuse(req, "mknod", parent, name, EPERM); });
}

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Guarded(req, "mkdir", [&](TGpioFs& fs) { fs.Refuse(req, "mkdir", parent, name, EPERM); });
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Guarded(req, "unlink", [&](TGpioFs& fs) { fs.Refuse(req, "unlink", parent, name, EPERM); });
}

void RemoveDirectory(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Guarded(req, "rmdir", [&](TGpioFs& fs) { fs.Refuse(req, "rmdir", parent, name, EPERM); });
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t, const char*,
            unsigned) {
  Guarded(req, "rename", [&](TGpioFs& fs) { fs.Refuse(req, "rename", parent, name, EPERM); });
}

void Symlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
  Guarded(req, "symlink", [&](TGpioFs& fs) { fs.Refuse(req, "symlink", parent, name, EPERM); });
}

void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char* name) {
  Guarded(req, "link", [&](TGpioFs& fs) { fs.Refuse(req, "link", parent, name, EPERM); });
}

fuse_lowlevel_ops MakeOperations(bool flushes) {
  fuse_lowlevel_ops operations{};
  operations.lookup = LookupName;
  operations.getattr = GetAttr;
  operations.setattr = SetAttr;
  operations.readlink = ReadLink;
  operations.opendir = OpenDir;
  operations.readdir = ReadDir;
  operations.open = OpenFile;
  operations.read = ReadFile;
  operations.write = WriteFile;
  // Without a flush operation the kernel stops asking after the first close, which then returns
  // 0 as sysfs does: flush only has something to do for the trace.
  if (flushes) operations.flush = FlushFile;
  operations.release = ReleaseFile;
  operations.poll = PollFile;
  operations.statfs = StatFileSystem;
  operations.create = Create;
  operations.mknod = MakeNode;
  operations.mkdir = MakeDirectory;
  operations.unlink = Unlink;
  operations.rmdir = RemoveDirectory;
  operations.rename = Rename;
  operations.symlink = Symlink;
  operations.link = Link;
  return operations;
}

std::string_view TracePath(std::string_view path) {
  return path.empty() ? std::string_view(".") : path;
}

}  // namespace

TGpioFs::TGpioFs(TSysfsTree& tree, TTraceLog& trace, TStateFile& state)
    : fTree(tree), fFiles(tree), fTrace(trace), fState(state) {
  // Told while the unexport's write is answered, so that its answer comes after the kernel has
  // forgotten the line, and the caller's next look finds it gone.
  fTree.OnUnexport([this](int line) {
    ForgetAttributes(line);
    fEntriesLookedUp.erase(line);
  });
}

TGpioFs::~TGpioFs() {
  StopWatchingEdges();
  fTree.OnUnexport(nullptr);
  for (const auto& [file, handle] : fPolls) fuse_pollhandle_destroy(handle);
}

const fuse_lowlevel_ops& TGpioFs::Operations() const {
  static const fuse_lowlevel_ops traced = MakeOperations(true);
  static const fuse_lowlevel_ops untraced = MakeOperations(false);
  return fTrace.Enabled() ? traced : untraced;
}

void TGpioFs::Serving(fuse_session* session) {
  if (session == nullptr) StopWatchingEdges();
  {
    std::lock_guard lock(fMutex);
    fSession = session;
  }
  if (session == nullptr || fEdgeWatch.joinable()) return;
  // Without the thread the files still serve, but no poll is woken by an edge. It runs whatever
  // the chips now, as a chip that comes may have edges.
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  const int set = wakeFd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
    PrintMessage("cannot watch the chips' edges: %s", std::strerror(errno));
    if (set >= 0) close(set);
    if (wakeFd >= 0) close(wakeFd);
    return;
  }
  {
    // The chips' thread may change them meanwhile.
    std::lock_guard lock(fMutex);
    fEdgeWake = wakeFd;
    fEdgeSet = set;
    for (const std::shared_ptr<TLineBackend>& chip : fTree.Chips()) WatchChipEdges(*chip);
  }
  // The thread takes no signal but the one that drops its privileges: the request thread answers
  // those that end the loop, and this one is ended through fEdgeWake.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigdelset(&all, PrivilegeDropSignal());
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    fEdgeWatch = std::thread([this] { WatchEdges(); });
  } catch (const std::exception& error) {
    PrintMessage("cannot watch the chips' edges: %s", error.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!fEdgeWatch.joinable()) StopWatchingEdges();
}

void TGpioFs::StopWatchingEdges() {
  if (fEdgeWatch.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(fEdgeWake, &one, sizeof one);
    fEdgeWatch.join();
  }
  std::lock_guard lock(fMutex);
  if (fEdgeSet >= 0) close(fEdgeSet);
  if (fEdgeWake >= 0) close(fEdgeWake);
  fEdgeSet = fEdgeWake = -1;
}

void TGpioFs::WatchChipEdges(const TLineBackend& chip) {
  const int edges = chip.EdgeFileDesc();
  if (fEdgeSet < 0 || edges < 0) return;
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.ptr = const_cast<TLineBackend*>(&chip);
  if (epoll_ctl(fEdgeSet, EPOLL_CTL_ADD, edges, &watched) != 0) {
    PrintMessage("cannot watch the edges of %s: %s", chip.Label().c_str(), std::strerror(errno));
  }
}

void TGpioFs::UnwatchChipEdges(const TLineBackend& chip) {
  const int edges = chip.EdgeFileDesc();
  if (fEdgeSet >= 0 && edges >= 0) epoll_ctl(fEdgeSet, EPOLL_CTL_DEL, edges, nullptr);
}

void TGpioFs::WatchEdges() {
  epoll_event ready[8];
  while (true) {
    const int count = epoll_wait(fEdgeSet, ready, 8, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      PrintMessage("watching the chips' edges: %s", std::strerror(errno));
      return;
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.ptr == nullptr) return;
    }
    try {
      TakeEdges();
    } catch (const std::exception& error) {
      PrintMessage("taking the chips' edges: %s", error.what());
    }
  }
}

void TGpioFs::WakeGonePolls() {
  for (auto waiting = fPolls.begin(); waiting != fPolls.end();) {
    if (fFiles.CurrentNodeOf(waiting->first)) {
      ++waiting;
      continue;
    }
    if (fSession != nullptr) fuse_lowlevel_notify_poll(waiting->second);
    fuse_pollhandle_destroy(waiting->second);
    waiting = fPolls.erase(waiting);
  }
}

void TGpioFs::TakeEdges() {
  std::lock_guard lock(fMutex);
  for (const int line : fTree.TakeEdges()) {
    TTraceEntry entry;
    entry.Op = "edge";
    const std::string path = "gpio" + std::to_string(line);
    entry.Path = path;
    fTrace.Record(entry);
    // A notification of a poll takes no lock a request holds, as the kernel only wakes the
    // waiters, which ask again.
    for (const std::uint64_t file : fFiles.ValueHandles(line)) {
      const auto waiting = fPolls.find(file);
      if (waiting == fPolls.end()) continue;
      if (fSession != nullptr) fuse_lowlevel_notify_poll(waiting->second);
      fuse_pollhandle_destroy(waiting->second);
      fPolls.erase(waiting);
    }
  }
  // The simulated chip's drives change its levels.
  fState.Write(fTree);
}

TTraceEntry TGpioFs::Entry(fuse_req_t req, const char* op, std::string_view path,
                           std::uint64_t handle) const {
  const fuse_ctx* context = fuse_req_ctx(req);
  TTraceEntry entry;
  entry.Op = op;
  entry.Pid = context->pid;
  entry.Uid = context->uid;
  entry.Path = TracePath(path);
  entry.Handle = handle;
  return entry;
}

void TGpioFs::Finish(TTraceEntry& entry, long result) {
  entry.Result = result < 0 ? -1 : result;
  entry.Error = result < 0 ? static_cast<int>(-result) : 0;
  fTrace.Record(entry);
}

std::optional<TNode> TGpioFs::NodeOf(fuse_ino_t ino) const {
  if (ino == 0) return std::nullopt;
  const fuse_ino_t kind = (ino - 1) % KINDS;
  if (kind > static_cast<fuse_ino_t>(TNodeKind::ChipUevent)) return std::nullopt;
  const int number = static_cast<int>((ino - 1) / KINDS) - 1;
  TNode node{static_cast<TNodeKind>(kind)};
  (IsChipNode(node.Kind) ? node.Chip : node.Line) = number;
  if ((number >= 0) != (IsLineNode(node.Kind) || IsChipNode(node.Kind)) || NodeId(node) != ino) {
    return std::nullopt;
  }
  return node;
}

std::string TGpioFs::TracedPathOf(fuse_ino_t ino) const {
  if (!fTrace.Enabled()) return {};
  const std::optional<TNode> node = NodeOf(ino);
  return node ? TSysfsTree::PathOf(*node) : std::string();
}

bool TGpioFs::Exists(const TNode& node) const {
  if (IsChipNode(node.Kind)) {
    return fTree.Lookup("/gpiochip" + std::to_string(node.Chip)).has_value();
  }
  return !IsLineNode(node.Kind) || fTree.Lookup("/gpio" + std::to_string(node.Line)).has_value();
}

struct stat TGpioFs::StatOf(const TNode& node) const {
  const TNodeAttributes found = fTree.Attributes(node);
  struct stat attributes {};
  attributes.st_ino = NodeId(node);
  attributes.st_mode = found.Mode;
  attributes.st_nlink = TSysfsTree::IsDirectory(node) ? 2 : 1;
  attributes.st_uid = found.Uid;
  attributes.st_gid = found.Gid;
  attributes.st_size = found.Size;
  attributes.st_blksize = BLOCK_SIZE;
  attributes.st_atim = found.Time;
  attributes.st_mtim = found.Time;
  attributes.st_ctim = found.Time;
  return attributes;
}

void TGpioFs::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> dir = NodeOf(parent);
  std::optional<TNode> node;
  if (dir && TSysfsTree::IsDirectory(*dir) && Exists(*dir)) {
    const std::string dirPath = TSysfsTree::PathOf(*dir);
    node = fTree.Lookup("/" + dirPath + (dirPath.empty() ? "" : "/") + name);
  }
  // A missing name is not traced: anyone may ask for names, as fast as they like. Nor is it
  // kept (no negative entry), as a line's directory appears with its export.
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (node->Kind == TNodeKind::LineDevice || node->Kind == TNodeKind::LineSubsystem ||
      node->Kind == TNodeKind::LineUevent) {
    fEntriesLookedUp.insert(node->Line);
  }
  fuse_entry_param entry{};
  entry.ino = NodeId(*node);
  entry.attr = StatOf(*node);
  entry.attr_timeout = CACHE_TIMEOUT;
  entry.entry_timeout = CACHE_TIMEOUT;
  fuse_reply_entry(req, &entry);
}

void TGpioFs::GetAttributes(fuse_req_t req, fuse_ino_t ino) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat attributes = StatOf(*node);
  if (Exists(*node)) {
    fuse_reply_attr(req, &attributes, CACHE_TIMEOUT);
  } else if (TSysfsTree::IsDirectory(*node)) {
    // Every path to a line's file goes through its directory, whose attributes the kernel is
    // told to forget at the unexport: this is what makes a kept name fail.
    fuse_reply_err(req, ENOENT);
  } else {
    // A file of a line that has gone is asked about only by a descriptor kept across its
    // unexport (fstat), which the kernel's files still answer. The answer is not kept, so that a
    // later export's files are asked about afresh.
    fuse_reply_attr(req, &attributes, 0);
  }
}

void TGpioFs::SetAttributes(fuse_req_t req, fuse_ino_t ino, const struct stat& wanted, int valid) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  if (!node) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // A file of a line that has gone is reached only through a descriptor kept across the
  // unexport (fchmod), which sysfs lets change the removed file: 0, with nothing to show for it.
  const bool exists = Exists(*node);
  const bool reached = exists || !TSysfsTree::IsDirectory(*node);
  const std::string path = TSysfsTree::PathOf(*node);
  long result = 0;
  const auto step = [&](const char* op, std::string flags, auto&& apply) {
    if (result != 0) return;
    TTraceEntry entry = Entry(req, op, path, 0);
    entry.Flags = std::move(flags);
    result = !reached ? -ENOENT : exists ? apply() : 0;
    Finish(entry, result);
  };
  if (valid & FUSE_SET_ATTR_MODE) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(wanted.st_mode & 07777));
    step("chmod", octal,
         [&] { return fTree.SetMode(*node, wanted.st_mode) ? 0L : static_cast<long>(-EPERM); });
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? wanted.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? wanted.st_gid : static_cast<gid_t>(-1);
    step("chown",
         std::to_string(static_cast<int>(uid)) + ":" + std::to_string(static_cast<int>(gid)),
         [&] { return fTree.SetOwner(*node, uid, gid) ? 0L : static_cast<long>(-EPERM); });
  }
  // A shell's "echo 17 > export" opens with O_TRUNC, which sysfs ignores, as it does times.
  if (valid & FUSE_SET_ATTR_SIZE) step("truncate", "", [] { return 0L; });
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) step("utimens", "", [] { return 0L; });
  if (result != 0) {
    fuse_reply_err(req, static_cast<int>(-result));
  } else {
    const struct stat attributes = StatOf(*node);
    fuse_reply_attr(req, &attributes, exists ? CACHE_TIMEOUT : 0);
  }
}

void TGpioFs::ReadLink(fuse_req_t req, fuse_ino_t ino) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  // A name is looked up before it is read, so a link asked for exists but where its folder has
  // gone since: not traced, as lookups are not.
  const std::string target =
      node && TSysfsTree::IsLink(*node) && Exists(*node) ? fTree.LinkTarget(*node) : std::string();
  if (target.empty()) {
    fuse_reply_err(req, node && !TSysfsTree::IsLink(*node) ? EINVAL : ENOENT);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void TGpioFs::OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  if (!node || !Exists(*node)) {
    fuse_reply_err(req, ENOENT);
  } else if (!TSysfsTree::IsDirectory(*node)) {
    fuse_reply_err(req, ENOTDIR);
  } else {
    fuse_reply_open(req, file);
  }
}

void TGpioFs::ReadDirectory(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  const std::string path = node ? TSysfsTree::PathOf(*node) : std::string();
  // A listing is one request from its start, however many the kernel takes to read it.
  const bool traced = offset == 0;
  TTraceEntry entry = Entry(req, "readdir", path, 0);
  const auto refuse = [&](int error) {
    if (traced) Finish(entry, -error);
    fuse_reply_err(req, error);
  };
  if (!node || !Exists(*node)) return refuse(ENOENT);
  if (!TSysfsTree::IsDirectory(*node)) return refuse(ENOTDIR);

  struct TName {
    std::string Name;
    fuse_ino_t Ino;
    mode_t Type;
  };
  std::vector<TName> names{{".", ino, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}};
  for (const std::string& name : fTree.List(*node)) {
    const std::optional<TNode> child = fTree.Lookup("/" + path + (path.empty() ? "" : "/") + name);
    if (child) {
      const mode_t type = TSysfsTree::IsDirectory(*child) ? S_IFDIR
                          : TSysfsTree::IsLink(*child)    ? S_IFLNK
                                                          : S_IFREG;
      names.push_back({name, NodeId(*child), type});
    }
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t index = static_cast<std::size_t>(std::max<off_t>(offset, 0));
       index < names.size(); ++index) {
    struct stat attributes {};
    attributes.st_ino = names[index].Ino;
    attributes.st_mode = names[index].Type;
    const std::size_t needed =
        fuse_add_direntry(req, buffer.data() + used, size - used, names[index].Name.c_str(),
                          &attributes, static_cast<off_t>(index + 1));
    if (needed > size - used) break;
    used += needed;
  }
  if (traced) Finish(entry, 0);
  fuse_reply_buf(req, buffer.data(), used);
}

void TGpioFs::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> node = NodeOf(ino);
  const std::string path = node ? TSysfsTree::PathOf(*node) : std::string();
  TTraceEntry entry = Entry(req, "open", path, 0);
  // Spelling the flags out costs more than the rest of an open's answer, and only the trace reads
  // them.
  if (fTrace.Enabled()) entry.Flags = OpenFlagsText(file->flags);
  long handle = node ? fFiles.Open("/" + path, file->flags) : -ENOENT;
  if (handle > 0 && (file->flags & O_DIRECT)) {
    // sysfs has no direct I/O: the kernel refuses it once the file is open.
    fFiles.Release(static_cast<std::uint64_t>(handle));
    handle = -EINVAL;
  }
  if (handle < 0) {
    Finish(entry, handle);
    fuse_reply_err(req, static_cast<int>(-handle));
    return;
  }
  file->fh = static_cast<std::uint64_t>(handle);
  // Every read and write must reach the tree as the program made it.
  file->direct_io = 1;
  file->keep_cache = 0;
  entry.Handle = file->fh;
  Finish(entry, 0);
  fuse_reply_open(req, file);
}

void TGpioFs::Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                   fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::string path = TracedPathOf(ino);
  TTraceEntry entry = Entry(req, "read", path, file->fh);
  entry.Size = size;
  if (fReadBuffer.size() < size) fReadBuffer.resize(size);
  const long count = fFiles.Read(file->fh, fReadBuffer.data(), size, offset);
  if (count > 0) entry.Data = std::string_view(fReadBuffer.data(), static_cast<std::size_t>(count));
  Finish(entry, count);
  if (count < 0) {
    fuse_reply_err(req, static_cast<int>(-count));
  } else {
    fuse_reply_buf(req, fReadBuffer.data(), static_cast<std::size_t>(count));
  }
}

void TGpioFs::Write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size,
                    fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::string path = TracedPathOf(ino);
  TTraceEntry entry = Entry(req, "write", path, file->fh);
  entry.Size = size;
  entry.Data = std::string_view(data, size);
  const long result = fFiles.Write(file->fh, entry.Data);
  if (result > 0) fState.Write(fTree);
  Finish(entry, result);
  if (result < 0) {
    fuse_reply_err(req, static_cast<int>(-result));
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(result));
  }
}

void TGpioFs::Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::string path = TracedPathOf(ino);
  TTraceEntry entry = Entry(req, "flush", path, file->fh);
  // close() returns what flush does, and on sysfs close never fails.
  Finish(entry, 0);
  fuse_reply_err(req, 0);
}

void TGpioFs::Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  const std::string path = TracedPathOf(ino);
  TTraceEntry entry = Entry(req, "release", path, file->fh);
  fFiles.Release(file->fh);
  if (const auto waiting = fPolls.find(file->fh); waiting != fPolls.end()) {
    fuse_pollhandle_destroy(waiting->second);
    fPolls.erase(waiting);
  }
  Finish(entry, 0);
  fuse_reply_err(req, 0);
}

void TGpioFs::Poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file, fuse_pollhandle* handle) {
  std::lock_guard lock(fMutex);
  const std::string path = TracedPathOf(ino);
  TTraceEntry entry = Entry(req, "poll", path, file->fh);
  const unsigned events = fFiles.Poll(file->fh);
  // The kernel asks again once told; only the last poll of a handle waits.
  if (const auto waiting = fPolls.find(file->fh); waiting != fPolls.end()) {
    fuse_pollhandle_destroy(waiting->second);
    fPolls.erase(waiting);
  }
  if (handle != nullptr) {
    if ((events & POLLPRI) != 0) {
      fuse_pollhandle_destroy(handle);
    } else {
      fPolls[file->fh] = handle;
    }
  }
  Finish(entry, events);
  fuse_reply_poll(req, events);
}

void TGpioFs::StatFs(fuse_req_t req) {
  // What sysfs's statfs shows, but for its type, which is FUSE's.
  struct statvfs answer {};
  answer.f_bsize = BLOCK_SIZE;
  answer.f_frsize = BLOCK_SIZE;
  answer.f_namemax = NAME_MAX;
  fuse_reply_statfs(req, &answer);
}

void TGpioFs::Refuse(fuse_req_t req, const char* op, fuse_ino_t parent, const char* name,
                     int error) {
  std::lock_guard lock(fMutex);
  const std::optional<TNode> dir = NodeOf(parent);
  const std::string dirPath = dir ? TSysfsTree::PathOf(*dir) : std::string();
  const std::string path = dirPath + (dirPath.empty() ? "" : "/") + name;
  TTraceEntry entry = Entry(req, op, path, 0);
  Finish(entry, -error);
  fuse_reply_err(req, error);
}

void TGpioFs::ForgetAttributes(int line) {
  if (fSession == nullptr) return;
  // Only the inodes' attributes: an offset below 0 leaves the kernel's page cache alone, whose
  // invalidation would wait for the lock of a page that a read of the file holds while it waits
  // for this very thread (a readahead, posix_fadvise WILLNEED or a private mapping's fault read
  // pages even of direct-I/O files). This takes no lock that a request holds, so it may be done
  // while one is answered, and from any thread. The kernel's names stay, as they may: a lookup
  // through the directory asks for its attributes afresh, and gets ENOENT once the line has
  // gone. The answer is 0, or ENOENT for an inode the kernel does not have.
  for (TNodeKind kind : LINE_FILE_NODES)
    fuse_lowlevel_notify_inval_inode(fSession, NodeId(TNode{kind, line}), -1, 0);
  // Each is one more write to the kernel, which the unexport's answer waits for: only where the
  // kernel was given one.
  if (fEntriesLookedUp.count(line) != 0) {
    for (TNodeKind kind : LINE_ENTRY_NODES)
      fuse_lowlevel_notify_inval_inode(fSession, NodeId(TNode{kind, line}), -1, 0);
  }
}

void TGpioFs::ChangeChips(const std::function<void(TSysfsTree&)>& change) {
  std::lock_guard lock(fMutex);
  const std::vector<int> before = fTree.ChipBases();
  // Held until the edges of those that go are no longer watched.
  const std::vector<std::shared_ptr<TLineBackend>> chipsBefore = fTree.Chips();
  // The lines of a chip that goes are announced as unexports, which forget their attributes.
  change(fTree);
  const std::vector<int> after = fTree.ChipBases();
  const std::vector<std::shared_ptr<TLineBackend>> chipsAfter = fTree.Chips();
  for (const std::shared_ptr<TLineBackend>& chip : chipsBefore) {
    if (std::find(chipsAfter.begin(), chipsAfter.end(), chip) == chipsAfter.end()) {
      UnwatchChipEdges(*chip);
    }
  }
  for (const std::shared_ptr<TLineBackend>& chip : chipsAfter) {
    if (std::find(chipsBefore.begin(), chipsBefore.end(), chip) == chipsBefore.end()) {
      WatchChipEdges(*chip);
    }
  }
  // A poll waiting on a line of a chip that went is woken, and finds its file gone: POLLERR.
  WakeGonePolls();
  if (fSession != nullptr) {
    for (const int base : before) {
      if (std::find(after.begin(), after.end(), base) != after.end()) continue;
      for (TNodeKind kind : CHIP_NODES) {
        fuse_lowlevel_notify_inval_inode(fSession, NodeId(TNode{kind, -1, base}), -1, 0);
      }
    }
  }
  fState.Write(fTree);
}

void TGpioFs::ApplyUdevRule(int line, unsigned generation) {
  std::lock_guard lock(fMutex);
  if (!fTree.ApplyUdevRule(line, generation)) return;
  ForgetAttributes(line);
  TTraceEntry entry;
  entry.Op = "udev";
  const std::string path = "gpio" + std::to_string(line);
  entry.Path = path;
  fTrace.Record(entry);
}
