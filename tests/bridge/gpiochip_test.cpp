// Which chip the bridge takes: the header chip by its label, or the one the user names.
#include "gpiochip.h"

#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace {

// Checks how a GPIO chip is chosen, on a fixed table of descriptions, so no real device is needed.
// An empty choice must find the chip that carries a header label, while any other choice may be a
// path, a name or a label. When nothing fits, the error must list the chips on offer, and the help
// text must name the same labels as the code.
const std::vector<TChipDescription> CHIPS = {
    {"/dev/gpiochip0", "gpiochip0", "raspberrypi-exp-gpio", 8},
    {"/dev/gpiochip1", "gpiochip1", "pinctrl-bcm2711", 58},
    {"/dev/gpiochip2", "gpiochip2", "corvane-gpio", 32},
};

TEST(ChooseChip, TakesTheHeaderChipOrTheOneNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/dev/gpiochip1"},
      {"/dev/gpiochip2", "/dev/gpiochip2"},
      {"gpiochip0", "/dev/gpiochip0"},
      {"corvane-gpio", "/dev/gpiochip2"},
  };
  for (const auto& [choice, path] : cases)
    EXPECT_EQ(ChooseChip(CHIPS, choice).Path, path) << choice;
  for (const char* label : HEADER_CHIP_LABELS) {
    // The label must be enough by itself: this chip has another number and line count than the one
    // in the table.
    EXPECT_EQ(ChooseChip({{"/dev/gpiochip4", "gpiochip4", label, 54}}, "").Name, "gpiochip4");
  }
}

// The help text names the labels in words of its own, wrapped: it must name each one.
TEST(ChooseChip, TheHelpNamesEveryHeaderChip) {
  EXPECT_EQ(HeaderChipLabelList(), "pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1");
  std::string help = USAGE_TEXT;
  // Each line break and its indentation become one space, so "a,\n   b" turns into "a, b" and a
  // label list split across lines can be found. Every round removes one break, so the loop ends.
  for (std::size_t wrap; (wrap = help.find("\n ")) != std::string::npos;) {
    help.replace(wrap, help.find_first_not_of(' ', wrap + 1) - wrap, " ");
  }
  EXPECT_NE(help.find("labelled " + HeaderChipLabelList() + ")"), std::string::npos) << help;
}

TEST(ChooseChip, ListsTheChipsWhenNoneFits) {
  // Without the header chip an empty choice fails too.
  const std::vector<TChipDescription> others = {CHIPS[0], CHIPS[2]};
  const std::pair<std::string, std::string> cases[] = {
      {"", "no chip of a Raspberry Pi's header here"},
      {"gpiochip7", "there is no GPIO chip 'gpiochip7'"},
  };
  for (const auto& [choice, start] : cases) {
    try {
      ChooseChip(others, choice);
      ADD_FAILURE() << "chose a chip for '" << choice << "'";
    } catch (const TChipError& error) {
      const std::string message = error.what();
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      EXPECT_EQ(message.rfind(start, 0), 0u) << message;
      EXPECT_NE(message.find("\n  /dev/gpiochip0  gpiochip0  label raspberrypi-exp-gpio, 8 lines"
                             "\n  /dev/gpiochip2  gpiochip2  label corvane-gpio, 32 lines"),
                std::string::npos)
          << message;
    }
  }
  EXPECT_THROW(ChooseChip({}, ""), TChipError);
}

}  // namespace
