// The FUSE operations of the board.
#include "gpiofs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// How long, in seconds, the kernel may keep a name and a node's attributes.
constexpr double CACHE_TIMEOUT = 1.0;

TGpioFs& Fs() {
  return *static_cast<TGpioFs*>(fuse_get_context()->private_data);
}

// No C++ exception may unwind through libfuse's C frames.
template <typename TCall>
int Guarded(const char* op, TCall&& call) noexcept {
  try {
    return call();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-bridge: %s failed: %s\n", op, error.what());
  } catch (...) {
    std::fprintf(stderr, "corvane-bridge: %s failed\n", op);
  }
  return -EIO;
}

std::string_view TracePath(const char* path) {
  std::string_view relative = path != nullptr ? path : "";
  if (!relative.empty() && relative[0] == '/') relative.remove_prefix(1);
  return relative.empty() ? std::string_view(".") : relative;
}

void* Init(fuse_conn_info*, fuse_config* config) {
  // The kernel may keep names and attributes, which spares each part of a path its lookup and
  // each permission check its request: a line's directory vanishes with its unexport, and the
  // delayed udev rule changes its files' modes, but both tell the kernel to forget the inodes'
  // attributes (ForgetAttributes), and a kept name whose inode has none is asked about afresh
  // before any use. A missing name is never kept: a line's directory appears with its export.
  config->entry_timeout = CACHE_TIMEOUT;
  config->negative_timeout = 0;
  config->attr_timeout = CACHE_TIMEOUT;
  // Every read and write must reach the board as the program made it.
  config->direct_io = 1;
  config->kernel_cache = 0;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* attributes, fuse_file_info* file) {
  return Guarded("getattr", [&] { return Fs().GetAttributes(path, attributes, file); });
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  return Guarded("readdir", [&] { return Fs().ReadDirectory(path, buffer, fill); });
}

int OpenFile(const char* path, fuse_file_info* file) {
  return Guarded("open", [&] { return Fs().Open(path, file); });
}

int ReadFile(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
  return Guarded("read", [&] { return Fs().Read(path, buffer, size, offset, file); });
}

int WriteFile(const char* path, const char* data, std::size_t size, off_t, fuse_file_info* file) {
  return Guarded("write", [&] { return Fs().Write(path, data, size, file); });
}

int FlushFile(const char* path, fuse_file_info* file) {
  return Guarded("flush", [&] { return Fs().Flush(path, file); });
}

int ReleaseFile(const char* path, fuse_file_info* file) {
  return Guarded("release", [&] { return Fs().Release(path, file); });
}

int TruncateFile(const char* path, off_t, fuse_file_info*) {
  return Guarded("truncate", [&] { return Fs().Truncate(path); });
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* file) {
  return Guarded("chmod", [&] { return Fs().ChangeMode(path, mode, file); });
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
  return Guarded("chown", [&] { return Fs().ChangeOwner(path, uid, gid, file); });
}

int SetTimes(const char* path, const timespec*, fuse_file_info*) {
  return Guarded("utimens", [&] { return Fs().SetTimes(path); });
}

int Create(const char* path, mode_t, fuse_file_info*) {
  return Guarded("create", [&] { return Fs().Refuse("create", path, EACCES); });
}

int MakeNode(const char* path, mode_t, dev_t) {
  return Guarded("mknod", [&] { return Fs().Refuse("mknod", path, EPERM); });
}

int MakeDirectory(const char* path, mode_t) {
  return Guarded("mkdir", [&] { return Fs().Refuse("mkdir", path, EPERM); });
}

int Unlink(const char* path) {
  return Guarded("unlink", [&] { return Fs().Refuse("unlink", path, EPERM); });
}

int RemoveDirectory(const char* path) {
  return Guarded("rmdir", [&] { return Fs().Refuse("rmdir", path, EPERM); });
}

int Rename(const char* from, const char*, unsigned) {
  return Guarded("rename", [&] { return Fs().Refuse("rename", from, EPERM); });
}

int Symlink(const char*, const char* path) {
  return Guarded("symlink", [&] { return Fs().Refuse("symlink", path, EPERM); });
}

