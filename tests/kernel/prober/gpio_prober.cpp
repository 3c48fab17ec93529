// gpio-prober: runs a GPIO sysfs table (see sysfs.table) through the real system calls and prints
// every step with the answer it got and the chip's state of the line afterwards, in the table's
// own notation, so that two runs on two targets can be compared line by line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <vector>

#include "core_sysfs.h"
#include "line_readout.h"
#include "options.h"
#include "support/sysfs_steps.h"
#include "support/sysfs_table.h"
#include "sysfstree.h"

namespace {

// Turns the command line into one of two targets, the system calls on a GPIO folder or the board's
// core in this process, and runs the same table on either. Run builds the target and a matching
// source of line states; Report hands both to a TStepRunner and prints each outcome as it arrives.
// The runner and the state callback refer to locals of Run, which must live until Report returns.
// The exit code is 0 for no difference, 1 for differing steps and 2 for refused arguments or an
// exception.
constexpr const char* USAGE =
    "usage: gpio-prober --table FILE [--only SCENARIO] [--gpio-root DIR] [--readout DIR]\n"
    "       gpio-prober --table FILE [--only SCENARIO] --board-core [BOARD OPTION]...\n"
    "  --only        report only the scenario of that name; the ones before it still run\n"
    "                unreported, so that it meets the chip as in the whole table\n"
    "  --gpio-root   directory holding export and unexport (default /sys/class/gpio)\n"
    "  --readout     directory with the chip's masks requested, outputs, levels, and the\n"
    "                chip's drive (default /sys/module/corvane_gpio/parameters)\n"
    "  --board-core  the simulated board's core in this process instead of the files, a chip\n"
    "                made with the corvane-bridge options that follow (corvane-bridge --help)\n"
    "Exits 0 when every answer and state is the one the table expects, 1 when not.\n";

struct TOptions {
  std::string Table;
  std::optional<std::string> Only;
  std::string GpioRoot = "/sys/class/gpio";
  std::string Readout = "/sys/module/corvane_gpio/parameters";
  // Empty unless --board-core was given. The pointers are argv's own, not copies of the strings.
  std::optional<std::vector<char*>> BoardCore;
};

bool ReadArguments(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--board-core") {
      // The flag itself stays as element 0, where an argument vector has its program name, and
      // everything after it belongs to the board. The prober's own options must therefore come
      // before it.
      options.BoardCore.emplace(argv + i, argv + argc);
      break;
    }
    // Each option handled below takes a value, so a trailing name without one is refused before
    // argv is read past its end.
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
  // This test must come first: a note from the runner's tidying has no step to look into.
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

int Report(const TOptions& options, TSysfsTarget& target,
           std::function<std::string(int)> lineState) {
  TStepRunner runner(target, std::move(lineState));
  // The table is read against the runner's verbs, so the runner has to exist first.
  const auto steps = ReadTable(options.Table, runner.Verbs());
  int checked = 0;
  const int differing = runner.Run(
      steps,
      [&checked](const TOutcome& outcome) {
        // Scenario starts, sleeps and tidying notes carry line -1, so they do not count as checked
        // steps.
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

int Run(const TOptions& options) {
  if (options.BoardCore) {
    // A copy, because options is const and the mount point still has to be appended.
    std::vector<char*> arguments = *options.BoardCore;
    static char mountPoint[] = "/sys/class/gpio";
    arguments.push_back(mountPoint);
    TSysfsTree board =
        MakeSimulatedTree(ParseOptions(static_cast<int>(arguments.size()), arguments.data()).Chip);
    TCoreSysfs target(board);
    return Report(options, target, [&target](int line) { return target.LineState(line); });
  }
  TSystemSysfs target(options.GpioRoot);
  target.DriveThrough(options.Readout + "/drive");
  const TLineReadout readout(options.Readout);
  return Report(options, target, [&readout](int line) { return readout.StateOf(line); });
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ReadArguments(argc, argv, options)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  try {
    return Run(options);
  } catch (const std::exception& error) {
    // Pushes out the steps already printed, so that they precede the error when both streams go to
    // one place.
    std::fflush(stdout);
    std::fprintf(stderr, "gpio-prober: %s\n", error.what());
    return 2;
  }
}
