// The board's options: file modes for users other than root with and without the udev-like
// delay, another chip base, lines exported before the start, and lines held by someone else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "steps.h"

namespace {

using enum TAct;
using enum TUser;

const std::string GROUP = std::to_string(GPIO_TEST_GROUP);

void ExpectRun(const std::vector<std::string>& options, const std::vector<TStep>& steps) {
  TTempDir dir;
  ExpectOutcomes(steps, RunSteps(dir, options, steps));
  ExpectNothingLeft(dir);
}

TEST(Modes, BareKernelLetsOnlyRootWrite) {
  ExpectRun({"--exported", "17=high"}, {
                                           {Mode, "export", "", "0200 0:0"},
                                           {Mode, "unexport", "", "0200 0:0"},
                                           {Mode, "gpio17/value", "", "0644 0:0"},
                                           {Mode, "gpio17/direction", "", "0644 0:0"},
                                           {Put, "export", "18", "open -1 EACCES", Nobody},
                                           {Put, "unexport", "17", "open -1 EACCES", Nobody},
                                           {Put, "gpio17/value", "0", "open -1 EACCES", Nobody},
                                           {Get, "gpio17/value", "", R"(1\n)", Nobody},
                                           {Put, "gpio17/value", "0", "1", Root},
                                           {Get, "gpio17/value", "", R"(0\n)", Nobody},
                                       });
}

TEST(Modes, UdevDelayOpensTheLineToTheGpioGroupLater) {
  ExpectRun({"--udev-delay", "400", "--gpio-group", GROUP, "--exported", "18"},
            {
                {Mode, "export", "", "0220 0:" + GROUP},
                {Mode, "gpio18/value", "", "0660 0:" + GROUP},
                {Put, "export", "17", "open -1 EACCES", Nobody},
                {Put, "export", "17", "2", GpioUser},
                // In the gap before the rule has run.
                {Mode, "gpio17/direction", "", "0644 0:0"},
                {Put, "gpio17/direction", "out", "open -1 EACCES", GpioUser},
                {Sleep, "", "600", ""},
                {Mode, "gpio17/direction", "", "0660 0:" + GROUP},
                {Mode, "gpio17/value", "", "0660 0:" + GROUP},
                {Mode, "gpio17/active_low", "", "0660 0:" + GROUP},
                {Put, "gpio17/direction", "out", "3", GpioUser},
                {Put, "gpio17/value", "1", "1", GpioUser},
                {Get, "gpio17/value", "", "open -1 EACCES", Nobody},
                // A new export starts the gap again.
                {Put, "unexport", "17", "2", GpioUser},
                {Put, "export", "17", "2", GpioUser},
                {Put, "gpio17/direction", "out", "open -1 EACCES", GpioUser},
            });
}

TEST(Modes, Base512TakesOnlyItsOwnNumbers) {
  ExpectRun({"--base", "512"}, {
                                   {Put, "export", "17", "-1 EINVAL"},
                                   {Put, "export", "511", "-1 EINVAL"},
                                   {Put, "export", "544", "-1 EINVAL"},
                                   {Put, "export", "529", "3"},
                                   {Exists, "gpio529/value", "", "yes"},
                                   {Put, "gpio529/direction", "high", "4"},
                                   {Get, "gpio529/value", "", R"(1\n)"},
                                   {Exists, "gpiochip0", "", "no"},
                                   {Get, "gpiochip512/base", "", R"(512\n)"},
                                   {Put, "unexport", "17", "-1 EINVAL"},
                                   {Put, "unexport", "529", "3"},
                               });
}

TEST(Modes, LineExportedBeforeTheStartIsBusy) {
  ExpectRun({"--exported", "17=high"}, {
                                           {Exists, "gpio17", "", "yes"},
                                           {Get, "gpio17/direction", "", R"(out\n)"},
                                           {Get, "gpio17/value", "", R"(1\n)"},
                                           {Put, "export", "17", "-1 EBUSY"},
                                           {Put, "unexport", "17", "2"},
                                           {Put, "export", "17", "2"},
                                           {Get, "gpio17/direction", "", R"(out\n)"},
                                           {Get, "gpio17/value", "", R"(1\n)"},
                                       });
}

TEST(Modes, LineHeldByAnotherUserOfTheChip) {
  ExpectRun({"--held", "18", "--lines", "20"}, {
                                                   {Exists, "gpio18", "", "no"},
                                                   {Put, "export", "18", "-1 EBUSY"},
                                                   {Put, "unexport", "18", "-1 EINVAL"},
                                                   {Put, "export", "19", "2"},
                                                   {Put, "export", "20", "-1 EINVAL"},
                                               });
}

}  // namespace