int Link(const char*, const char* path) {
  return Guarded("link", [&] { return Fs().Refuse("link", path, EPERM); });
}

fuse_operations MakeOperations(bool flushes) {
  fuse_operations operations{};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = OpenFile;
  operations.read = ReadFile;
  operations.write = WriteFile;
  // Without a flush operation the kernel stops asking after the first close, which then returns
  // 0 as sysfs does: flush only has something to do for the trace.
  if (flushes) operations.flush = FlushFile;
  operations.release = ReleaseFile;
  operations.truncate = TruncateFile;
  operations.chmod = ChangeMode;
  operations.chown = ChangeOwner;
  operations.utimens = SetTimes;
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

}  // namespace

TGpioFs::TGpioFs(TBoard& board, TTraceLog& trace, TStateFile& state)
    : fBoard(board), fFiles(board), fTrace(trace), fState(state) {}

const fuse_operations& TGpioFs::Operations() const {
  static const fuse_operations traced = MakeOperations(true);
  static const fuse_operations untraced = MakeOperations(false);
  return fTrace.Enabled() ? traced : untraced;
}

void TGpioFs::Serving(fuse* session) {
  std::lock_guard lock(fMutex);
  fSession = session;
}

TTraceEntry TGpioFs::Entry(const char* op, const char* path, const fuse_file_info* file) const {
  const fuse_context* context = fuse_get_context();
  TTraceEntry entry;
  entry.Op = op;
  entry.Pid = context->pid;
  entry.Uid = context->uid;
  entry.Path = TracePath(path);
  entry.Handle = file != nullptr ? file->fh : 0;
  return entry;
}

int TGpioFs::Finish(TTraceEntry& entry, long result) {
  entry.Result = result < 0 ? -1 : result;
  entry.Error = result < 0 ? static_cast<int>(-result) : 0;
  fTrace.Record(entry);
  return static_cast<int>(result);
}

std::optional<TNode> TGpioFs::Target(const char* path, const fuse_file_info* file) const {
  if (file != nullptr && fFiles.NodeOf(file->fh) != nullptr) return fFiles.CurrentNodeOf(file->fh);
  return fBoard.Lookup(path);
}

int TGpioFs::GetAttributes(const char* path, struct stat* attributes, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  std::optional<TNode> node;
  if (const TNode* open = file != nullptr ? fFiles.NodeOf(file->fh) : nullptr) {
    // A descriptor kept across an unexport still answers fstat, as the kernel's does.
    node = *open;
  } else {
    node = fBoard.Lookup(path);
  }
  if (!node) {
    // What a missing file looks like from here: the open that follows never comes.
    TTraceEntry entry = Entry("lookup", path, file);
    return Finish(entry, -ENOENT);
  }
  const TNodeAttributes found = fBoard.Attributes(*node);
  *attributes = {};
  attributes->st_mode = found.Mode;
  attributes->st_nlink = TBoard::IsDirectory(*node) ? 2 : 1;
  attributes->st_uid = found.Uid;
  attributes->st_gid = found.Gid;
  attributes->st_size = found.Size;
  attributes->st_blksize = 4096;
  attributes->st_atim = found.Time;
  attributes->st_mtim = found.Time;
  attributes->st_ctim = found.Time;
  return 0;
}

int TGpioFs::ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("readdir", path, nullptr);
  const std::optional<TNode> node = fBoard.Lookup(path);
  if (!node) return Finish(entry, -ENOENT);
  if (!TBoard::IsDirectory(*node)) return Finish(entry, -ENOTDIR);
  const std::vector<std::string> names = fBoard.List(*node);
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const std::string& name : names)
    fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return Finish(entry, 0);
}

int TGpioFs::Open(const char* path, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("open", path, nullptr);
  // Spelling the flags out costs more than the rest of an open's answer, and only the trace reads
  // them.
  if (fTrace.Enabled()) entry.Flags = OpenFlagsText(file->flags);
  const long handle = fFiles.Open(path, file->flags);
  if (handle < 0) return Finish(entry, handle);
  file->fh = static_cast<std::uint64_t>(handle);
  file->direct_io = 1;
  file->keep_cache = 0;
  entry.Handle = file->fh;
  return Finish(entry, 0);
}

