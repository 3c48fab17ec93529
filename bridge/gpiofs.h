// The FUSE side of the board: turns each request on the mounted tree into a call on the board,
// records it in the trace, and refreshes the level readout after every change.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>

#include <mutex>
#include <optional>

#include "board.h"
#include "boardfiles.h"
#include "statefile.h"
#include "trace.h"

class TGpioFs {
 public:
  TGpioFs(TBoard& board, TTraceLog& trace, TStateFile& state);

  // The operations table for fuse_new(); its user data must be this object.
  const fuse_operations& Operations() const;
  // The session serving the tree, which the udev rule's changes are told to, from its mount to
  // the end of its loop (nullptr).
  void Serving(fuse* session);

  // The delayed udev rule's effect, from its own thread.
  void ApplyUdevRule(int line, unsigned generation);

  // Each returns 0 or a byte count, or minus the errno, as FUSE expects.
  int GetAttributes(const char* path, struct stat* attributes, fuse_file_info* file);
  int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill);
  int Open(const char* path, fuse_file_info* file);
  int Read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file);
  int Write(const char* path, const char* data, std::size_t size, fuse_file_info* file);
  int Flush(const char* path, fuse_file_info* file);
  int Release(const char* path, fuse_file_info* file);
  int Truncate(const char* path);
  int ChangeMode(const char* path, mode_t mode, fuse_file_info* file);
  int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* file);
  int SetTimes(const char* path);
  // create, mkdir, unlink and the like, which sysfs refuses with error.
  int Refuse(const char* op, const char* path, int error);

 private:
  TTraceEntry Entry(const char* op, const char* path, const fuse_file_info* file) const;
  // The node a setattr request is about: the open file's, or the one at path.
  std::optional<TNode> Target(const char* path, const fuse_file_info* file) const;
  int Finish(TTraceEntry& entry, long result);
  // Makes the kernel forget the attributes of a line's directory and files, which it may keep.
  void ForgetAttributes(const std::string& lineDir);

  TBoard& fBoard;
  TBoardFiles fFiles;
  TTraceLog& fTrace;
  TStateFile& fState;
  std::mutex fMutex;
  fuse* fSession = nullptr;
};
