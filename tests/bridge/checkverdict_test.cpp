// The check's judgement on facts, one row for each answer it gives.
#include "checkverdict.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Rows compare these ids with the owner and groups of export. 1000 is used both as alice's user id
// and as the id of the group that bears her name.
constexpr gid_t GPIO = 997;
constexpr gid_t ALICE = 1000;

TDeviceChip Device(const std::string& name, const std::string& label, int lines,
                   std::optional<TLineUse> line) {
  return {{"/dev/" + name, name, label, lines}, line, std::nullopt};
}

// A Raspberry Pi 4 with the bridge on, as a member of gpio sees it in a desktop session.
TCheckFacts ReadyBoard() {
  // Every row starts from these facts, so a change here can alter the verdict of rows that do not
  // mention the changed field.
  TCheckFacts facts;
  // The header's chip has to stay first: rows reach it as Devices[0] or remove it with
  // erase(begin()).
  facts.Devices = {Device("gpiochip0", "pinctrl-bcm2711", 58, TLineUse{}),
                   Device("gpiochip1", "raspberrypi-exp-gpio", 8, std::nullopt)};
  facts.Server = TGpioServer::Bridge;
  facts.ServerType = "fuse.gpio corvane-bridge";
  facts.Served = {{0, "pinctrl-bcm2711", 58}};
  // Mode 0220 lets the owner, root, and the group gpio write. Alice is not the owner, so her
  // verdict hangs on the group.
  facts.Export = {true, 0220, 0, GPIO};
  // The first list holds the groups this login has, the second those a new login would give. They
  // agree here; a row that shortens just the first gets LogInAgain, and one that shortens both
  // gets JoinGroup.
  facts.User = {ALICE, "alice", {ALICE, GPIO}, {ALICE, GPIO}};
  facts.GroupNames = {{0, "root"}, {GPIO, "gpio"}, {ALICE, "alice"}};
  // One of the two desktop variables is enough for Ready. Display stays unset, so the row without
  // a desktop has just this one to clear.
  facts.WaylandDisplay = "wayland-0";
  return facts;
}

// Puts the kernel's own files in place of the bridge, with the second chip numbered right after
// the header's 58 lines: base 512 puts it at 570, base 0 at 58. Export, the user and the devices
// stay as they were, so a row that needs others sets them itself.
void KernelAt(TCheckFacts& facts, int base) {
  facts.Server = TGpioServer::Kernel;
  facts.ServerType = "sysfs sysfs";
  facts.Served = {{base, "pinctrl-bcm2711", 58}, {base + 58, "raspberrypi-exp-gpio", 8}};
}

// Root gets no gpio group, so a Ready verdict for root does not come from membership. DesktopUser
// is left alone; the sudo rows fill it in afterwards.
void AsRoot(TCheckFacts& facts) {
  facts.User = {0, "root", {0}, {0}};
}

struct TCase {
  const char* Name;
  // Edits a fresh ReadyBoard() in place, so a row states just what differs from a board that is
  // ready.
  std::function<void(TCheckFacts&)> Change;
  TVerdictKind Kind;
  const char* Says;  // in the report
};

