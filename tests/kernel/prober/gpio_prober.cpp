// gpio-prober: runs a GPIO sysfs table (see sysfs.table) through the real system calls and prints
// every step with the answer it got and the chip's state of the line afterwards, in the table's
// own notation, so that two runs on two targets can be compared line by line.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "line_readout.h"
#include "sysfs_probe.h"
#include "sysfs_table.h"

namespace {

constexpr const char* kUsage =
    "usage: gpio-prober --table FILE [--gpio-root DIR] [--readout DIR]\n"
    "  --gpio-root  directory holding export and unexport (default /sys/class/gpio)\n"
    "  --readout    directory with the chip's masks requested, outputs, levels\n"
    "               (default /sys/module/corvane_gpio/parameters)\n"
    "Exits 0 when every answer and state is the one the table expects, 1 when not.\n";

struct TOptions {
  std::string Table;
  std::string GpioRoot = "/sys/class/gpio";
  std::string Readout = "/sys/module/corvane_gpio/parameters";
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (name == "--table") {
      options.Table = value;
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

void SleepMilliseconds(long milliseconds) {
  timespec request{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&request, &request) != 0) {
  }
}

// A scenario must leave the watched line as it found it; if it did not, the line is released
// here and said so, so that one fault does not spread to the scenarios after it.
void TidyUp(TSysfsProbe& probe, int watched) {
  probe.ReleaseAll();
  std::string line = std::to_string(watched);
  struct stat status;
  if (lstat((probe.Root() + "/gpio" + line).c_str(), &status) != 0) return;
  TStep unexport;
  unexport.Verb = "write";
  unexport.Args = {{"unexport", false}, {line, true}};
  std::printf("# left exported: write unexport \"%s\" -> %s\n", line.c_str(),
              probe.Run(unexport).c_str());
}

int Run(const TOptions& options) {
  const auto steps = ReadTable(options.Table);
  TSysfsProbe probe(options.GpioRoot);
  TLineReadout readout(options.Readout);
  int watched = 17;
  int checked = 0;
  int differing = 0;
  for (const TStep& step : steps) {
    if (step.Verb == "watch") {
      watched = std::stoi(step.Args[0].Value);
      continue;
    }
    if (step.Verb == "scenario") {
      TidyUp(probe, watched);
      std::printf("\nscenario %s\n", JoinTokens(step.Args).c_str());
      continue;
    }
    if (step.Verb == "sleep") {
      SleepMilliseconds(std::stol(step.Args[0].Value));
      std::printf("%s\n", StepText(step).c_str());
      continue;
    }
    const std::string answer = probe.Run(step);
    const int line = step.CheckedLine >= 0 ? step.CheckedLine : watched;
    const std::string state = readout.StateOf(line);
    std::printf("%s -> %s | %d: %s\n", StepText(step).c_str(), answer.c_str(), line, state.c_str());
    ++checked;
    const std::string expected = JoinTokens(step.Expected);
    const bool stateDiffers = step.CheckedLine >= 0 && state != step.ExpectedState;
    if (answer != expected || stateDiffers) {
      ++differing;
      std::printf("  DIFFERS at %s:%d, expected -> %s", options.Table.c_str(), step.LineNumber,
                  expected.c_str());
      if (step.CheckedLine >= 0)
        std::printf(" | %d: %s", step.CheckedLine, step.ExpectedState.c_str());
      std::printf("\n");
    }
  }
  TidyUp(probe, watched);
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
