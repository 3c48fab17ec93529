// The sysfs tree's files as a process holds them open: each descriptor remembers the export of its
// line it was opened during, so that one kept across an unexport stays dead, as a kernfs file
// does, even once the line is exported again; and which of its file's notifications it has seen,
// for poll.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "sysfstree.h"

class TOpenFiles {
 public:
  explicit TOpenFiles(TSysfsTree& tree) : fTree(tree) {}

  // A new handle (from 1 up) for the file at path, or minus the errno: ENOENT, or EACCES for an
  // access the file has no operation for. flags are open(2)'s.
  long Open(std::string_view path, int flags);
  // What the handle was opened on, whether or not it still exists; nullptr for no open handle.
  const TNode* NodeOf(std::uint64_t handle) const;
  // The node, if the handle's file still exists.
  std::optional<TNode> CurrentNodeOf(std::uint64_t handle) const;

  // Each returns a byte count, or minus the errno (ENODEV once the file is gone).
  // A read takes in the file's notifications.
  long Read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset);
  long Write(std::uint64_t handle, std::string_view data);
  void Release(std::uint64_t handle) { fOpen.erase(handle); }

  // What poll(2) finds, as kernfs answers it: POLLIN, POLLOUT and their normal kinds always,
  // POLLERR and POLLPRI while a notification waits (from the open until the first read) and once
  // the file has gone.
  unsigned Poll(std::uint64_t handle) const;
  // The handles open on the line's value file of its current export.
  std::vector<std::uint64_t> ValueHandles(int line) const;

 private:
  struct TOpenFile {
    TNode Node;
    unsigned Generation = 0;
    unsigned Seen = 0;  // of the file's notifications
  };

  TSysfsTree& fTree;
  std::map<std::uint64_t, TOpenFile> fOpen;
  std::uint64_t fNextHandle = 1;
};
