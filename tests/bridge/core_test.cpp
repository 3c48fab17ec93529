// The simulated board's core in the test process, with no mount and no root: the kernel's answers
// on chips of other shapes than the kernel tables', the udev rule, the state and trace texts, and
// the errors of the command line.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "chipset.h"
#include "core_sysfs.h"
#include "options.h"
#include "run.h"
#include "simchip.h"
#include "statefile.h"
#include "support/sysfs_steps.h"
#include "trace.h"
#include "udevdelay.h"

namespace {

// The arguments are taken by value because argv points into their text: the copies must stay in
// place, unresized, until ParseOptions returns. The first entry is the program's name, which a
// command line carries before its options.
TBoardOptions Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "corvane-bridge");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// The mount point is added because the parser refuses a command line without one, so tests of a
// chip can give its options alone.
TChipConfig Chip(std::vector<std::string> options) {
  options.push_back("/sys/class/gpio");
  return Parse(options).Chip;
}

// Runs a table on the board through target's files and gives every step that differs, one a
// line.
std::string Differences(TCoreSysfs& target, const std::string& table) {
  // The runner asks the chip itself for a line's state, past the files under test, so a file that
  // answers well while the chip did something else still shows as a difference.
  TStepRunner runner(target, [&target](int line) { return target.LineState(line); });
  std::string differences;
  runner.Run(ParseTable(table, "table", runner.Verbs()), [&](const TOutcome& outcome) {
    if (!outcome.Differs) return;
    // An empty result means the whole table held; otherwise each line gives the step's place in
    // the table, the step, and the answer and state it really had.
    differences += "line " + std::to_string(outcome.Step->LineNumber) + ": " +
                   StepText(*outcome.Step) + " -> " + outcome.Answer + " | " + outcome.State + "\n";
  });
  return differences;
}

// The target lives for this table only, and the descriptors it knows go with it. A test that keeps
// a descriptor between tables makes its own target and calls the other overload.
std::string Differences(TBoard& board, const std::string& table) {
  TCoreSysfs target(board);
  return Differences(target, table);
}

TEST(Chips, AnswerAsTheKernelOnEveryShape) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--base", "512"}, R"(
write export "17" -> -1 EINVAL 0
write export "511" -> -1 EINVAL 0
write export "544" -> -1 EINVAL 0
write export "529" -> 3 0 | 529: held in 0
exists gpio529/value gpiochip0 -> yes no
write gpio529/direction "high" -> 4 0 | 529: held out 1
read gpio529/value -> "1\n" "" 0
read gpiochip512/base -> "512\n" "" 0
write unexport "17" -> -1 EINVAL 0
write unexport "529" -> 3 0 | 529: free in 0
)"},
      // Let go, a pin becomes an input at its pull, as on the Raspberry Pi: down on line 17, up
      // on lines 0 to 8.
      {{"--exported", "17=high"}, R"(
exists gpio17 -> yes
read gpio17/direction -> "out\n" "" 0
read gpio17/value -> "1\n" "" 0
write export "17" -> -1 EBUSY 0 | 17: held out 1
write unexport "17" -> 2 0 | 17: free in 0
write export "17" -> 2 0 | 17: held in 0
read gpio17/direction -> "in\n" "" 0
)"},
      {{"--exported", "8=low"}, R"(
write unexport "8" -> 1 0 | 8: free in 1
write export "9" -> 1 0 | 9: held in 0
write gpio9/direction "high" -> 4 0 | 9: held out 1
write unexport "9" -> 1 0 | 9: free in 0
)"},
      // Booted with persist_gpio_outputs=1 the driver keeps a let-go output as it was; the next
      // "out" still drives it low.
      {{"--exported", "17=high", "--keep-outputs"}, R"(
write unexport "17" -> 2 0 | 17: free out 1
write export "17" -> 2 0 | 17: held out 1
read gpio17/value -> "1\n" "" 0
write gpio17/direction "out" -> 3 0 | 17: held out 0
write gpio17/direction "in" -> 2 0 | 17: held in 0
write unexport "17" -> 2 0 | 17: free in 0
)"},
      {{"--held", "18=low", "--lines", "20"}, R"(
exists gpio18 -> no
write export "18" -> -1 EBUSY 0 | 18: held out 0
write unexport "18" -> -1 EINVAL 0 | 18: held out 0
write export "19" -> 2 0
write export "20" -> -1 EINVAL 0
read gpiochip0/ngpio -> "20\n" "" 0
)"},
      {{"--lines", "1"}, R"(
write export "0" -> 1 0 | 0: held in 0
write export "1" -> -1 EINVAL 0
)"},
  };
  for (const auto& [options, table] : cases) {
    // Every case gets a board of its own, so no export or level is carried into the next table.
    TBoard board = MakeSimulatedBoard(Chip(options));
    // The message prints two options, so each case must have at least two strings.
    EXPECT_EQ(Differences(board, table), "") << options[0] << " " << options[1];
  }
}