const TCase CASES[] = {
    {"the bridge serves the header's chip from 0", [](TCheckFacts&) {}, TVerdictKind::Ready,
     "Ready. A write of 17 to /sys/class/gpio/export drives the header's GPIO 17 (pin 11).\n"},
    {"the bridge serves the header's chip from 0 over the kernel's 512",
     [](TCheckFacts& f) { f.Devices[0].KernelBase = 512; }, TVerdictKind::Ready,
     "  chip /dev/gpiochip0: pinctrl-bcm2711, 58 lines, the kernel numbers it from 512; line 17 "
     "free\n"},
    {"the kernel numbers the header's chip from 0", [](TCheckFacts& f) { KernelAt(f, 0); },
     TVerdictKind::Ready, "Ready."},
    {"a user who may not open the devices sees the kernel's chips",
     [](TCheckFacts& f) {
       // With no device open to this user, the header's chip can still be found by its label among
       // the served chips. The verdict stays Ready, and what cannot be seen becomes a note.
       KernelAt(f, 0);
       f.ClosedDevices = {"/dev/gpiochip0", "/dev/gpiochip1"};
       f.Devices.clear();
     },
     TVerdictKind::Ready, "you may not open the chips' devices."},
    {"a user who may not open the devices cannot see the line's holder",
     [](TCheckFacts& f) {
       KernelAt(f, 0);
       f.Devices.clear();
     },
     TVerdictKind::Ready, "Note: Whether another program holds the line cannot be seen"},
    {"the chip named with --chip",
     [](TCheckFacts& f) {
       f.ChipChoice = "gpio-board";
       f.Devices.clear();
       f.Served = {{0, "gpio-board", 32}};
     },
     TVerdictKind::Ready, "drives line 17 of gpio-board."},
    {"the kernel numbers the header's chip from 512", [](TCheckFacts& f) { KernelAt(f, 512); },
     TVerdictKind::KernelNumbering,
     "Not ready. Line 17 here is not the header's GPIO 17: the kernel numbers the header's chip "
     "pinctrl-bcm2711 from 512.\nTo do: Turn on the bridge, which numbers it from 0:\n"
     "  sudo systemctl enable --now corvane-bridge\n"},
    {"the kernel's files show no header chip",
     [](TCheckFacts& f) {
       // Leaves just the second chip, at base 58. The header's chip is still among the devices, so
       // the verdict is about numbering and not NoHeaderChip.
       KernelAt(f, 0);
       f.Served.erase(f.Served.begin());
     },
     TVerdictKind::KernelNumbering, "the kernel shows no chip pinctrl-bcm2711"},
    {"another file system serves /sys/class/gpio",
     [](TCheckFacts& f) {
       // KernelAt sets Server and ServerType too, so it has to run before the two lines that
       // replace them.
       KernelAt(f, 512);
       f.Server = TGpioServer::Other;
       f.ServerType = "fuse.other someone";
     },
     TVerdictKind::KernelNumbering, "/sys/class/gpio (fuse.other someone) numbers"},
    {"a chip other than the bridge's default gets --chip in the advice",
     [](TCheckFacts& f) {
       f.ChipChoice = "corvane-gpio";
       f.Devices = {Device("gpiochip2", "corvane-gpio", 32, TLineUse{})};
       f.Served = {{512, "corvane-gpio", 32}};
       f.Server = TGpioServer::Kernel;
     },
     TVerdictKind::KernelNumbering, "Give the bridge --chip corvane-gpio first"},
    {"no /sys/class/gpio",
     [](TCheckFacts& f) {
       f.Server = TGpioServer::None;
       f.Served.clear();
       f.Export = {};
     },
     TVerdictKind::NoSysfs,
     "To do: Run Corvane inside the bridge for one run (the bridge as root, Corvane as you):\n"
     "  sudo corvane-bridge --gpio-group \"$(id -g)\" --run -- setpriv --reuid=\"$(id -u)\" "
     "--regid=\"$(id -g)\" --init-groups -- Corvane\n"},
    {"no header chip",
     [](TCheckFacts& f) {
       // The chip has to go from both lists. Gone from Served alone, it would still be known by
       // its device, and the verdict would be BridgeOtherChip, as in a later row.
       f.Devices.erase(f.Devices.begin());
       f.Served = {{0, "raspberrypi-exp-gpio", 8}};
     },
     TVerdictKind::NoHeaderChip, "corvane-bridge --check --chip LABEL --base N"},
    {"no chip the choice names", [](TCheckFacts& f) { f.ChipChoice = "gpiochip9"; },
     TVerdictKind::NoHeaderChip, "There is no GPIO chip 'gpiochip9' here."},
    {"no chip this user may open, and no sysfs",
     [](TCheckFacts& f) {
       // Nothing shows a header chip here, so this comes before the missing folder: the answer is
       // NoHeaderChip and not NoSysfs, and the advice is to look again as root.
       f.Devices.clear();
       f.ClosedDevices = {"/dev/gpiochip0"};
       f.Server = TGpioServer::None;
       f.Served.clear();
     },
     TVerdictKind::NoHeaderChip,
     "Check as root, who may open every chip's device:\n"
     "  sudo corvane-bridge --check\n"},
    {"the bridge serves another chip",
     [](TCheckFacts& f) {
       f.Served = {{0, "raspberrypi-exp-gpio", 8}};
     },
     TVerdictKind::BridgeOtherChip,
     "The bridge serves the chip raspberrypi-exp-gpio, not the header's chip pinctrl-bcm2711."},
    {"the bridge numbers the header's chip from 512",
     [](TCheckFacts& f) {
       // The bridge's lines run from 512 to 569, so 17 is not among them. Base is left as it was,
       // which makes this a wrong numbering; the row that also sets Base to 512 gets NoLine.
       f.Served = {{512, "pinctrl-bcm2711", 58}};
     },
     TVerdictKind::BridgeNumbering, "take --base out of the bridge's command"},
    {"the header's chip has no line 17",
     [](TCheckFacts& f) {
       f.Devices = {Device("gpiochip0", "pinctrl-bcm2711", 8, std::nullopt)};
       f.Served = {{0, "pinctrl-bcm2711", 8}};
     },
     TVerdictKind::NoLine, "has 8 lines from 0: there is no line 17"},
    {"--base past 17",
     [](TCheckFacts& f) {
       f.Base = 512;
       f.Served = {{512, "pinctrl-bcm2711", 58}};
     },
     TVerdictKind::NoLine, "there is no line 17"},
    {"line 17 exported already",
     [](TCheckFacts& f) {
       // An exported line also appears as held, with the bridge as its consumer. Exported has to
       // win over Held, or the user would be told to stop the bridge.
       f.LineExported = true;
       f.Devices[0].Line = TLineUse{true, "corvane-bridge"};
     },
     TVerdictKind::Exported, "(its consumer is corvane-bridge)"},
    {"line 17 held through the character device",
     [](TCheckFacts& f) {
       f.Devices[0].Line = TLineUse{true, "gpio-leds"};
     },
     TVerdictKind::Held,
     "Not ready. Another program holds line 17 of pinctrl-bcm2711 through the GPIO character "
     "device: gpio-leds.\nTo do: Stop gpio-leds, or make it release the line.\n"},
    {"held by a consumer without a name",
     [](TCheckFacts& f) {
       f.Devices[0].Line = TLineUse{true, ""};
     },
     TVerdictKind::Held, "a program that gives no name"},
    {"not in the group",
     [](TCheckFacts& f) {
       // Gpio is missing from both lists, so a new login alone would not help and the advice is to
       // join the group first.
       f.User = {ALICE, "alice", {ALICE}, {ALICE}};
     },
     TVerdictKind::JoinGroup,
     "To do: Join the group, then log out and in again:\n  sudo adduser \"$USER\" gpio\n"},
    {"in the group, but not yet in this login", [](TCheckFacts& f) { f.User.Groups = {ALICE}; },
     TVerdictKind::LogInAgain, "after a new login also gpio"},
    {"only root may write export, the kernel's",
     [](TCheckFacts& f) {
       KernelAt(f, 0);
       f.Export = {true, 0200, 0, 0};
     },
     TVerdictKind::RootOnly, "Only root may write /sys/class/gpio/export (0200 root:root)"},
    {"only root may write export, the bridge's",
     [](TCheckFacts& f) {
       // Same permissions as in the row before, but the bridge serves the file, so the advice is
       // an option of the bridge.
       f.Export = {true, 0200, 0, 0};
     },
     TVerdictKind::RootOnly, "give the bridge --gpio-group gpio"},
    {"root, with a group that may write", AsRoot, TVerdictKind::Ready,
     "Note: You run as root, who may write export; another user may only as a member of the "
     "group gpio."},
    {"root, and only root may write",
     [](TCheckFacts& f) {
       AsRoot(f);
       f.Export = {true, 0200, 0, 0};
     },
     TVerdictKind::Ready, "no other user may (0200 root:root)"},
    {"root through sudo, for a user not in the group",
     [](TCheckFacts& f) {
       // The user who ran sudo is judged in root's place, since root itself could write export.
       AsRoot(f);
       f.DesktopUser = TUser{ALICE, "alice", {}, {ALICE}};
     },
     TVerdictKind::JoinGroup, "alice, who ran sudo, may not write"},
    {"root through sudo, for a member",
     [](TCheckFacts& f) {
       AsRoot(f);
       // The list of this login's groups is empty and the verdict is still Ready: for the user
       // behind sudo, the groups of a new login decide.
       f.DesktopUser = TUser{ALICE, "alice", {}, {ALICE, GPIO}};
     },
     TVerdictKind::Ready, "who ran sudo: alice (uid 1000), groups alice, gpio"},
    {"no desktop", [](TCheckFacts& f) { f.WaylandDisplay.clear(); }, TVerdictKind::NoDesktop,
     "neither DISPLAY nor WAYLAND_DISPLAY is set"},
};

