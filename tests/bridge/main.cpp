// The board tests' entry. Run by CTest as "bridge_test SCRIPT BOARD [gtest options]"; run by the
// tests themselves, inside the namespace, as "bridge_test --run-steps FILE --state-file FILE".
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "steps.h"

namespace {

constexpr int SKIP = 77;

// Why the board cannot run here, or nothing.
std::string MissingFacility() {
  if (geteuid() != 0) return "needs root (to mount FUSE in a mount namespace and switch users)";
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
  close(fuse);
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot create a mount namespace";
  return {};
}

std::string SelfPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run-steps") {
    return PerformSteps(argv[2], argv[4]);
  }
  testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT BOARD [gtest options]\n", argv[0]);
    return 2;
  }
  if (const std::string missing = MissingFacility(); !missing.empty()) {
    std::printf("SKIP: %s\n", missing.c_str());
    return SKIP;
  }
  Paths() = {argv[1], argv[2], SelfPath()};
  SysClassGpioExisted();
  return RUN_ALL_TESTS();
}
