// The trace's lines: every field and every byte, and the open flags by name.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "trace.h"

namespace {

// Compares whole trace lines, so a change in field order, escaping or the final line break fails
// the test. The first entry is a failed write with awkward bytes, the second leaves most fields at
// their defaults, which must still be printed, with errno as null.
TEST(Trace, LineHoldsEveryFieldAndEveryByte) {
  TTraceEntry write;
  write.Op = "write";
  write.Pid = 12161;
  write.Path = "gpio17/value";
  write.Handle = 3;
  write.Data = std::string_view("1\"\\\x01\xff\n\t\r", 8);
  write.Size = 8;
  write.Result = -1;
  write.Error = EINVAL;
  EXPECT_EQ(TraceLine(write, 2, 2089110253),
            R"({"seq":2,"mono_us":2089110253,"pid":12161,"uid":0,"op":"write",)"
            R"("path":"gpio17/value","fh":3,"flags":"","size":8,)"
            R"("data":"1\"\\\u0001\u00ff\n\t\r","result":-1,"errno":"EINVAL"})"
            "\n");
  TTraceEntry release;
  release.Op = "release";
  release.Path = ".";
  EXPECT_EQ(TraceLine(release, 7, 1),
            R"({"seq":7,"mono_us":1,"pid":0,"uid":0,"op":"release","path":".","fh":0,)"
            R"("flags":"","size":0,"data":"","result":0,"errno":null})"
            "\n");
}

TEST(Trace, OpenFlagsByName) {
  // O_RDONLY is 0 on Linux, so no set bit can reveal it. Names follow a fixed order, not the order
  // given here, and a bit without a name is kept as hex.
  const std::pair<int, std::string> cases[] = {
      {O_RDONLY, "O_RDONLY"},
      {O_WRONLY | O_TRUNC | O_CREAT, "O_WRONLY|O_CREAT|O_TRUNC"},
      {O_RDWR | O_CLOEXEC, "O_RDWR|O_CLOEXEC"},
      // O_SYNC holds O_DSYNC's bit: one name, not both.
      {O_WRONLY | O_SYNC, "O_WRONLY|O_SYNC"},
      {O_WRONLY | O_DSYNC, "O_WRONLY|O_DSYNC"},
      {O_WRONLY | 0x40000000, "O_WRONLY|0x40000000"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(OpenFlagsText(flags), text);
}

}  // namespace
