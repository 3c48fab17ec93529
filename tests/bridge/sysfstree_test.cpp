// The sysfs tree on the simulated chip, in the test process with no mount and no root: the
// kernel's answers on chips of other shapes than the kernel tables', every numbering of a line,
// chips that come and go, where the folders' device links lead, the udev rule and the
// announcements of exports and unexports.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chipset.h"
#include "core_steps.h"
#include "simchip.h"
#include "statefile.h"
#include "support/files.h"
#include "sysfstree.h"

namespace {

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
    TSysfsTree tree = MakeSimulatedTree(Chip(options));
    EXPECT_EQ(Differences(tree, table), "") << options[0] << " " << options[1];
  }
}

// The chip at the kernel's numbers beside its own at 0, as on a Raspberry Pi on 6.12 where the
// header's GPIO 17 is 529, and another chip: each number names one line, whose export is one.
TEST(Chips, ServeEveryNumberingOfALineAsOneLine) {
  TSysfsTree tree = MakeSimulatedTree(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  EXPECT_EQ(tree.ChipBases(), (std::vector<int>{0, 512, 600}));
  EXPECT_EQ(Differences(tree, R"(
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
  TSysfsTree tree = MakeSimulatedTree(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  EXPECT_EQ(Differences(tree, R"(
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
  TSysfsTree tree = MakeSimulatedTree(Chip({"--kernel-base", "512", "--other-chip", "600:8"}));
  std::vector<int> unexported;
  tree.OnUnexport([&unexported](int line) { unexported.push_back(line); });
  TCoreSysfs target(tree);
  ASSERT_EQ(Differences(target, R"(
write export "529" -> 3 0 | 17: held in 0
write gpio529/direction "high" -> 4 0 | 17: held out 1
write export "600" -> 3 0
)"),
            "");
  const long kept = target.Open("gpio529/value", O_RDWR);
  ASSERT_GT(kept, 0);
  tree.RemoveChip(tree.Header().get());
  EXPECT_EQ(target.Write(static_cast<int>(kept), "0", 1), -ENODEV);
  char buffer[8];
  EXPECT_EQ(target.Read(static_cast<int>(kept), buffer, sizeof buffer), -ENODEV);
  EXPECT_EQ(target.Close(static_cast<int>(kept)), 0);
  EXPECT_EQ(unexported, (std::vector<int>{529}));
  EXPECT_EQ(tree.ChipBases(), (std::vector<int>{600}));
  EXPECT_EQ(Differences(target, R"(
exists gpiochip0 gpiochip512 gpio529 gpiochip600 gpio600 -> no no no yes yes
write export "17" -> -1 EINVAL 0
write export "529" -> -1 EINVAL 0
)"),
            "");

  const auto arrive = [&tree](const std::string& label, int lines, std::optional<int> base) {
    const TChipDescription chip{"/dev/gpiochip3", "gpiochip3", label, lines};
    return ServeArrived(tree, chip, std::make_shared<TSimulatedChip>(label, lines), base,
                        "gpio-board")
        .Message;
  };
  EXPECT_EQ(arrive("gpio-board", 32, 512),
            "gpiochip3 (gpio-board, 32 lines) is served at 0 and 512");
  EXPECT_EQ(tree.ChipBases(), (std::vector<int>{0, 512, 600}));
  EXPECT_EQ(Differences(target, R"(
write export "529" -> 3 0 | 17: held in 0
write export "17" -> -1 EBUSY 0
read gpiochip0/ngpio -> "32\n" "" 0
)"),
            "");
  EXPECT_EQ(StateText(tree).substr(0, StateText(tree).find('\n')),
            "chip base=0 ngpio=32 label=gpio-board");
  // The header's chip is served at 0 already: another of its label only at its kernel base.
  EXPECT_EQ(arrive("gpio-board", 8, 700), "gpiochip3 (gpio-board, 8 lines) is served at 700");
  EXPECT_EQ(arrive("gpio-other", 8, 10),
            "gpiochip3 (gpio-other, 8 lines) is left out: its numbers 10 to 17 overlap those of "
            "gpio-board, served at 0 to 31");
  EXPECT_EQ(arrive("gpio-other", 8, std::nullopt),
            "gpiochip3 (gpio-other, 8 lines) is left out: the kernel shows no base for it");
  EXPECT_EQ(tree.ChipBases(), (std::vector<int>{0, 512, 600, 700}));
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
      TSysfsTree tree = MakeSimulatedTree(Chip(options));
      ADD_FAILURE() << "accepted " << options[2] << " " << options[3];
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(Udev, RuleOpensOnlyTheExportItWasFor) {
  TChipConfig chip;
  chip.GpioGroup = 4242;
  TSysfsTree tree = MakeSimulatedTree(chip);
  std::vector<std::pair<int, unsigned>> exports;
  tree.OnExport(
      [&exports](int line, unsigned generation) { exports.emplace_back(line, generation); });
  ASSERT_EQ(Differences(tree, R"(
mode export -> 0220 0:4242
write export "17" -> 2 0
write unexport "17" -> 2 0
write export "17" -> 2 0
mode gpio17/value -> 0644 0:0
)"),
            "");
  ASSERT_EQ(exports.size(), 2u);
  // The rule for the first export comes late, after its line was exported again.
  EXPECT_FALSE(tree.ApplyUdevRule(17, exports[0].second));
  EXPECT_EQ(Differences(tree, "mode gpio17/value -> 0644 0:0\n"), "");
  EXPECT_TRUE(tree.ApplyUdevRule(17, exports[1].second));
  EXPECT_EQ(Differences(tree, R"(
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
  TSysfsTree tree = MakeSimulatedTree(Chip({"--exported", "20"}));
  std::vector<std::string> announced;
  tree.OnExport(
      [&announced](int line, unsigned) { announced.push_back("export " + std::to_string(line)); });
  tree.OnUnexport(
      [&announced](int line) { announced.push_back("unexport " + std::to_string(line)); });
  ASSERT_EQ(Differences(tree, R"(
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

// The simulated chip's lines on a chip that has a kernel device at the given folder, as a real
// chip finds its own through its character device.
class TChipWithDevice final : public TLineBackend {
 public:
  explicit TChipWithDevice(std::string device) : fDevice(std::move(device)) {}
  std::string Label() const override { return fLines.Label(); }
  int Count() const override { return fLines.Count(); }
  int Request(int offset, const std::string& consumer) override {
    return fLines.Request(offset, consumer);
  }
  void Release(int offset) override { fLines.Release(offset); }
  int SetInput(int offset) override { return fLines.SetInput(offset); }
  int SetOutput(int offset, int level) override { return fLines.SetOutput(offset, level); }
  int SetValue(int offset, int level) override { return fLines.SetValue(offset, level); }
  int GetValue(int offset) override { return fLines.GetValue(offset); }
  int IsOutput(int offset) override { return fLines.IsOutput(offset); }
  std::map<int, TLineState> States() const override { return fLines.States(); }
  std::string SysfsDevice() const override { return fDevice; }

 private:
  TSimulatedChip fLines{"gpio-board", 32};
  std::string fDevice;
};

// A line's device link leads to its chip's own device under every numbering; a chip's, to the
// device its kernel folder hangs below: the chip's parent where it has one.
TEST(Entries, DeviceLinksLeadWhereTheKernelsDo) {
  TTemporaryFolder sys;
  const std::filesystem::path parent = sys.Path() / "devices" / "soc" / "gpio";
  const std::string device = (parent / "gpiochip3").string();
  std::filesystem::create_directories(device + "/gpio");
  TSysfsTree tree(TChipConfig{}, std::make_unique<TChipWithDevice>(device));
  ASSERT_EQ(tree.AddChip(512, tree.Header()), "");
  ASSERT_EQ(tree.Store(TNode{TNodeKind::Export}, "17"), 2);
  ASSERT_EQ(tree.Store(TNode{TNodeKind::Export}, "530"), 3);
  const auto target = [&tree](std::string_view path) {
    const std::optional<TNode> node = tree.Lookup(path);
    return node ? tree.LinkTarget(*node) : std::string("none");
  };
  EXPECT_EQ(target("/gpio17/device"), device);
  EXPECT_EQ(target("/gpio530/device"), device);
  EXPECT_EQ(target("/gpio17/subsystem"), "..");
  EXPECT_EQ(target("/gpiochip0/subsystem"), "..");
  // A parent that is no device (no uevent, as /sys/devices itself): the chip has none.
  EXPECT_EQ(target("/gpiochip0/device"), device);
  std::ofstream(parent / "uevent").put('\n');
  EXPECT_EQ(target("/gpiochip0/device"), parent.string());
  EXPECT_EQ(target("/gpiochip512/device"), parent.string());
  // Where the kernel made the chip's folder below the chip's own device, that is where it hangs.
  std::filesystem::create_directory(device + "/gpio/gpiochip512");
  EXPECT_EQ(target("/gpiochip512/device"), device);
  EXPECT_EQ(tree.List(*tree.Lookup("/gpio17")),
            (std::vector<std::string>{"active_low", "device", "direction", "subsystem", "uevent",
                                      "value"}));
  EXPECT_EQ(tree.List(*tree.Lookup("/gpiochip0")),
            (std::vector<std::string>{"base", "device", "label", "ngpio", "subsystem", "uevent"}));
  EXPECT_EQ(target("/gpio17/uevent"), "");
  // A chip without a kernel device has no device link at all.
  TSysfsTree simulated = MakeSimulatedTree(Chip({"--exported", "17"}));
  EXPECT_EQ(target("/gpio18/device"), "none");
  EXPECT_FALSE(simulated.Lookup("/gpio17/device"));
  EXPECT_FALSE(simulated.Lookup("/gpiochip0/device"));
  EXPECT_TRUE(simulated.Lookup("/gpio17/subsystem"));
}

}  // namespace