// The chip at the kernel's numbers beside its own at 0, as on a Raspberry Pi on 6.12 where the
// header's GPIO 17 is 529, and another chip: each number names one line, whose export is one.
TEST(Chips, ServeEveryNumberingOfALineAsOneLine) {
  TBoard board = MakeSimulatedBoard(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  // The first chip counts twice here, at 0 and at 512, and the other chip once at 600.
  EXPECT_EQ(board.ChipBases(), (std::vector<int>{0, 512, 600}));
  // The state column names the line by its other number on purpose, to show both reach one line.
  // The descriptor kept from gpio17/value stays dead with ENODEV even after the same line is
  // exported again as 529. The limits are checked at both ends: 544 is 512 + 32 and 608 is 600 +
  // 8, each the first number past its chip, while 607 is still served.
  EXPECT_EQ(Differences(board, R"(
exists gpiochip0 gpiochip512 gpiochip600 gpiochip1 -> yes yes yes no
read gpiochip512/base -> "512\n" "" 0
read gpiochip512/ngpio -> "32\n" "" 0
read gpiochip512/label -> "gpio-board\n" "" 0
read gpiochip600/ngpio -> "8\n" "" 0
read gpiochip600/label -> "gpio-other\n" "" 0
write export "17" -> 2 0 | 529: held in 0
write export "529" -> -1 EBUSY 0 | 17: held in 0
exists gpio17 gpio529 -> yes no
write gpio17/direction "high" -> 4 0 | 529: held out 1
hold kept gpio17/value -> 0
write unexport "529" -> 3 0 | 17: free in 0
exists gpio17 gpio529 -> no no
write export "529" -> 3 0 | 17: held in 0
exists gpio17 gpio529 -> no yes
write-held kept "1" -> -1 ENODEV | 529: held in 0
release kept -> 0
write export "17" -> -1 EBUSY 0
write gpio529/direction "high" -> 4 0 | 17: held out 1
write unexport "17" -> 2 0 | 529: free in 0
write unexport "529" -> -1 EINVAL 0
write export "544" -> -1 EINVAL 0
write export "32" -> -1 EINVAL 0
write export "600" -> 3 0 | 17: free in 0
write export "607" -> 3 0
write export "608" -> -1 EINVAL 0
write gpio600/direction "high" -> 4 0
read gpio600/value -> "1\n" "" 0
write unexport "600" -> 3 0
write export "600" -> 3 0
read gpio600/direction -> "in\n" "" 0
)"),
            "");
}

// A line's edges notify its value under the number it was exported as, on any chip served, and
// its edge file is the one line's under that number.
TEST(Chips, TakeALinesEdgesUnderTheNumberItWasExportedAs) {
  TBoard board = MakeSimulatedBoard(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  EXPECT_EQ(Differences(board, R"(
write export "529" -> 3 0 | 17: held in 0
write gpio529/edge "rising" -> 6 0
exists gpio17/edge gpio529/edge -> no yes
hold-read v gpio529/value -> 0
read-held v -> "0\n"
poll v 0 -> 0
drive 17 1 -> 0 | 529: held in 1
poll v 0 -> POLLPRI POLLERR
read-held v -> "1\n"
poll v 0 -> 0
write export "17" -> -1 EBUSY 0
write export "600" -> 3 0
write gpio600/edge "both" -> 4 0
read gpio600/edge -> "both\n" "" 0
drive 17 0 -> 0 | 529: held in 0
poll v 0 -> 0
drive 17 1 -> 0 | 17: held in 1
poll v 0 -> POLLPRI POLLERR
release v -> 0
write unexport "529" -> 3 0 | 17: free in 0
write export "17" -> 2 0 | 17: held in 0
read gpio17/edge -> "none\n" "" 0
write unexport "17" -> 2 0
write unexport "600" -> 3 0
)"),
            "");
}

// A chip that goes takes its numberings, its exports and its files along, and a descriptor of
// one answers ENODEV, as the kernel's files of a removed chip do; one that comes is served at its
// kernel base, and at 0 too where it is the header's chip and there is none.
TEST(Chips, ThatGoTakeTheirFilesAndThoseThatComeAreServed) {
  TBoard board = MakeSimulatedBoard(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  std::vector<int> unexported;
  // Registered before any export, so the list holds every unexport the board announces in this
  // test.
  board.OnUnexport([&unexported](int line) { unexported.push_back(line); });
  // One target serves all the tables below, because the descriptor opened between them is known
  // only to the target that opened it.
  TCoreSysfs target(board);
  ASSERT_EQ(Differences(target, R"(
write export "529" -> 3 0 | 17: held in 0
write gpio529/direction "high" -> 4 0 | 17: held out 1
write export "600" -> 3 0
)"),
            "");
  // Opened by hand rather than by a table step, since the descriptor must outlast the chip's
  // removal, which no table does here.
  const long kept = target.Open("gpio529/value", O_RDWR);
  ASSERT_GT(kept, 0);
  board.RemoveChip(board.Header().get());
  // The target still has a position for this descriptor, so it passes the call on, and ENODEV is
  // the answer of the tree's files. A descriptor the target did not know would give EBADF instead.
  // Closing still works.
  EXPECT_EQ(target.Write(static_cast<int>(kept), "0", 1), -ENODEV);
  char buffer[8];
  EXPECT_EQ(target.Read(static_cast<int>(kept), buffer, sizeof buffer), -ENODEV);
  EXPECT_EQ(target.Close(static_cast<int>(kept)), 0);
  EXPECT_EQ(unexported, (std::vector<int>{529}));
  EXPECT_EQ(board.ChipBases(), (std::vector<int>{600}));
  EXPECT_EQ(Differences(target, R"(
exists gpiochip0 gpiochip512 gpio529 gpiochip600 gpio600 -> no no no yes yes
write export "17" -> -1 EINVAL 0
write export "529" -> -1 EINVAL 0
)"),
            "");

  // Offers the board a new chip of the given label, size and kernel base, and gives back the
  // message about what became of it. The device name is the same for each arrival, so the messages
  // differ by label, lines and base alone.
  const auto arrive = [&board](const std::string& label, int lines, std::optional<int> base) {
    const TChipDescription chip{"/dev/gpiochip3", "gpiochip3", label, lines};
    return ServeArrived(board, chip, std::make_shared<TSimulatedChip>(label, lines), base,
                        "gpio-board")
        .Message;
  };
  // The label is that of the header's chip and nothing is served at 0 any more, so this chip gets
  // both numberings.
  EXPECT_EQ(arrive("gpio-board", 32, 512),
            "gpiochip3 (gpio-board, 32 lines) is served at 0 and 512");
  EXPECT_EQ(board.ChipBases(), (std::vector<int>{0, 512, 600}));
  EXPECT_EQ(Differences(target, R"(
write export "529" -> 3 0 | 17: held in 0
write export "17" -> -1 EBUSY 0
read gpiochip0/ngpio -> "32\n" "" 0
)"),
            "");
  // Only the first line of the text is compared, up to its newline; the lines that follow depend
  // on which GPIOs were used above.
  EXPECT_EQ(StateText(board).substr(0, StateText(board).find('\n')),
            "chip base=0 ngpio=32 label=gpio-board");
  // The header's chip is served at 0 already: another of its label only at its kernel base.
  EXPECT_EQ(arrive("gpio-board", 8, 700), "gpiochip3 (gpio-board, 8 lines) is served at 700");
  // Eight lines from 10 reach 17, inside the 0 to 31 already served. The chip is refused whole,
  // not served in part.
  EXPECT_EQ(arrive("gpio-other", 8, 10),
            "gpiochip3 (gpio-other, 8 lines) is left out: its numbers 10 to 17 overlap those of "
            "gpio-board, served at 0 to 31");
  EXPECT_EQ(arrive("gpio-other", 8, std::nullopt),
            "gpiochip3 (gpio-other, 8 lines) is left out: the kernel shows no base for it");
  // Of the last three arrivals only the one at 700 was added; the two left out changed nothing.
  EXPECT_EQ(board.ChipBases(), (std::vector<int>{0, 512, 600, 700}));
}

TEST(Chips, RefuseLinesTheyCannotHave) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--lines", "8", "--exported", "8"}, "line 8 is not on the chip"},
      {{"--base", "512", "--held", "17"}, "line 17 is not on the chip"},
      {{"--exported", "3", "--held", "3"}, "line 3 is given twice"},
      // A chip whose kernel numbers overlap those served is left out.
      {{"--lines", "32", "--kernel-base", "16"},
       "the chip gpio-board at 16 cannot be served: its numbers 16 to 47 overlap those of "
       "gpio-board, served at 0 to 31"},
      {{"--lines", "8", "--other-chip", "7:2"},
       "the chip gpio-other at 7 cannot be served: its numbers 7 to 8 overlap those of "
       "gpio-board, served at 0 to 7"},
  };
  for (const auto& [options, message] : cases) {
    try {
      TBoard board = MakeSimulatedBoard(Chip(options));
      // Reached only if nothing was thrown. The message prints the third and fourth strings, so
      // each case needs at least four.
      ADD_FAILURE() << "accepted " << options[2] << " " << options[3];
    } catch (const std::invalid_argument& error) {
      // The message is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(error.what(), message);
    }
  }
}

// Exporting a line, letting it go and exporting it again gives two exports of one number, which
// only the generation tells apart. A rule meant for the first must not change the modes of the
// second.
TEST(Udev, RuleOpensOnlyTheExportItWasFor) {
  TChipConfig chip;
  chip.GpioGroup = 4242;
  TBoard board = MakeSimulatedBoard(chip);
  std::vector<std::pair<int, unsigned>> exports;
  // The callback has to be in place before the table runs, as it is the test's only source of the
  // generations.
  board.OnExport(
      [&exports](int line, unsigned generation) { exports.emplace_back(line, generation); });
  ASSERT_EQ(Differences(board, R"(
mode export -> 0220 0:4242
write export "17" -> 2 0
write unexport "17" -> 2 0
write export "17" -> 2 0
mode gpio17/value -> 0644 0:0
)"),
            "");
  // Both entries are indexed below, so the test must stop here if one is missing.
  ASSERT_EQ(exports.size(), 2u);
  // The rule for the first export comes late, after its line was exported again.
  EXPECT_FALSE(board.ApplyUdevRule(17, exports[0].second));
  // The refused rule left the files as the export made them, still root's alone to write.
  EXPECT_EQ(Differences(board, "mode gpio17/value -> 0644 0:0\n"), "");
  EXPECT_TRUE(board.ApplyUdevRule(17, exports[1].second));
  // After the right rule, group 4242 may write through the group bits of 0660. The same user
  // without that group falls to the others' bits, which are 0, and is stopped at the open.
  EXPECT_EQ(Differences(board, R"(
mode gpio17/direction -> 0660 0:4242
mode gpio17/value -> 0660 0:4242
mode gpio17/active_low -> 0660 0:4242
as 65534:65534:4242 write gpio17/direction "out" -> 3 0
as 65534:65534 write gpio17/value "1" -> open -1 EACCES
)"),
            "");
}

// The FUSE side forgets a line's attributes when told of its unexport: only a line that went.
TEST(Announcements, ComeForEveryExportAndUnexportThatHappens) {
  TBoard board = MakeSimulatedBoard(Chip({"--exported", "20"}));
  std::vector<std::string> announced;
  board.OnExport(
      [&announced](int line, unsigned) { announced.push_back("export " + std::to_string(line)); });
  board.OnUnexport(
      [&announced](int line) { announced.push_back("unexport " + std::to_string(line)); });
  ASSERT_EQ(Differences(board, R"(
write export "17" -> 2 0
write export "17" -> -1 EBUSY 0
write unexport "18" -> -1 EINVAL 0
write unexport "17" -> 2 0
write unexport "20" -> 2 0
write unexport "20" -> -1 EINVAL 0
)"),
            "");
  EXPECT_EQ(announced, (std::vector<std::string>{"export 17", "unexport 17", "unexport 20"}));
}

// The mutex, the condition and the list are declared outside the inner block, so they outlive the
// delay whose callback uses them.
TEST(UdevDelay, AppliesEachExportInTurnAndStopsWithRulesPending) {
  std::mutex mutex;
  std::condition_variable applied;
  std::vector<std::pair<int, unsigned>> rules;
  {
    TUdevDelay delay(std::chrono::milliseconds(20), [&](int line, unsigned generation) {
      // The callback and the waiting test share the list, so it is changed under the lock and the
      // waiter is told after the change.
      std::lock_guard lock(mutex);
      rules.emplace_back(line, generation);
      applied.notify_all();
    });
    delay.Schedule(17, 1);
    delay.Schedule(18, 2);
    std::unique_lock lock(mutex);
    // The condition checks the list itself, so rules applied before the wait began are not missed.
    // The ten seconds only bound a failing run; the rules are due after 20 milliseconds.
    ASSERT_TRUE(
        applied.wait_for(lock, std::chrono::seconds(10), [&] { return rules.size() == 2; }));
  }
  // The block has ended and the delay with it, so the list is read here without the lock. The
  // lock, declared after the delay, was let go first, which leaves a last callback free to finish.
  EXPECT_EQ(rules, (std::vector<std::pair<int, unsigned>>{{17, 1}, {18, 2}}));
  // Destroyed an hour before its rule is due: it must not wait for it, nor apply it.
  TUdevDelay late(std::chrono::hours(1), [&](int, unsigned) { ADD_FAILURE() << "applied"; });
  // Still pending when the test returns, where late is destroyed; a destructor that waited for the
  // rule would hang here.
  late.Schedule(17, 3);
}

TEST(State, TextAndMasksShowEveryLineEverUsed) {
  TBoard board = MakeSimulatedBoard(Chip({"--held", "18=high", "--exported", "20=out"}));
  ASSERT_EQ(Differences(board, R"(
write export "17" -> 2 0
write gpio17/direction "high" -> 4 0
write gpio17/active_low "1" -> 1 0
write export "21" -> 2 0
write unexport "21" -> 2 0
)"),
            "");
  EXPECT_EQ(StateText(board),
            "chip base=0 ngpio=32 label=gpio-board\n"
            "gpio17 exported=1 held=0 direction=out level=1 active_low=1\n"
            "gpio18 exported=0 held=1 direction=out level=1 active_low=0\n"
            "gpio20 exported=1 held=0 direction=out level=0 active_low=0\n"
            "gpio21 exported=0 held=0 direction=in level=0 active_low=0\n");
  const TMasks masks = Masks(board);
  EXPECT_EQ(masks.Requested, (1u << 17) | (1u << 18) | (1u << 20));
  EXPECT_EQ(masks.Outputs, (1u << 17) | (1u << 18) | (1u << 20));
  EXPECT_EQ(masks.Levels, (1u << 17) | (1u << 18));
}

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
  // Only two fields are set, so this shows what the others start as; an entry without an error has
  // null for errno, not a name or an empty string.
  TTraceEntry release;
  release.Op = "release";
  release.Path = ".";
  EXPECT_EQ(TraceLine(release, 7, 1),
            R"({"seq":7,"mono_us":1,"pid":0,"uid":0,"op":"release","path":".","fh":0,)"
            R"("flags":"","size":0,"data":"","result":0,"errno":null})"
            "\n");
}

