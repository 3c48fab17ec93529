// Chips that come and go while the bridge serves: a module loaded or unloaded, an overlay, a USB
// GPIO adapter plugged in. The kernel makes and removes each chip's node in /dev itself
// (devtmpfs), so this watches /dev with inotify, which needs no socket (the service's sandbox
// allows none), on a thread of its own; a chip that comes is served, one that goes is taken away.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "chipset.h"
#include "sysfstree.h"

class TChipWatch {
 public:
  // change runs a change of the tree under the lock that the requests take, and then tells the
  // kernel what went. known are the chips the tree was made with (MakeChipTree); choice names
  // the header's chip as --chip does. Throws std::runtime_error when /dev cannot be watched.
  TChipWatch(std::function<void(const std::function<void(TSysfsTree&)>&)> change,
             std::string choice, TChipPaths known, std::string devDir = "/dev",
             std::string sysDir = "/sys");
  ~TChipWatch();
  TChipWatch(const TChipWatch&) = delete;
  TChipWatch& operator=(const TChipWatch&) = delete;

 private:
  void Run();
  // Each handles one node, by its name in devDir.
  void Came(const std::string& name);
  void Went(const std::string& name);
  // Waits up to milliseconds for the stop; true when it came.
  bool Stopped(int milliseconds);

  const std::function<void(const std::function<void(TSysfsTree&)>&)> fChange;
  const std::string fChoice;
  TChipPaths fKnown;
  const std::string fDevDir;
  const std::string fSysDir;
  int fInotify = -1;
  int fStopRead = -1;
  int fStopWrite = -1;
  std::thread fThread;
};