int TGpioFs::Read(const char* path, char* buffer, std::size_t size, off_t offset,
                  fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("read", path, file);
  entry.Size = size;
  const long count = fFiles.Read(file->fh, buffer, size, offset);
  if (count > 0) entry.Data = std::string_view(buffer, static_cast<std::size_t>(count));
  return Finish(entry, count);
}

int TGpioFs::Write(const char* path, const char* data, std::size_t size, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("write", path, file);
  entry.Size = size;
  entry.Data = std::string_view(data, size);
  const TNode* node = fFiles.NodeOf(file->fh);
  const bool unexports = node != nullptr && node->Kind == TNodeKind::Unexport;
  const std::vector<std::string> before =
      unexports ? fBoard.List(TNode{TNodeKind::Root}) : std::vector<std::string>{};
  const long result = fFiles.Write(file->fh, entry.Data);
  if (result > 0) fState.Write(fBoard);
  if (unexports && result > 0) {
    const std::vector<std::string> after = fBoard.List(TNode{TNodeKind::Root});
    for (const std::string& name : before) {
      if (std::find(after.begin(), after.end(), name) == after.end()) ForgetAttributes(name);
    }
  }
  return Finish(entry, result);
}

int TGpioFs::Flush(const char* path, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("flush", path, file);
  // close() returns what flush does, and on sysfs close never fails.
  return Finish(entry, 0);
}

int TGpioFs::Release(const char* path, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("release", path, file);
  fFiles.Release(file->fh);
  return Finish(entry, 0);
}

int TGpioFs::Truncate(const char* path) {
  std::lock_guard lock(fMutex);
  // A shell's "echo 17 > export" opens with O_TRUNC, which sysfs ignores.
  TTraceEntry entry = Entry("truncate", path, nullptr);
  return Finish(entry, fBoard.Lookup(path) ? 0 : -ENOENT);
}

int TGpioFs::ChangeMode(const char* path, mode_t mode, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("chmod", path, file);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  entry.Flags = octal;
  const std::optional<TNode> node = Target(path, file);
  if (!node) return Finish(entry, -ENOENT);
  return Finish(entry, fBoard.SetMode(*node, mode) ? 0 : -EPERM);
}

int TGpioFs::ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("chown", path, file);
  entry.Flags = std::to_string(static_cast<int>(uid)) + ":" + std::to_string(static_cast<int>(gid));
  const std::optional<TNode> node = Target(path, file);
  if (!node) return Finish(entry, -ENOENT);
  return Finish(entry, fBoard.SetOwner(*node, uid, gid) ? 0 : -EPERM);
}

int TGpioFs::SetTimes(const char* path) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry("utimens", path, nullptr);
  return Finish(entry, fBoard.Lookup(path) ? 0 : -ENOENT);
}

int TGpioFs::Refuse(const char* op, const char* path, int error) {
  std::lock_guard lock(fMutex);
  TTraceEntry entry = Entry(op, path, nullptr);
  return Finish(entry, -error);
}

void TGpioFs::ForgetAttributes(const std::string& lineDir) {
  if (fSession == nullptr) return;
  // The kernel's names stay, as they may (a lookup in a directory with no attributes asks for
  // them afresh, and gets ENOENT once the line has gone); only its inodes' attributes are
  // dropped. That takes no lock that a request waiting for an answer holds, so it may be done
  // while one is answered.
  fuse_invalidate_path(fSession, ("/" + lineDir).c_str());
  for (const std::string& name : fBoard.List(TNode{TNodeKind::LineDir}))
    fuse_invalidate_path(fSession, ("/" + lineDir + "/" + name).c_str());
}

void TGpioFs::ApplyUdevRule(int line, unsigned generation) {
  std::lock_guard lock(fMutex);
  if (!fBoard.ApplyUdevRule(line, generation)) return;
  const std::string path = "gpio" + std::to_string(line);
  ForgetAttributes(path);
  TTraceEntry entry;
  entry.Op = "udev";
  entry.Path = path;
  fTrace.Record(entry);
}
