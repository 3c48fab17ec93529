// The command line: every option of the simulated board read, and errors that name what is
// wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core_steps.h"

namespace {

// Parses command lines without starting a bridge. The first test sets many options in one call and
// reads the results back from the options structure. The second gives one faulty command line per
// case and compares the whole error message, so a change to the wording or to a range must be made
// here as well.
TEST(Options, ReadEveryBoardOption) {
  // Both spellings are covered: a value after an equals sign, as in --base=512, and one in the
  // next argument.
  const TBridgeOptions options =
      Parse({"--base=512", "--keep-outputs", "--lines", "8", "--exported", "515=high", "--held",
             "516", "--udev-delay", "100", "--gpio-group", "4242", "--trace", "t", "--state", "s",
             "--masks", "m", "/mnt"});
  EXPECT_EQ(options.Chip.Base, 512);
  // Only the simulated chip lets go as it is told; a real one as its driver does.
  EXPECT_TRUE(options.Chip.KeepOutputs);
  EXPECT_EQ(options.SimulationOption, "--keep-outputs");
  EXPECT_EQ(options.Chip.Count, 8);
  ASSERT_EQ(options.Chip.Exported.size(), 1u);
  // The number is kept as given: with base 512 and 8 lines the chip spans 512 to 519, and 515 is
  // not turned into offset 3.
  EXPECT_EQ(options.Chip.Exported[0].Number, 515);
  EXPECT_TRUE(options.Chip.Exported[0].IsOut);
  EXPECT_EQ(options.Chip.Exported[0].Level, 1);
  ASSERT_EQ(options.Chip.Held.size(), 1u);
  // A bare number, here 516 with no direction after it, means an input.
  EXPECT_FALSE(options.Chip.Held[0].IsOut);
  EXPECT_EQ(options.UdevDelay, std::chrono::milliseconds(100));
  EXPECT_EQ(options.Chip.GpioGroup, 4242u);
  // Joining the four strings checks them at once; as their values differ, two swapped fields would
  // change the result.
  EXPECT_EQ(options.TracePath + options.StatePath + options.MaskDir + options.MountPoint,
            "tsm/mnt");
}

TEST(Options, ErrorsNameWhatIsWrong) {
  // The -3 case shows that an argument with a leading dash is still taken as the option's value.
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
      ADD_FAILURE() << "accepted " << arguments[0];
    } catch (const TUsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
