// The kernel's side of a file call on the simulated board's sysfs tree.
#include "core_sysfs.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "chipset.h"
#include "simchip.h"
#include "statefile.h"

// The configured chip is there from the start, and the chips of config's other options are added
// to the tree built around it.
TSysfsTree MakeSimulatedTree(const TChipConfig& config) {
  TSysfsTree tree(config, MakeSimulatedChip(config));
  AddSimulatedChips(tree, config);
  return tree;
}

// One class of mode bits decides, the first that matches: owner, then group, then others. With
// mode 0660 and 0:4242, user 65534 in group 4242 gets shift 3 and bits 6, so a write passes;
// outside that group the shift is 0, the bits are 0 and it is refused.
bool TCoreSysfs::MayAccess(const TNodeAttributes& attributes, int flags) const {
  // Root passes the mode check; what sysfs refuses even root is the tree's to say.
  if (!fUser || fUser->Uid == 0) return true;
  unsigned shift = 0;
  if (fUser->Uid == attributes.Uid) {
    shift = 6;
  } else if (fUser->Gid == attributes.Gid || std::find(fUser->Groups.begin(), fUser->Groups.end(),
                                                       attributes.Gid) != fUser->Groups.end()) {
    shift = 3;
  }
  const unsigned bits = (attributes.Mode >> shift) & 07;
  // O_RDONLY is 0 and cannot be tested as a bit, so each wish is found by ruling out the opposite
  // mode; O_RDWR wants both.
  const int access = flags & O_ACCMODE;
  const bool wantsRead = access != O_WRONLY;
  const bool wantsWrite = access != O_RDONLY;
  return (!wantsRead || (bits & 04) != 0) && (!wantsWrite || (bits & 02) != 0);
}

// A missing file answers ENOENT before any mode is looked at, and a refused one never reaches the
// open files.
long TCoreSysfs::Open(const std::string& file, int flags) {
  const std::string path = "/" + file;
  const std::optional<TNode> node = fTree.Lookup(path);
  if (!node) return -ENOENT;
  if (!MayAccess(fTree.Attributes(*node), flags)) return -EACCES;
  const long handle = fFiles.Open(path, flags);
  // An entry here is what makes a descriptor open to the other calls, which answer EBADF without
  // one.
  if (handle > 0) fPositions[static_cast<int>(handle)] = 0;
  return handle;
}

long TCoreSysfs::Read(int fd, char* buffer, std::size_t size) {
  const auto position = fPositions.find(fd);
  if (position == fPositions.end()) return -EBADF;
  const long count = fFiles.Read(static_cast<std::uint64_t>(fd), buffer, size, position->second);
  // Only what was read moves the position, so repeated reads go on to the end of the text; an
  // error leaves it.
  if (count > 0) position->second += count;
  return count;
}

long TCoreSysfs::Write(int fd, const char* data, std::size_t size) {
  if (fPositions.count(fd) == 0) return -EBADF;
  // A write of no bytes returns before it reaches any file system.
  if (size == 0) return 0;
  return fFiles.Write(static_cast<std::uint64_t>(fd), std::string_view(data, size));
}

long TCoreSysfs::Close(int fd) {
  // Erasing first makes a second close answer EBADF and releases the handle once.
  if (fPositions.erase(fd) == 0) return -EBADF;
  fFiles.Release(static_cast<std::uint64_t>(fd));
  return 0;
}

long TCoreSysfs::Status(const std::string& file, bool, TFileStatus& status) {
  const std::optional<TNode> node = fTree.Lookup("/" + file);
  if (!node) return -ENOENT;
  const TNodeAttributes attributes = fTree.Attributes(*node);
  status = {static_cast<unsigned>(attributes.Mode & 07777), attributes.Uid, attributes.Gid};
  return 0;
}

std::string TCoreSysfs::AsUser(const TTableUser& user,
                               const std::function<std::string()>& perform) {
  // MayAccess reads this user for as long as perform runs; both ways out reset it, so that the
  // next step has root's rights again.
  fUser = user;
  std::string answer;
  try {
    answer = perform();
  } catch (...) {
    fUser.reset();
    throw;
  }
  fUser.reset();
  return answer;
}

long TCoreSysfs::Seek(int fd, long offset) {
  const auto position = fPositions.find(fd);
  if (position == fPositions.end()) return -EBADF;
  position->second = offset;
  return offset;
}

long TCoreSysfs::Poll(int fd, int) {
  if (fPositions.count(fd) == 0) return -EBADF;
  // The time to wait is ignored, and only the bits of an edge are kept from the answer.
  return static_cast<long>(fFiles.Poll(static_cast<std::uint64_t>(fd)) & (POLLPRI | POLLERR));
}

long TCoreSysfs::Drive(int line, int level) {
  // The line is the configured chip's offset, as the chip module's drive takes it.
  auto* chip = dynamic_cast<TSimulatedChip*>(fTree.Header().get());
  if (chip == nullptr) return -ENOENT;
  chip->Drive(line, level);
  // The edge is taken before Drive returns, so the very next Poll can find it.
  fTree.TakeEdges();
  return 0;
}

std::string TCoreSysfs::LineState(int line) const {
  // The configured chip's line, by whichever of its numbers the table names it.
  const int offset = fTree.HeaderOffset(line).value_or(-1);
  // The masks hold 64 lines, and a shift by a negative count or by 64 or more is undefined.
  if (offset < 0 || offset >= 64) return "unknown";
  const TMasks masks = Masks(fTree);
  const auto bit = [offset](unsigned long long mask) { return ((mask >> offset) & 1) != 0; };
  std::string state = bit(masks.Requested) ? "held" : "free";
  state += bit(masks.Outputs) ? " out" : " in";
  state += bit(masks.Levels) ? " 1" : " 0";
  return state;
}