TEST(CheckVerdict, JudgesEachCase) {
  for (const TCase& row : CASES) {
    TCheckFacts facts = ReadyBoard();
    row.Change(facts);
    const TVerdict verdict = Judge(facts);
    const std::string report = Report(facts, verdict);
    EXPECT_EQ(verdict.Kind, row.Kind) << row.Name << "\n" << report;
    EXPECT_NE(report.find(row.Says), std::string::npos) << row.Name << "\n" << report;
    // Checks both directions: a Ready verdict carries no advice, and any other verdict must carry
    // some.
    EXPECT_EQ(verdict.ToDo.empty(), verdict.Kind == TVerdictKind::Ready) << row.Name;
  }
}

// The table looks for fragments; this compares one whole report, so the order of its parts, the
// indentation and the line ends are fixed here. A change of wording in the report has to be made
// here as well.
TEST(CheckVerdict, ReportsTheFactsItJudged) {
  TCheckFacts facts = ReadyBoard();
  facts.Devices[0].Line = TLineUse{true, "gpio-leds"};
  // With both variables set, the last line of the report has to name both.
  facts.Display = ":0";
  EXPECT_EQ(Report(facts, Judge(facts)),
            "Not ready. Another program holds line 17 of pinctrl-bcm2711 through the GPIO "
            "character device: gpio-leds.\n"
            "To do: Stop gpio-leds, or make it release the line.\n"
            "Found:\n"
            "  chip /dev/gpiochip0: pinctrl-bcm2711, 58 lines; line 17 held by gpio-leds\n"
            "  chip /dev/gpiochip1: raspberrypi-exp-gpio, 8 lines\n"
            "  /sys/class/gpio: the bridge (a FUSE mount of corvane-bridge)\n"
            "    gpiochip0: pinctrl-bcm2711, base 0, 58 lines\n"
            "    gpio17: not exported\n"
            "    export: 0220 root:gpio\n"
            "  you: alice (uid 1000), groups alice, gpio\n"
            "  desktop: DISPLAY=:0, WAYLAND_DISPLAY=wayland-0\n");
}

}  // namespace
