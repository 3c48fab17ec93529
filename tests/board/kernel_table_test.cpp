// The kernel's answers on a default board (32 lines from 0), one table run through real system
// calls in a single namespace: each row's outcome depends on the rows above it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "steps.h"

namespace {

using enum TAct;

std::string Nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

TEST(KernelTable, AnswersAsTheKernel) {
  const std::vector<TStep> steps = {
      // Export: the directory and its three files are there when the write returns.
      {Put, "export", "17", "2"},
      {Exists, "gpio17/direction", "", "yes"},
      {Exists, "gpio17/value", "", "yes"},
      {Exists, "gpio17/active_low", "", "yes"},
      {Put, "export", "17", "-1 EBUSY"},
      {Put, "export", "99", "-1 EINVAL"},
      {Put, "export", "-1", "-1 EINVAL"},
      {Put, "export", "abc", "-1 EINVAL"},
      {Put, "export", "32", "-1 EINVAL"},
      {Put, "export", "17\n\n", "-1 EINVAL"},
      {Put, "export", " 18", "-1 EINVAL"},
      {Put, "export", "18 ", "-1 EINVAL"},
      {Put, "export", "99999999999999999999", "-1 ERANGE"},
      {Put, "export", "", "0"},
      {Exists, "gpio18", "", "no"},
      // Numbers as kstrtol reads them: hex, octal, a sign, and the end at a NUL byte.
      {Put, "export", "18\n", "3"},
      {Put, "export", "0x13", "4"},
      {Exists, "gpio19", "", "yes"},
      {Put, "export", "024", "3"},
      {Exists, "gpio20", "", "yes"},
      {Put, "export", "+21", "3"},
      {Put, "export", Nul("22", "junk"), "7"},
      {Exists, "gpio22", "", "yes"},
      {Put, "export", "4294967319", "10"},  // taken as unsigned int: 23
      {Exists, "gpio23", "", "yes"},

      // Direction: a new line is an input; "out" and "low" drive 0, "high" drives 1.
      {Get, "gpio17/direction", "", R"(in\n)"},
      {Put, "gpio17/direction", "out", "3"},
      {Get, "gpio17/direction", "", R"(out\n)"},
      {Get, "gpio17/value", "", R"(0\n)"},
      {Put, "gpio17/direction", "high", "4"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/direction", "low", "3"},
      {Get, "gpio17/value", "", R"(0\n)"},
      {Put, "gpio17/direction", "in", "2"},
      {Get, "gpio17/direction", "", R"(in\n)"},
      {Put, "gpio17/direction", "OUT", "-1 EINVAL"},
      {Put, "gpio17/direction", "output", "-1 EINVAL"},
      {Put, "gpio17/direction", " out", "-1 EINVAL"},
      {Put, "gpio17/direction", "out\n\n", "-1 EINVAL"},
      {Get, "gpio17/direction", "", R"(in\n)"},
      {Put, "gpio17/direction", "out\n", "4"},
      {Put, "gpio17/direction", Nul("out", "x"), "5"},

      // Value: any non-zero number is high; a bad one leaves the level alone.
      {Put, "gpio17/value", "1", "1"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/value", "0", "1"},
      {Get, "gpio17/value", "", R"(0\n)"},
      {Put, "gpio17/value", "5", "1"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/value", "x", "-1 EINVAL"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/value", "", "0"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/value", "0\n", "2"},
      {Get, "gpio17/value", "", R"(0\n)"},
      // A store sees one page at most.
      {Put, "gpio17/value", "1" + std::string(4999, '\0'), "4096"},
      {Get, "gpio17/value", "", R"(1\n)"},

      // active_low inverts what value shows and sets, not the direction.
      {Put, "gpio17/active_low", "1", "1"},
      {Get, "gpio17/active_low", "", R"(1\n)"},
      {Get, "gpio17/value", "", R"(0\n)"},
      {Put, "gpio17/value", "0", "1"},
      {Get, "gpio17/value", "", R"(0\n)"},
      {Put, "gpio17/active_low", "0", "1"},
      {Get, "gpio17/value", "", R"(1\n)"},
      {Put, "gpio17/active_low", "no", "-1 EINVAL"},

      // An input refuses every write to value, well-formed or not.
      {Put, "gpio17/direction", "in", "2"},
      {Put, "gpio17/value", "1", "-1 EPERM"},
      {Put, "gpio17/value", "x", "-1 EPERM"},

      // Files without the operation, and files that are not there.
      {Get, "export", "", "open -1 EACCES"},
      {Get, "unexport", "", "open -1 EACCES"},
      {Put, "gpiochip0/base", "1", "open -1 EACCES"},
      {Get, "gpiochip0/base", "", R"(0\n)"},
      {Get, "gpiochip0/ngpio", "", R"(32\n)"},
      {Put, "gpio5/value", "1", "open -1 ENOENT"},

      // Unexport.
      {Put, "unexport", "17", "2"},
      {Exists, "gpio17", "", "no"},
      {Put, "unexport", "17", "-1 EINVAL"},
      {Put, "unexport", "5", "-1 EINVAL"},
      {Put, "unexport", "abc", "-1 EINVAL"},
      {Put, "unexport", "99", "-1 EINVAL"},
      {Put, "unexport", "18\n", "3"},

      // A descriptor kept across an unexport stays dead, even once the line is back.
      {Put, "export", "17", "2"},
      {Open, "gpio17/direction", "", "0"},
      {Write, "", "out", "3"},
      {Put, "unexport", "17", "2"},
      {Write, "", "out", "-1 ENODEV"},
      {Put, "export", "17", "2"},
      {Write, "", "out", "-1 ENODEV"},
      {Close, "", "", "0"},
      // The line kept its direction in the hardware.
      {Get, "gpio17/direction", "", R"(out\n)"},
  };
  TTempDir dir;
  ExpectOutcomes(steps, RunSteps(dir, {}, steps));
  ExpectNothingLeft(dir);
}

}  // namespace