TEST(Trace, OpenFlagsByName) {
  // The names come in a fixed order, whatever the order in the expression, since the flags are one
  // number. O_RDONLY is 0 and must still be named, and a bit without a name is kept in hexadecimal
  // rather than dropped.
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

// The signals a run passes on, blocked and read from a signalfd for as long as the object lives.
class TBlockedSignals {
 public:
  // The signals must be blocked before any is sent, or their default action would end the test
  // process instead of leaving them for the signalfd. SIGCHLD is among them so that a command's
  // end can be read from the descriptor too.
  TBlockedSignals() {
    sigemptyset(&fSignals);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD})
      sigaddset(&fSignals, signal);
    // The mask from before is kept, for the child's start and for the destructor to restore.
    pthread_sigmask(SIG_BLOCK, &fSignals, &fOriginal);
    fFileDesc = signalfd(-1, &fSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~TBlockedSignals() {
    close(fFileDesc);
    // What was not taken must not reach the test once unblocked.
    timespec none{};
    // With a zero timeout each call takes one pending signal or fails at once, so the loop ends
    // when none is left. Only then is the old mask put back.
    while (sigtimedwait(&fSignals, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &fOriginal, nullptr);
  }
  int FileDesc() const { return fFileDesc; }
  // Starts a shell command as a child and returns its process id to the test. A mask and ignored
  // signals are inherited across fork and exec, so the child undoes both before it becomes the
  // shell.
  pid_t Start(const char* shellCommand) const {
    const pid_t child = fork();
    if (child == 0) {
      // The defaults are set while the signals are still blocked. A signal that reaches the child
      // early stays pending and then ends it by the default action when the mask is restored.
      for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) std::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &fOriginal, nullptr);
      execlp("sh", "sh", "-c", shellCommand, nullptr);
      // Reached only if the shell could not be started. _exit leaves out the exit handlers and
      // buffered output copied from the test process; 127 is the shell's own status for a command
      // not found.
      _exit(127);
    }
    return child;
  }

 private:
  sigset_t fSignals{};
  sigset_t fOriginal{};
  int fFileDesc = -1;
};

