// What the tests of the bridge's core share: the command line read as the bridge reads it, and
// tables run on a sysfs tree in the test process.
#pragma once

#include <string>
#include <vector>

#include "core_sysfs.h"
#include "options.h"
#include "support/sysfs_steps.h"
#include "sysfstree.h"

inline TBridgeOptions Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "corvane-bridge");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

inline TChipConfig Chip(std::vector<std::string> options) {
  options.push_back("/sys/class/gpio");
  return Parse(options).Chip;
}

// Runs a table on the tree through target's files and gives every step that differs, one a
// line.
inline std::string Differences(TCoreSysfs& target, const std::string& table) {
  TStepRunner runner(target, [&target](int line) { return target.LineState(line); });
  std::string differences;
  runner.Run(ParseTable(table, "table", runner.Verbs()), [&](const TOutcome& outcome) {
    if (!outcome.Differs) return;
    differences += "line " + std::to_string(outcome.Step->LineNumber) + ": " +
                   StepText(*outcome.Step) + " -> " + outcome.Answer + " | " + outcome.State + "\n";
  });
  return differences;
}

inline std::string Differences(TSysfsTree& tree, const std::string& table) {
  TCoreSysfs target(tree);
  return Differences(target, table);
}
