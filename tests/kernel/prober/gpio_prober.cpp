// gpio-prober: runs a GPIO sysfs table (see sysfs.table) through the real system calls and prints
// every step with the answer it got and the chip's state of the line afterwards, in the table's
// own notation, so that two runs on two targets can be compared line by line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "line_readout.h"
#include "support/sysfs_steps.h"
#include "support/sysfs_table.h"

namespace {

constexpr const char* kUsage =
    "usage: gpio-prober --table FILE [--only SCENARIO] [--gpio-root DIR] [--readout DIR]\n"
    "  --only       report only the scenario of that name; the ones before it still run\n"
    "               unreported, so that it meets the chip as in the whole table\n"
    "  --gpio-root  directory holding export and unexport (default /sys/class/gpio)\n"
    "  --readout    directory with the chip's masks requested, outputs, levels\n"
    "               (default /sys/module/corvane_gpio/parameters)\n"
    "Exits 0 when every answer and state is the one the table expects, 1 when not.\n";

struct TOptions {
  std::string Table;
  std::optional<std::string> Only;
  std::string GpioRoot = "/sys/class/gpio";
  std::string Readout = "/sys/module/corvane_gpio/parameters";
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--table") {
      options.Table = value;
    } else if (name == "--only") {
      options.Only = value;
    } else if (name == "--gpio-root") {
      options.GpioRoot = value;
    } else if (name == "--readout") {
      options.Readout = value;
    } else {
      return false;
    }
  }
  return !options.Table.empty();
}

void Print(const TOutcome& outcome) {
  if (outcome.Step == nullptr) {
    std::printf("%s\n", outcome.Answer.c_str());
  } else if (outcome.Step->Verb == "scenario") {
    std::printf("\nscenario %s\n", ScenarioName(*outcome.Step).c_str());
  } else if (outcome.Line < 0) {
    std::printf("%s\n", StepText(*outcome.Step).c_str());
  } else {
    const TTableStep& step = *outcome.Step;
    std::printf("%s -> %s | %d: %s\n", StepText(step).c_str(), outcome.Answer.c_str(), outcome.Line,
                outcome.State.c_str());
    if (outcome.Differs) {
      std::printf("  DIFFERS at %s:%d, expected -> %s", step.Origin.c_str(), step.LineNumber,
                  JoinTokens(step.Expected).c_str());
      if (step.CheckedLine >= 0) {
        std::printf(" | %d: %s", step.CheckedLine, step.ExpectedState.c_str());
      }
      std::printf("\n");
    }
  }
}

int Run(const TOptions& options) {
  const auto steps = ReadTable(options.Table, SysfsVerbs());
  TSystemSysfs target(options.GpioRoot);
  const TLineReadout readout(options.Readout);
  TStepRunner runner(target, [&readout](int line) { return readout.StateOf(line); });
  int checked = 0;
  const int differing = runner.Run(
      steps,
      [&checked](const TOutcome& outcome) {
        if (outcome.Line >= 0) ++checked;
        Print(outcome);
      },
      options.Only);
  if (differing == 0) {
    std::printf("\ngpio-prober: all %d steps answered as the table expects\n", checked);
    return 0;
  }
  std::printf("\ngpio-prober: %d of %d steps differ from the table\n", differing, checked);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "gpio-prober: %s\n", error.what());
    return 2;
  }
}
