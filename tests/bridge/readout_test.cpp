// What a test can read from outside the program's view: the access trace and the level readout.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "support/sysfs_table.h"

namespace {

// What the trace says about one access, without its times and handles.
struct TAccess {
  std::string Op;
  std::string Path;
  std::string Data;
  long long Result;
  std::string Errno;  // "" for none
  std::string Flags = "";
  bool operator==(const TAccess&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TAccess& access) {
  return out << access.Op << " " << access.Path << " " << QuoteBytes(access.Data) << " -> "
             << access.Result << (access.Errno.empty() ? "" : " " + access.Errno) << " "
             << access.Flags;
}

// Every open is the program's: the kernel adds O_LARGEFILE on 64-bit machines in any case.
constexpr char WRITE_ONLY[] = "O_WRONLY|O_LARGEFILE";

TEST(Readout, TraceRecordsEveryAccessOfTheProgram) {
  const std::string oddBytes = std::string("1\"\\\x01\xff\n", 6);
  // The program's export is the kept descriptor: write, a pause, then the close.
  const std::string table = R"(
pid -> *
write export "17" -> 2 0
write gpio17/value "1" -> -1 EPERM 0
write gpio17/direction "out" -> 3 0
now -> *
hold kept export -> 0
write-held kept "18" -> 2
sleep 300
release kept -> 0
now -> *
write gpio17/value "1\"\\\x01\xff\n" -> -1 EINVAL 0
read gpio17/value -> "0\n" "" 0
write gpio9/value "1" -> open -1 ENOENT
)";
  TTemporaryFolder dir;
  const TBoardRun run = RunSteps(dir, {}, table);
  ExpectOutcomes(run);
  ASSERT_EQ(run.Outcomes.size(), 12u);
  const long long pid = std::stoll(run.Outcomes[0]);
  const long long pauseStart = std::stoll(run.Outcomes[4]);
  const long long pauseEnd = std::stoll(run.Outcomes[8]);

  const std::vector<TTraceLine> trace = ReadTrace(File(dir, "trace"));
  std::vector<TAccess> accesses;
  std::set<long long> opened;
  std::set<long long> released;
  const TTraceLine* exportWrite = nullptr;
  const TTraceLine* exportFlush = nullptr;
  long long lastSeq = 0;
  for (const TTraceLine& line : trace) {
    EXPECT_EQ(line.Seq, lastSeq + 1) << "sequence numbers run on without gaps";
    lastSeq = line.Seq;
    // The kernel sends a release on its own, after the close has returned.
    if (line.Op == "release") {
      released.insert(line.Handle);
      continue;
    }
    if (line.Pid != pid) continue;
    EXPECT_EQ(line.Uid, 0);
    accesses.push_back(
        {line.Op, line.Path, line.Data, line.Result, line.Errno.value_or(""), line.Flags});
    if (line.Op == "open") opened.insert(line.Handle);
    if (line.Op == "write") {
      EXPECT_EQ(line.Size, static_cast<long long>(line.Data.size()));
    }
    if (line.Op == "write" && line.Data == "18") exportWrite = &line;
    if (line.Op == "flush" && exportWrite != nullptr && exportFlush == nullptr &&
        line.Handle == exportWrite->Handle) {
      exportFlush = &line;
    }
  }

  const std::vector<TAccess> expected = {
      {"open", "export", "", 0, "", WRITE_ONLY},
      {"write", "export", "17", 2, ""},
      {"flush", "export", "", 0, ""},
      {"open", "gpio17/value", "", 0, "", WRITE_ONLY},
      {"write", "gpio17/value", "1", -1, "EPERM"},
      {"flush", "gpio17/value", "", 0, ""},
      {"open", "gpio17/direction", "", 0, "", WRITE_ONLY},
      {"write", "gpio17/direction", "out", 3, ""},
      {"flush", "gpio17/direction", "", 0, ""},
      {"open", "export", "", 0, "", WRITE_ONLY},
      {"write", "export", "18", 2, ""},
      {"flush", "export", "", 0, ""},
      {"open", "gpio17/value", "", 0, "", WRITE_ONLY},
      {"write", "gpio17/value", oddBytes, -1, "EINVAL"},
      {"flush", "gpio17/value", "", 0, ""},
      {"open", "gpio17/value", "", 0, "", "O_RDONLY|O_LARGEFILE"},
      {"read", "gpio17/value", "0\n", 2, ""},
      {"read", "gpio17/value", "", 0, ""},
      {"flush", "gpio17/value", "", 0, ""},
      // The open of gpio9/value, a name that does not exist, leaves nothing: anyone may ask for
      // missing names as fast as they like.
  };
  EXPECT_EQ(accesses, expected);
  EXPECT_EQ(opened, released) << "every descriptor opened is released";

