// The mount point as the bridge finds it at start (what an earlier bridge left there, and whether
// another one serves there now) and as it leaves it at the end.
#pragma once

#include <string>

enum class TMountScope {
  // The machine's mount namespace: a bridge's mount that no longer answers (its bridge has gone)
  // is detached, a live one is another bridge at work and is refused.
  System,
  // A run's private namespace, which only copied the bridges' mounts: every one is detached, as
  // the run covers them in any case, without asking their servers anything.
  Private,
};

// Makes mountPoint ready for a bridge's mount: detaches the bridges' mounts stacked there that
// scope says to (every one, however many), and leaves other mounts alone. Never waits on a
// server more than a bounded time. Throws std::runtime_error, naming what is mounted there,
// when a live bridge or a foreign file system that does not answer is in the way.
void PrepareMountPoint(const std::string& mountPoint, TMountScope scope);

// The bridge's own mount, as the kernel lists it: the one mount that the end takes away.
struct TOwnMount {
  std::string Point;   // as mountinfo writes it
  std::string Device;  // "major:minor" of the mount's file system
};

// The mount on top at mountPoint, just made by this process. Throws std::runtime_error when the
// kernel lists none there.
TOwnMount FindOwnMount(const std::string& mountPoint);

// Detaches the bridge's own mount, while its connection is still open, and makes sure that the
// kernel no longer lists it. Nothing to do where someone has detached it already. Throws
// std::runtime_error, naming what is left, when it cannot be detached or is still listed.
void DetachOwnMount(const TOwnMount& mount);
