// The gap a typical board's udev rule leaves after an export: the rule runs a little later, in
// another process, so a program that writes a line's files at once finds them not yet writable.
// This runs the rule's effect for each export after a fixed delay, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class TUdevDelay {
 public:
  // apply is called with the line and the export's generation once the delay has passed; it
  // runs on the delay's thread and takes whatever locks it needs.
  TUdevDelay(std::chrono::milliseconds delay, std::function<void(int, unsigned)> apply);
  ~TUdevDelay();
  TUdevDelay(const TUdevDelay&) = delete;
  TUdevDelay& operator=(const TUdevDelay&) = delete;

  void Schedule(int line, unsigned generation);

 private:
  struct TPending {
    std::chrono::steady_clock::time_point Due;
    int Line;
    unsigned Generation;
  };
  void Run();

  const std::chrono::milliseconds fDelay;
  const std::function<void(int, unsigned)> fApply;
  std::mutex fMutex;
  std::condition_variable fWake;
  std::deque<TPending> fPending;  // in order of Due, as the delay is fixed
  bool fStopping = false;
  std::thread fThread;
};
