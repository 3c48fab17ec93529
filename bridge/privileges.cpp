// Giving up capabilities after the mount, through the kernel's own calls (capget, capset and
// prctl): the few sets involved need no library.
#include "privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool Refused(const char* step) {
  std::fprintf(stderr, "corvane-bridge: giving up privileges: %s: %s\n", step,
               std::strerror(errno));
  return false;
}

std::optional<long> ReadSysctl(const char* path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

}  // namespace

bool KeepOnlyWhatStopNeeds(TStopNeeds needs) {
  const int kept = needs == TStopNeeds::Unmount ? CAP_SYS_ADMIN : -1;
  // The bounding set first, while CAP_SETPCAP is still there to drop from it. A capability
  // already gone (a unit's CapabilityBoundingSet) is left alone: dropping needs CAP_SETPCAP even
  // then. The kernel says EINVAL past its last capability, whatever these headers know.
  for (int capability = 0;; ++capability) {
    const int held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0) break;
    if (held == 1 && capability != kept && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      return Refused("dropping from the bounding set");
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return Refused("clearing the ambient set");
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return Refused("capget");
  const bool keep = kept >= 0 && (sets[kept / 32].permitted & (1u << (kept % 32))) != 0;
  for (__user_cap_data_struct& set : sets) set = {};
  if (keep) {
    sets[kept / 32].effective = 1u << (kept % 32);
    sets[kept / 32].permitted = 1u << (kept % 32);
  }
  if (syscall(SYS_capset, &header, sets) != 0) return Refused("capset");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Refused("setting no_new_privs");
  return true;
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
