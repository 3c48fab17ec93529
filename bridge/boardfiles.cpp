// Open descriptors on the board's files.
#include "boardfiles.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

long TBoardFiles::Open(std::string_view path, int flags) {
  const std::optional<TNode> node = fBoard.Lookup(path);
  if (!node) return -ENOENT;
  const int access = flags & O_ACCMODE;
  if ((access != O_WRONLY && !TBoard::CanRead(*node)) ||
      (access != O_RDONLY && !TBoard::CanWrite(*node))) {
    return -EACCES;
  }
  const std::uint64_t handle = fNextHandle++;
  fOpen[handle] = {*node, fBoard.Generation(*node)};
  return static_cast<long>(handle);
}

const TNode* TBoardFiles::NodeOf(std::uint64_t handle) const {
  const auto open = fOpen.find(handle);
  return open == fOpen.end() ? nullptr : &open->second.Node;
}

std::optional<TNode> TBoardFiles::CurrentNodeOf(std::uint64_t handle) const {
  const auto open = fOpen.find(handle);
  if (open == fOpen.end() || !fBoard.IsCurrent(open->second.Node, open->second.Generation)) {
    return std::nullopt;
  }
  return open->second.Node;
}

long TBoardFiles::Read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset) const {
  const std::optional<TNode> node = CurrentNodeOf(handle);
  if (!node) return -ENODEV;
  std::string text;
  if (const long error = fBoard.Show(*node, text); error < 0) return error;
  if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return 0;
  const std::size_t count = std::min(size, text.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, text.data() + offset, count);
  return static_cast<long>(count);
}

long TBoardFiles::Write(std::uint64_t handle, std::string_view data) {
  const std::optional<TNode> node = CurrentNodeOf(handle);
  // kernfs answers ENODEV once the file is gone, even for a later export of the same line.
  if (!node) return -ENODEV;
  return fBoard.Store(*node, data);
}
