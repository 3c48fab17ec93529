// Answers of the mounted board that only real system calls through the kernel's FUSE client
// show, each as the kernel's own sysfs gives it: a descriptor kept across an unexport, direct
// I/O, the file system's block size, and the lines of several chips and numberings.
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

// The chip at the kernel's numbers beside its own at 0, and another chip, through the kernel's
// FUSE client, which keeps names and attributes by node id: a line's two numbers are one line,
// the folder is the exported number's, and no two nodes share an id.
constexpr char NUMBERINGS[] = R"(
cd /sys/class/gpio || exit 1
echo $(ls)
echo 17 >export && echo $(ls)
echo 529 >export 2>/dev/null || echo "529 refused"
echo high >gpio17/direction && cat gpio17/value
echo 529 >unexport && echo $(ls)
echo 529 >export && echo $(ls) && cat gpio529/direction
echo 0 >export && echo 600 >export || exit 1
echo $(stat -c %i . export unexport gpiochip0 gpiochip512 gpiochip600 gpio0 gpio529 gpio600 |
       sort -u | wc -l) distinct ids
echo $(cat gpiochip512/base gpiochip512/ngpio gpiochip512/label gpiochip600/label)
)";

TEST(Answers, EveryNumberingOfALineIsOneLine) {
  TTemporaryFolder dir;
  const TProcessResult result = RunProcess(BoardCommand(
      dir, {"--kernel-base", "512", "--other-chip", "600:8"}, {"sh", "-c", NUMBERINGS}));
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out,
            "export gpiochip0 gpiochip512 gpiochip600 unexport\n"
            "export gpio17 gpiochip0 gpiochip512 gpiochip600 unexport\n"
            "529 refused\n"
            "1\n"
            "export gpiochip0 gpiochip512 gpiochip600 unexport\n"
            "export gpio529 gpiochip0 gpiochip512 gpiochip600 unexport\n"
            "in\n"
            "9 distinct ids\n"
            "512 32 gpio-board gpio-other\n");
  ExpectNothingLeft(dir);
}

}  // namespace
