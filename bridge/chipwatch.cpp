// The watch on /dev for GPIO chips.
#include "chipwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "messages.h"

namespace {

// How long a chip that came may take to show what the bridge reads of it: its information
// through its node, and its sysfs folder, which the kernel makes just after the node.
constexpr int SETTLE_MS = 2000;
constexpr int SETTLE_STEP_MS = 10;

bool IsChipNode(const char* name) {
  return std::strncmp(name, "gpiochip", 8) == 0;
}

}  // namespace

TChipWatch::TChipWatch(std::function<void(const std::function<void(TSysfsTree&)>&)> change,
                       std::string choice, TChipPaths known, std::string devDir, std::string sysDir)
    : fChange(std::move(change)),
      fChoice(std::move(choice)),
      fKnown(std::move(known)),
      fDevDir(std::move(devDir)),
      fSysDir(std::move(sysDir)) {
  int stop[2];
  fInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fInotify < 0 || pipe2(stop, O_CLOEXEC) != 0) {
    const std::string error = std::strerror(errno);
    if (fInotify >= 0) close(fInotify);
    throw std::runtime_error("cannot watch " + fDevDir + " for GPIO chips: " + error);
  }
  fStopRead = stop[0];
  fStopWrite = stop[1];
  if (inotify_add_watch(fInotify, fDevDir.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    const std::string error = std::strerror(errno);
    close(fInotify);
    close(fStopRead);
    close(fStopWrite);
    throw std::runtime_error("cannot watch " + fDevDir + " for GPIO chips: " + error);
  }
  fThread = std::thread([this] { Run(); });
}

TChipWatch::~TChipWatch() {
  const char stop = 1;
  while (write(fStopWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  fThread.join();
  close(fInotify);
  close(fStopRead);
  close(fStopWrite);
}

bool TChipWatch::Stopped(int milliseconds) {
  pollfd stop{fStopRead, POLLIN, 0};
  const int ready = poll(&stop, 1, milliseconds);
  return ready > 0;
}

void TChipWatch::Run() {
  // What came or went between the tree's making and the watch.
  {
    std::vector<std::string> present;
    for (const TChipDescription& chip : ListChips(fDevDir)) present.push_back(chip.Path);
    std::vector<std::string> gone;
    for (const auto& [path, lines] : fKnown) {
      if (std::find(present.begin(), present.end(), path) == present.end()) gone.push_back(path);
    }
    for (const std::string& path : gone) Went(path.substr(fDevDir.size() + 1));
    for (const std::string& path : present) {
      if (fKnown.count(path) == 0) Came(path.substr(fDevDir.size() + 1));
    }
  }
  std::vector<char> buffer(64 * (sizeof(inotify_event) + NAME_MAX + 1));
  for (;;) {
    pollfd waits[2] = {{fStopRead, POLLIN, 0}, {fInotify, POLLIN, 0}};
    // The capabilities' drop signals every thread: EINTR is no reason to stop.
    if (poll(waits, 2, -1) < 0) continue;
    if (waits[0].revents != 0) return;
    const ssize_t count = read(fInotify, buffer.data(), buffer.size());
    if (count <= 0) continue;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 || !IsChipNode(event->name)) continue;
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) Went(event->name);
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) Came(event->name);
    }
  }
}

void TChipWatch::Came(const std::string& name) {
  const std::string path = fDevDir + "/" + name;
  // A node of that name that did not go first is another chip now.
  if (fKnown.count(path) != 0) Went(name);
  std::optional<TChipDescription> chip;
  std::optional<int> base;
  for (int waited = 0;; waited += SETTLE_STEP_MS) {
    if (!chip) {
      for (const TChipDescription& listed : ListChips(fDevDir)) {
        if (listed.Path == path) chip = listed;
      }
    }
    if (chip) base = KernelBase(*chip, fSysDir);
    if (base || waited >= SETTLE_MS || access(path.c_str(), F_OK) != 0) break;
    if (Stopped(SETTLE_STEP_MS)) return;
  }
  if (!chip) return;
  std::shared_ptr<TLineBackend> lines;
  try {
    lines = std::make_shared<TGpioChip>(path);
  } catch (const TChipError& error) {
    PrintMessage("%s came and is left out: %s", chip->Name.c_str(), error.what());
    fKnown[path] = nullptr;
    return;
  }
  TArrival arrival;
  fChange([&](TSysfsTree& tree) { arrival = ServeArrived(tree, *chip, lines, base, fChoice); });
  PrintMessage("%s", arrival.Message.c_str());
  fKnown[path] = arrival.Served ? lines : nullptr;
}

void TChipWatch::Went(const std::string& name) {
  const auto known = fKnown.find(fDevDir + "/" + name);
  if (known == fKnown.end()) return;
  const std::shared_ptr<TLineBackend> lines = known->second;
  fKnown.erase(known);
  if (!lines) return;
  fChange([&](TSysfsTree& tree) { tree.RemoveChip(lines.get()); });
  PrintMessage("%s (%s) has gone", name.c_str(), lines->Label().c_str());
}
