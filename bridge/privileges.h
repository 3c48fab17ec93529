// What the bridge holds once it has mounted, and why the kernel may refuse a user the namespace a
// run needs.
#pragma once

#include <optional>
#include <string>

enum class TStopNeeds {
  Nothing,  // a run's board: its namespace and its mount go with the run
  Unmount,  // a system-wide bridge unmounts at its stop: CAP_SYS_ADMIN
};

// Once mounted, with the chip open: gives up every capability but what its stop needs, in the
// effective, permitted, inheritable and bounding sets, clears the ambient set, and sets
// no_new_privs, so that nothing the process could run ever gains more. False, with the reason
// printed, if the kernel refused a step.
bool KeepOnlyWhatStopNeeds(TStopNeeds needs);
// The signal by which the process's other threads are made to give up theirs: a thread that
// blocks every other signal must leave this one open, or the bridge cannot drop what it holds.
int PrivilegeDropSignal();

// The kernel's limits on users' namespaces; a sysctl this kernel lacks is nullopt
// (kernel.unprivileged_userns_clone is a patch of some distributions' kernels).
struct TUserNamespaceLimits {
  std::optional<long> UnprivilegedClone;  // kernel.unprivileged_userns_clone
  std::optional<long> MaxUserNamespaces;  // user.max_user_namespaces
};
TUserNamespaceLimits ReadUserNamespaceLimits();

// What a user may do about a refused user namespace, naming the limit in force.
std::string UserNamespaceAdvice(const TUserNamespaceLimits& limits);
// The same for this machine's limits.
std::string UserNamespaceAdvice();