TEST(Run, PassesOnEachSignalToTheCommand) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    const TBlockedSignals signals;
    ASSERT_GE(signals.FileDesc(), 0);
    // With exec the sleep takes the shell's place under the same process id, so the signal passed
    // on reaches the sleep itself and no process is left behind.
    const pid_t command = signals.Start("exec sleep 30");
    // Sent before the wait begins: being blocked, the signal stays pending on this thread, which
    // is also the one that reads the signalfd.
    pthread_kill(pthread_self(), signal);
    // A command ended by a signal is reported as a shell does it: SIGTERM is 15, so the status is
    // 143.
    EXPECT_EQ(WaitPassingOnSignals(command, signals.FileDesc()), 128 + signal)
        << sigabbrev_np(signal);
  }
}

TEST(Run, PassesOnTheCommandsOwnStatus) {
  const TBlockedSignals signals;
  EXPECT_EQ(WaitPassingOnSignals(signals.Start("exit 3"), signals.FileDesc()), 3);
  // Here the shell kills itself, with no signal sent to the test, so 128 + 11 = 139 comes from the
  // command's own end.
  EXPECT_EQ(WaitPassingOnSignals(signals.Start("kill -SEGV $$"), signals.FileDesc()),
            128 + SIGSEGV);
}

TEST(Options, ReadEveryBoardOption) {
  const TBoardOptions options =
      Parse({"--base=512", "--keep-outputs", "--lines", "8", "--exported", "515=high", "--held",
             "516", "--udev-delay", "100", "--gpio-group", "4242", "--trace", "t", "--state", "s",
             "--masks", "m", "/mnt"});
  EXPECT_EQ(options.Chip.Base, 512);
  // Only the simulated chip lets go as it is told; a real one as its driver does.
  EXPECT_TRUE(options.Chip.KeepOutputs);
  EXPECT_EQ(options.SimulationOption, "--keep-outputs");
  EXPECT_EQ(options.Chip.Count, 8);
  ASSERT_EQ(options.Chip.Exported.size(), 1u);
  // The number is kept as it was given, with the base and not as offset 3.
  EXPECT_EQ(options.Chip.Exported[0].Number, 515);
  EXPECT_TRUE(options.Chip.Exported[0].IsOut);
  EXPECT_EQ(options.Chip.Exported[0].Level, 1);
  ASSERT_EQ(options.Chip.Held.size(), 1u);
  // A line given without a direction is an input.
  EXPECT_FALSE(options.Chip.Held[0].IsOut);
  EXPECT_EQ(options.UdevDelay, std::chrono::milliseconds(100));
  EXPECT_EQ(options.Chip.GpioGroup, 4242u);
  // Joined, the four values show at once that each went to its own field: two swapped would change
  // the text.
  EXPECT_EQ(options.TracePath + options.StatePath + options.MaskDir + options.MountPoint,
            "tsm/mnt");
}

