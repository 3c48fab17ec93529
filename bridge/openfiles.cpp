// Open descriptors on the sysfs tree's files.
#include "openfiles.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

long TOpenFiles::Open(std::string_view path, int flags) {
  const std::optional<TNode> node = fTree.Lookup(path);
  if (!node) return -ENOENT;
  const int access = flags & O_ACCMODE;
  if ((access != O_WRONLY && !TSysfsTree::CanRead(*node)) ||
      (access != O_RDONLY && !TSysfsTree::CanWrite(*node))) {
    return -EACCES;
  }
  const std::uint64_t handle = fNextHandle++;
  fOpen[handle] = {*node, fTree.Generation(*node)};
  return static_cast<long>(handle);
}

const TNode* TOpenFiles::NodeOf(std::uint64_t handle) const {
  const auto open = fOpen.find(handle);
  return open == fOpen.end() ? nullptr : &open->second.Node;
}

std::optional<TNode> TOpenFiles::CurrentNodeOf(std::uint64_t handle) const {
  const auto open = fOpen.find(handle);
  if (open == fOpen.end() || !fTree.IsCurrent(open->second.Node, open->second.Generation)) {
    return std::nullopt;
  }
  return open->second.Node;
}

long TOpenFiles::Read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset) {
  const std::optional<TNode> node = CurrentNodeOf(handle);
  if (!node) return -ENODEV;
  // Every read takes in the notifications, as on 6.1 and 6.12 (from 7.x one that goes on from
  // the last read's end, served from what kernfs showed then, does not).
  fOpen.at(handle).Seen = fTree.Notifications(*node);
  std::string text;
  if (const long error = fTree.Show(*node, text); error < 0) return error;
  std::size_t count = 0;
  if (offset >= 0 && static_cast<std::size_t>(offset) < text.size()) {
    count = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, text.data() + offset, count);
  }
  return static_cast<long>(count);
}

unsigned TOpenFiles::Poll(std::uint64_t handle) const {
  constexpr unsigned ALWAYS = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
  const std::optional<TNode> node = CurrentNodeOf(handle);
  if (!node || fOpen.at(handle).Seen != fTree.Notifications(*node)) {
    return ALWAYS | POLLERR | POLLPRI;
  }
  return ALWAYS;
}

std::vector<std::uint64_t> TOpenFiles::ValueHandles(int line) const {
  std::vector<std::uint64_t> handles;
  for (const auto& [handle, open] : fOpen) {
    if (open.Node.Kind == TNodeKind::Value && open.Node.Line == line &&
        fTree.IsCurrent(open.Node, open.Generation)) {
      handles.push_back(handle);
    }
  }
  return handles;
}

long TOpenFiles::Write(std::uint64_t handle, std::string_view data) {
  const std::optional<TNode> node = CurrentNodeOf(handle);
  // kernfs answers ENODEV once the file is gone, even for a later export of the same line.
  if (!node) return -ENODEV;
  return fTree.Store(*node, data);
}