  ASSERT_NE(exportWrite, nullptr);
  ASSERT_NE(exportFlush, nullptr);
  EXPECT_GE(exportWrite->MonoMicroseconds, pauseStart);
  EXPECT_GE(exportFlush->MonoMicroseconds - exportWrite->MonoMicroseconds, 300000);
  EXPECT_LE(exportFlush->MonoMicroseconds, pauseEnd);
  ExpectNothingLeft(dir);
}

TEST(Readout, StateFollowsEveryChange) {
  const std::string table = R"(
state gpio17 -> absent
state gpio18 -> exported=0 held=1 direction=out level=1 active_low=0
state gpio20 -> exported=1 held=0 direction=out level=0 active_low=0
write export "17" -> 2 0
state gpio17 -> exported=1 held=0 direction=in level=0 active_low=0
write gpio17/direction "out" -> 3 0
state gpio17 -> exported=1 held=0 direction=out level=0 active_low=0
write gpio17/value "1" -> 1 0
state gpio17 -> exported=1 held=0 direction=out level=1 active_low=0
write gpio17/value "x" -> -1 EINVAL 0
state gpio17 -> exported=1 held=0 direction=out level=1 active_low=0
write gpio17/active_low "1" -> 1 0
write gpio17/value "1" -> 1 0
state gpio17 -> exported=1 held=0 direction=out level=0 active_low=1
write gpio17/direction "high" -> 4 0
state gpio17 -> exported=1 held=0 direction=out level=1 active_low=1
write unexport "17" -> 2 0
state gpio17 -> exported=0 held=0 direction=in level=0 active_low=0
write export "17" -> 2 0
state gpio17 -> exported=1 held=0 direction=in level=0 active_low=0
write gpio17/direction "high" -> 4 0
churn -> whole
)";
  TTemporaryFolder dir;
  ExpectOutcomes(RunSteps(dir, {"--held", "18=high", "--exported", "20=out"}, table));
  // Read from outside the namespace, after the board has gone.
  EXPECT_EQ(ReadWholeFile(File(dir, "state")),
            "chip base=0 ngpio=32 label=gpio-board\n"
            "gpio17 exported=1 held=0 direction=out level=1 active_low=0\n"
            "gpio18 exported=0 held=1 direction=out level=1 active_low=0\n"
            "gpio20 exported=1 held=0 direction=out level=0 active_low=0\n");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    files.push_back(entry.path().filename());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"state", "steps", "trace"}))
      << "the state file is replaced without leaving its scratch copies";
  ExpectNothingLeft(dir);
}

TEST(Readout, FilesAreTheBridgesAloneAndNeverWrittenThroughALink) {
  // A trace left from an earlier run, readable by everyone, is started afresh as root's alone.
  {
    TTemporaryFolder dir;
    std::ofstream(File(dir, "trace")) << "an earlier run's trace\n";
    chmod(File(dir, "trace").c_str(), 0644);
    ExpectOutcomes(RunSteps(dir, {}, "write export \"17\" -> 2 0\n"));
    for (const char* name : {"trace", "state"}) {
      struct stat status {};
      ASSERT_EQ(stat(File(dir, name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(ReadWholeFile(File(dir, "trace")).find("earlier"), std::string::npos);
    ExpectNothingLeft(dir);
  }
  // What another user could have put at the trace's path in a shared folder: the run refuses it.
  struct TCase {
    const char* Planted;
    const char* Says;
  };
  const TCase cases[] = {{"link", "symbolic link"}, {"nobody's file", "another user"}};
  for (const TCase& test : cases) {
    TTemporaryFolder dir;
    const bool link = std::string(test.Planted) == "link";
    // What must stay as it was: the file linked to, or the user's own file.
    const std::string victim = File(dir, link ? "victim" : "trace");
    std::ofstream(victim) << "kept\n";
    if (link) {
      ASSERT_EQ(symlink(victim.c_str(), File(dir, "trace").c_str()), 0);
    } else {
      ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
    }
    const TBoardRun run = RunSteps(dir, {}, "write export \"17\" -> 2 0\n");
    EXPECT_EQ(run.Process.Status, 125) << test.Planted << "\n" << run.Process.Err;
    EXPECT_NE(run.Process.Err.find(test.Says), std::string::npos) << run.Process.Err;
    EXPECT_EQ(ReadWholeFile(victim), "kept\n") << test.Planted;
    ExpectNothingLeft(dir);
  }
}

}  // namespace
