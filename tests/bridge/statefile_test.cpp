// The state file's text and the masks kept beside it.
#include <gtest/gtest.h>

#include "core_steps.h"
#include "simchip.h"
#include "statefile.h"

namespace {

// Drives a simulated chip through a few writes, then checks that the state text and the bit masks
// describe the same lines, with line N at bit N.
TEST(State, TextAndMasksShowEveryLineEverUsed) {
  TSysfsTree tree = MakeSimulatedTree(Chip({"--held", "18=high", "--exported", "20=out"}));
  ASSERT_EQ(Differences(tree, R"(
write export "17" -> 2 0
write gpio17/direction "high" -> 4 0
write gpio17/active_low "1" -> 1 0
write export "21" -> 2 0
write unexport "21" -> 2 0
)"),
            "");
  EXPECT_EQ(StateText(tree),
            "chip base=0 ngpio=32 label=gpio-board\n"
            "gpio17 exported=1 held=0 direction=out level=1 active_low=1\n"
            "gpio18 exported=0 held=1 direction=out level=1 active_low=0\n"
            "gpio20 exported=1 held=0 direction=out level=0 active_low=0\n"
            "gpio21 exported=0 held=0 direction=in level=0 active_low=0\n");
  const TMasks masks = Masks(tree);
  EXPECT_EQ(masks.Requested, (1u << 17) | (1u << 18) | (1u << 20));
  EXPECT_EQ(masks.Outputs, (1u << 17) | (1u << 18) | (1u << 20));
  EXPECT_EQ(masks.Levels, (1u << 17) | (1u << 18));
}

}  // namespace
