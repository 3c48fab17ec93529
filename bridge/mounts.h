// The kernel's list of a namespace's mounts (/proc/PID/mountinfo), read once into records, for
// every part of the bridge that must know what is mounted where without touching the mounts.
#pragma once

#include <string>
#include <vector>

// The file system name the bridge mounts with.
constexpr char BRIDGE_FSNAME[] = "corvane-bridge";

struct TMount {
  int Id = 0;
  int Parent = 0;
  std::string Device;  // "major:minor", the same in every namespace that has the mount
  std::string Point;
  std::string Type;
  std::string Source;

  bool IsFuse() const { return Type == "fuse" || Type.rfind("fuse.", 0) == 0; }
  bool IsBridge() const { return IsFuse() && Source == BRIDGE_FSNAME; }
};

// The mounts of mountinfo's text, in its order, with the escaped paths and sources unescaped.
std::vector<TMount> ParseMounts(const std::string& mountInfo);
// The same from a mountinfo file; none if it cannot be read.
std::vector<TMount> ReadMounts(const std::string& path);

// The mount at point that nothing is mounted on at the same point: the one a path reaches;
// nullptr if none is mounted there.
const TMount* TopAt(const std::vector<TMount>& mounts, const std::string& point);
