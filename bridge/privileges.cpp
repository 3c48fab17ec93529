// Giving up capabilities after the mount, through the kernel's own calls (capget, capset and
// prctl): the few sets involved need no library, and libcap's calls too act on one thread only.
#include "privileges.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "messages.h"

namespace {

constexpr long ACK_TIMEOUT_NS = 2000000000;

// What every thread gives up, worked out once by the calling thread. Capabilities belong to a
// thread, not to the process: each one has to drop its own, the others from a signal handler,
// which may make system calls only.
struct TDrop {
  int Kept = -1;  // the capability kept, or -1
  int Count = 0;  // the kernel's number of capabilities, whatever these headers know
};
TDrop gDrop;
std::atomic<pid_t> gDropped{0};  // the last thread that has run DropHere
std::atomic<int> gFailedStep{0};
std::atomic<int> gFailedError{0};

constexpr const char* STEPS[] = {"", "dropping from the bounding set", "clearing the ambient set",
                                 "capset", "setting no_new_privs"};

// The calling thread's part: 0, or the number of the step that failed.
int DropHere() {
  // The bounding set first, while CAP_SETPCAP is still there to drop from it. A capability
  // already gone (a unit's CapabilityBoundingSet) is left alone: dropping needs CAP_SETPCAP even
  // then.
  for (int capability = 0; capability < gDrop.Count; ++capability) {
    if (capability != gDrop.Kept && prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 &&
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      return 1;
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return 2;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (gDrop.Kept >= 0) {
    sets[gDrop.Kept / 32].effective = 1u << (gDrop.Kept % 32);
    sets[gDrop.Kept / 32].permitted = 1u << (gDrop.Kept % 32);
  }
  if (syscall(SYS_capset, &header, sets) != 0) return 3;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 4;
  return 0;
}

void DropInThisThread(int) {
  const int saved = errno;
  if (const int step = DropHere(); step != 0) {
    gFailedError = errno;
    gFailedStep = step;
  }
  gDropped = static_cast<pid_t>(syscall(SYS_gettid));
  errno = saved;
}

bool Refused(const char* step, int error) {
  PrintMessage("giving up privileges: %s: %s", step, std::strerror(error));
  return false;
}

// The process's other threads, as the kernel lists them.
std::vector<pid_t> OtherThreads() {
  std::vector<pid_t> threads;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename()));
    if (thread != self) threads.push_back(thread);
  }
  return threads;
}

// Has thread run DropInThisThread; false if it has not within the bound (it blocks the signal).
bool DropInThread(pid_t thread, int signal) {
  gDropped = 0;
  if (syscall(SYS_tgkill, getpid(), thread, signal) != 0) return errno == ESRCH;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (gDropped == thread) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >
        ACK_TIMEOUT_NS) {
      return false;
    }
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

std::optional<long> ReadSysctl(const char* path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

}  // namespace

bool KeepOnlyWhatStopNeeds(TStopNeeds needs) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return Refused("capget", errno);
  const bool held = (sets[CAP_SYS_ADMIN / 32].permitted & (1u << (CAP_SYS_ADMIN % 32))) != 0;
  gDrop.Kept = needs == TStopNeeds::Unmount && held ? CAP_SYS_ADMIN : -1;
  // The kernel says EINVAL past its last capability.
  gDrop.Count = 0;
  while (prctl(PR_CAPBSET_READ, gDrop.Count, 0, 0, 0) >= 0) ++gDrop.Count;
  gFailedStep = 0;

  // A thread started by one that has not dropped yet would still hold everything: the list is
  // read again until it has no thread left that has not dropped.
  const int signal = PrivilegeDropSignal();
  struct sigaction drop {};
  struct sigaction previous {};
  drop.sa_handler = DropInThisThread;
  drop.sa_flags = SA_RESTART;
  sigemptyset(&drop.sa_mask);
  sigaction(signal, &drop, &previous);
  std::set<pid_t> done;
  bool answered = true;
  for (bool more = true; more && answered && gFailedStep == 0;) {
    more = false;
    for (const pid_t thread : OtherThreads()) {
      if (!done.insert(thread).second) continue;
      more = true;
      if (!DropInThread(thread, signal)) answered = false;
    }
  }
  sigaction(signal, &previous, nullptr);
  if (!answered) {
    PrintMessage("giving up privileges: a thread did not answer");
    return false;
  }
  if (const int step = gFailedStep; step != 0) return Refused(STEPS[step], gFailedError);
  if (const int step = DropHere(); step != 0) return Refused(STEPS[step], errno);
  return true;
}

int PrivilegeDropSignal() {
  return SIGRTMIN + 2;
}

TUserNamespaceLimits ReadUserNamespaceLimits() {
  return {ReadSysctl("/proc/sys/kernel/unprivileged_userns_clone"),
          ReadSysctl("/proc/sys/user/max_user_namespaces")};
}

std::string UserNamespaceAdvice(const TUserNamespaceLimits& limits) {
  if (limits.UnprivilegedClone && *limits.UnprivilegedClone == 0) {
    return "allow them (sysctl kernel.unprivileged_userns_clone=1)";
  }
  if (limits.MaxUserNamespaces && *limits.MaxUserNamespaces == 0) {
    return "allow them (user.max_user_namespaces is 0: sysctl user.max_user_namespaces=1024)";
  }
  if (limits.MaxUserNamespaces) {
    return "find what refuses them: user.max_user_namespaces is " +
           std::to_string(*limits.MaxUserNamespaces) +
           ", so a security module, or that many in use, may";
  }
  return "allow them (this kernel may lack user namespaces: CONFIG_USER_NS)";
}

std::string UserNamespaceAdvice() {
  return UserNamespaceAdvice(ReadUserNamespaceLimits());
}