TEST(Options, ErrorsNameWhatIsWrong) {
  // A value is judged as it stands, so "-3" after --held is a bad number and not another option.
  // The mount point may come before the options, as the case of the missing value shows.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--base", "x", "/mnt"}, "--base: expected a number from 0 to 1073741824, got 'x'"},
      {{"--lines", "0", "/mnt"}, "--lines: expected a number from 1 to 65536, got '0'"},
      {{"--exported", "17=sideways", "/mnt"},
       "--exported: the direction must be in, out, low or high, got 'sideways'"},
      {{"--held", "-3", "/mnt"}, "--held: expected a number from 0 to 1073741824, got '-3'"},
      {{"/mnt", "--udev-delay"}, "--udev-delay: a value is missing"},
      {{"--udev-delay", "10", "--gpio-group", "no-such-group-here", "/mnt"},
       "--gpio-group: there is no group 'no-such-group-here' on this machine; give it as a number"},
      {{"--bogus", "1", "/mnt"}, "unknown option --bogus"},
      {{"--base", "512"}, "the mount point is missing"},
      {{"/mnt", "/media"}, "one mount point expected, got '/mnt' and '/media'"},
  };
  for (const auto& [arguments, message] : cases) {
    try {
      Parse(arguments);
      // Reached only when the parser accepted the arguments; an exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "accepted " << arguments[0];
    } catch (const TUsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
