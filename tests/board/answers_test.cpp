// Answers of the mounted board that only real system calls through the kernel's FUSE client
// show, each as the kernel's own sysfs gives it: a descriptor kept across an unexport, direct
// I/O, and the file system's block size.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

// Each probe prints "NAME=" and what its command printed, or the message of its failure from
// the last ": " on (the error's text).
constexpr char PROBES[] = R"(
cd /sys/class/gpio || exit 1
probe() {
  name=$1 && shift
  if out=$("$@" 2>&1); then echo "$name=$out"; else echo "$name=${out##*: }"; fi
}
echo 17 >export && exec 3<gpio17/value && echo 17 >unexport || exit 1
probe fstat stat -L -c %a /proc/self/fd/3
probe fchmod chmod 0600 /proc/self/fd/3
probe stat stat -c %a gpio17/value
echo 17 >export || exit 1
probe new-file stat -c %a gpio17/value
probe direct-file dd if=gpio17/value iflag=direct count=1 status=none
probe direct-directory dd if=. iflag=direct count=1 status=none
probe block-size stat -f -c %s .
probe fundamental-block-size stat -f -c %S .
)";

TEST(Answers, KeptDescriptorDirectIoAndBlockSizeAsSysfs) {
  TTemporaryFolder dir;
  const TProcessResult result = RunProcess(BoardCommand(dir, {}, {"sh", "-c", PROBES}));
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out,
            // kernfs keeps a removed file's inode for its descriptors: fstat and fchmod work,
            // and the line's next export has files of its own.
            "fstat=644\n"
            "fchmod=\n"
            "stat=No such file or directory\n"
            "new-file=644\n"
            // sysfs has no direct I/O.
            "direct-file=Invalid argument\n"
            "direct-directory=Invalid argument\n"
            "block-size=4096\n"
            "fundamental-block-size=4096\n");
  ExpectNothingLeft(dir);
}

}  // namespace
