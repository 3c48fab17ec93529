// The FUSE side of the sysfs tree: turns each request on the mounted files into a call on the tree,
// records it in the trace, and refreshes the level readout after every change. It speaks
// libfuse's low-level protocol, so that it names the kernel's inodes itself: each node of the
// tree has one fixed node id, and the kernel is told to forget exactly the attributes that
// change, in a way that can never wait on a request. The chips' edges are taken by a thread of
// their own, which wakes the polls waiting on a line's value.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "openfiles.h"
#include "statefile.h"
#include "sysfstree.h"
#include "trace.h"

class TGpioFs {
 public:
  TGpioFs(TSysfsTree& tree, TTraceLog& trace, TStateFile& state);
  ~TGpioFs();
  TGpioFs(const TGpioFs&) = delete;
  TGpioFs& operator=(const TGpioFs&) = delete;

  // The operations table for fuse_session_new(); its user data must be this object.
  const fuse_lowlevel_ops& Operations() const;
  // The session serving the tree, which the udev rule's changes and the chips' edges are told
  // to, from its mount to the end of its loop (nullptr). The edges' thread runs in between.
  void Serving(fuse_session* session);

  // The delayed udev rule's effect, from its own thread.
  void ApplyUdevRule(int line, unsigned generation);
  // A change of the tree's chips, from the thread that watches them: made under the requests'
  // lock, after which the kernel forgets the attributes of the chip folders that went, the edges
  // of the chips that came are watched, and the polls on the files that went are woken.
  void ChangeChips(const std::function<void(TSysfsTree&)>& change);

  // Each answers req.
  void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void GetAttributes(fuse_req_t req, fuse_ino_t ino);
  void SetAttributes(fuse_req_t req, fuse_ino_t ino, const struct stat& wanted, int valid);
  void ReadLink(fuse_req_t req, fuse_ino_t ino);
  void OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file);
  void ReadDirectory(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset);
  void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file);
  void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* file);
  void Write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size,
             fuse_file_info* file);
  void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file);
  void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file);
  void Poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* file, fuse_pollhandle* handle);
  void StatFs(fuse_req_t req);
  // create, mkdir, unlink and the like, which sysfs refuses with error.
  void Refuse(fuse_req_t req, const char* op, fuse_ino_t parent, const char* name, int error);

 private:
  TTraceEntry Entry(fuse_req_t req, const char* op, std::string_view path,
                    std::uint64_t handle) const;
  void Finish(TTraceEntry& entry, long result);
  // The node that has node id ino, if ino names one: whether or not it exists now.
  std::optional<TNode> NodeOf(fuse_ino_t ino) const;
  // The path of ino's node, as the trace writes it, when there is a trace, else "": a descriptor's
  // read, write and release need no name, and only the trace reads it.
  std::string TracedPathOf(fuse_ino_t ino) const;
  bool Exists(const TNode& node) const;
  struct stat StatOf(const TNode& node) const;
  // Makes the kernel forget the attributes of a line's directory and files, which it may keep.
  void ForgetAttributes(int line);
  // The edges' thread: waits on fEdgeSet for a chip's edges, or for fEdgeWake to say that
  // serving has ended.
  void WatchEdges();
  void StopWatchingEdges();
  void TakeEdges();
  // Adds a chip's edges to fEdgeSet, or takes them out, while the thread runs.
  void WatchChipEdges(const TLineBackend& chip);
  void UnwatchChipEdges(const TLineBackend& chip);
  // Tells each poll on a file that has gone, which then answers POLLERR.
  void WakeGonePolls();

  TSysfsTree& fTree;
  TOpenFiles fFiles;
  TTraceLog& fTrace;
  TStateFile& fState;
  std::mutex fMutex;
  fuse_session* fSession = nullptr;
  std::vector<char> fReadBuffer;
  // The poll waiting on each open handle, to be told once when its file has a notification.
  std::map<std::uint64_t, fuse_pollhandle*> fPolls;
  // The lines whose device, subsystem or uevent the kernel was given a node of since their last
  // unexport, which it is then told to forget with the line's files.
  std::set<int> fEntriesLookedUp;
  std::thread fEdgeWatch;
  int fEdgeWake = -1;  // an eventfd
  // epoll over fEdgeWake and the edge descriptor of every chip served (EdgeFileDesc()).
  int fEdgeSet = -1;
};
