// The open flags of every GPIO write, as the system-call seam receives them on this architecture,
// passed on to real files. Each open is also printed as a "seam-open" line, so that
// open-flags-check, which runs this test under a system-call tracer, can hold the kernel's side
// of the same opens against it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "components/application.h"
#include "corvaneu1.h"
#include "support/xserver.h"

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

// The real calls, on files under `root` in place of the sysfs GPIO folder; the pause is skipped,
// since only the opens matter here.
class TRecordingSystemCalls : public TSystemCalls {
 public:
  explicit TRecordingSystemCalls(std::filesystem::path root) : fRoot(std::move(root)) {}

  int Open(const char* path, int flags, mode_t mode) override {
    std::string_view wanted = path;
    const std::string_view prefix = "/sys/class/gpio/";
    EXPECT_TRUE(wanted.starts_with(prefix)) << path;
    wanted.remove_prefix(prefix.size());
    const std::string real = (fRoot / wanted).string();
    const int result = fReal.Open(real.c_str(), flags, mode);
    Opens.push_back({real, flags, mode, result});
    return result;
  }
  ssize_t Write(int fd, const void* data, std::size_t count) override {
    return fReal.Write(fd, data, count);
  }
  int Close(int fd) override { return fReal.Close(fd); }
  int NanoSleep(const timespec*, timespec*) override { return 0; }

  std::vector<TOpen> Opens;

 private:
  std::filesystem::path fRoot;
  TSystemCalls& fReal = PosixSystemCalls();
};

class OpenFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-flags-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
    for (const char* file : {"export", "unexport", "gpio17/direction", "gpio17/value"}) {
      std::filesystem::create_directories((fRoot / file).parent_path());
      std::ofstream(fRoot / file).flush();
    }
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  std::filesystem::path fRoot;
};

TEST_F(OpenFlagsTest, EveryGpioWriteOpensWriteOnlyForLargeFiles) {
  TRecordingSystemCalls system(fRoot);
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

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new TXServerEnvironment);
  return RUN_ALL_TESTS();
}
