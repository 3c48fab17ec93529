// The open flags of every GPIO write, as the system-call seam receives them on this architecture,
// passed on to real files. Each open is also printed as a "seam-open" line, so that
// open-flags-check, which runs this test under a system-call tracer, can hold the kernel's side
// of the same opens against it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "components/application.h"
#include "corvaneu1.h"
#include "support/temporary_sysfs.h"

namespace {

// The flags as a tracer names them: the access mode, O_LARGEFILE where the C library has a bit for
// it, and anything else in octal so that it cannot match by accident.
std::string FlagNames(int flags) {
  std::string names;
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      names = "O_WRONLY";
      break;
    case O_RDWR:
      names = "O_RDWR";
      break;
    default:
      names = "O_RDONLY";
  }
  int rest = flags & ~O_ACCMODE;
  if (O_LARGEFILE != 0 && (rest & O_LARGEFILE) != 0) {
    names += "|O_LARGEFILE";
    rest &= ~O_LARGEFILE;
  }
  if (rest != 0) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "|0%o", static_cast<unsigned>(rest));
    names += octal;
  }
  return names;
}

struct TOpen {
  std::string Path;  // the file really opened
  int Flags;
  mode_t Mode;
  int Result;
};

// The real calls, on files in place of the sysfs GPIO folder, recording every open; the pause is
// skipped, since only the opens matter here.
class TRecordingSystemCalls : public TSystemCalls {
 public:
  explicit TRecordingSystemCalls(const TTemporarySysfs& sysfs) : fSysfs(sysfs), fMapped(sysfs) {}

  int Open(const char* path, int flags, mode_t mode) override {
    const int result = fMapped.Open(path, flags, mode);
    Opens.push_back({fSysfs.Map(path).string(), flags, mode, result});
    return result;
  }
  ssize_t Write(int fd, const void* data, std::size_t count) override {
    return fMapped.Write(fd, data, count);
  }
  int Close(int fd) override { return fMapped.Close(fd); }
  int NanoSleep(const timespec*, timespec*) override { return 0; }

  std::vector<TOpen> Opens;

 private:
  const TTemporarySysfs& fSysfs;
  TMappedSystemCalls fMapped;
};

TEST(OpenFlagsTest, EveryGpioWriteOpensWriteOnlyForLargeFiles) {
  TTemporarySysfs sysfs;
  TRecordingSystemCalls system(sysfs);
  TApplication application;
  TCorvanef1* form = nullptr;
  application.CreateForm(form, system);
  form->FormActivate(form);
  form->CheckBox1->SetChecked(true);
  form->CheckBox1->SetChecked(false);
  TCloseAction action = TCloseAction::caFree;
  form->FormClose(form, action);

  ASSERT_EQ(system.Opens.size(), 5u) << "export, direction, value twice, unexport";
  for (const TOpen& open : system.Opens) {
    EXPECT_EQ(open.Flags, O_WRONLY | O_LARGEFILE) << open.Path;
    EXPECT_EQ(open.Mode, 0666u) << open.Path;
    EXPECT_GE(open.Result, 0) << open.Path << " did not open";
    std::printf("seam-open %s %s\n", open.Path.c_str(), FlagNames(open.Flags).c_str());
  }
  std::fflush(stdout);
}

// A 32-bit C library opens files without large-file support unless the flag is passed, so there
// it must be a real bit; 64-bit kernels imply it, and their C libraries define it as 0.
TEST(LargeFileFlag, IsARealBitWhereFileOffsetsAre32Bits) {
  if constexpr (sizeof(long) == 4) {
    EXPECT_NE(O_LARGEFILE, 0);
  } else {
    EXPECT_EQ(O_LARGEFILE, 0);
  }
}

}  // namespace
