// The access trace: one JSON object per line (JSON Lines) for every request the file system
// answers, written before the answer, so that a reader sees it as soon as the call returns:
//
//   {"seq":2,"mono_us":2089110253,"pid":12161,"uid":0,"op":"write","path":"export","fh":1,
//    "flags":"","size":2,"data":"17","result":2,"errno":null}
//
// Every line has every field, in this order:
//   seq      1, 2, 3, ... in the order the requests were answered
//   mono_us  CLOCK_MONOTONIC in microseconds at the answer, comparable with any process's clock
//   pid, uid the calling process; 0 for release and udev, which no process sends
//   op       open, read, write, flush (at every close(2) of a descriptor), release (once the last
//            copy of the descriptor is closed, after close(2) has returned), truncate (an open
//            with O_TRUNC), chmod, chown, utimens, readdir, udev (the delayed rule has made
//            path's files the gpio group's), and create, mknod, mkdir, unlink, rmdir, rename,
//            symlink, link, which are all refused
//   path     below the gpio directory: "export", "gpio17/value", or "." for the directory
//   fh       the descriptor, the same in its open, reads, writes, flushes and release; else 0
//   flags    for open its flags ("O_WRONLY|O_LARGEFILE": the kernel adds O_LARGEFILE on 64-bit
//            machines), for chmod the mode ("0660"), for chown "uid:gid"; else ""
//   size     for write the count passed to write(2), for read the count asked for; else 0
//   data     for write the bytes written, for read the bytes returned; else "". Bytes outside
//            printable ASCII are written \u00XX, \n, \r or \t, so the string read back as code
//            points U+0000..U+00FF gives the bytes exactly
//   result   what the calling system call returned: a byte count, 0, or -1
//   errno    the error's name ("EBUSY") when result is -1, else null
//
// Three kinds of call are not in the trace: an open that the kernel refuses for the file's mode
// (EACCES; it checks the modes the tree reports) and a write of 0 bytes, which never reach the
// file system, and any access to a name that does not exist, which anyone may make as fast as
// they like.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TTraceEntry {
  std::string_view Op;
  pid_t Pid = 0;
  uid_t Uid = 0;
  std::string_view Path;  // relative to the gpio directory; "." is the directory itself
  std::uint64_t Handle = 0;
  std::string Flags;      // of an open
  std::string_view Data;  // the bytes written, or the bytes a read returned
  std::size_t Size = 0;   // the count passed to write or read
  long Result = 0;        // as the calling process sees it: -1 on failure
  int Error = 0;
};

class TTraceLog {
 public:
  // No trace at all when path is empty. Starts the file afresh, mode 0600; throws if it cannot,
  // or if path is a symbolic link, another user's file or a file with other names.
  explicit TTraceLog(const std::string& path);
  ~TTraceLog();
  TTraceLog(const TTraceLog&) = delete;
  TTraceLog& operator=(const TTraceLog&) = delete;

  void Record(const TTraceEntry& entry);
  bool Enabled() const { return fFileDesc >= 0; }

 private:
  int fFileDesc = -1;
  std::uint64_t fSequence = 0;
  bool fFailed = false;
};

// The trace's line for entry, with its line break.
std::string TraceLine(const TTraceEntry& entry, std::uint64_t sequence,
                      std::uint64_t monotonicMicroseconds);
// bytes as a JSON string literal: every byte outside printable ASCII becomes \u00XX (or \n, \t,
// \r), so the literal read back as code points U+0000..U+00FF gives exactly the bytes.
std::string JsonString(std::string_view bytes);
// "EBUSY" for EBUSY.
std::string ErrnoName(int error);
// "O_WRONLY|O_LARGEFILE" for the flags of an open.
std::string OpenFlagsText(int flags);
