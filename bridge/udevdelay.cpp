// The delayed udev rule's thread.
#include "udevdelay.h"

#include <utility>

TUdevDelay::TUdevDelay(std::chrono::milliseconds delay, std::function<void(int, unsigned)> apply)
    : fDelay(delay), fApply(std::move(apply)), fThread([this] { Run(); }) {}

TUdevDelay::~TUdevDelay() {
  {
    std::lock_guard lock(fMutex);
    fStopping = true;
  }
  fWake.notify_all();
  fThread.join();
}

void TUdevDelay::Schedule(int line, unsigned generation) {
  {
    std::lock_guard lock(fMutex);
    fPending.push_back({std::chrono::steady_clock::now() + fDelay, line, generation});
  }
  fWake.notify_all();
}

void TUdevDelay::Run() {
  std::unique_lock lock(fMutex);
  while (!fStopping) {
    if (fPending.empty()) {
      fWake.wait(lock);
      continue;
    }
    const TPending next = fPending.front();
    if (std::chrono::steady_clock::now() < next.Due) {
      fWake.wait_until(lock, next.Due);
      continue;
    }
    fPending.pop_front();
    // apply takes the file system's lock, which an export holds while it schedules here.
    lock.unlock();
    fApply(next.Line, next.Generation);
    lock.lock();
  }
}
