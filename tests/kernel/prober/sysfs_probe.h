// Runs the table's steps against a GPIO sysfs directory through the real system calls, and gives
// each answer in the table's notation.
#pragma once

#include <map>
#include <string>

#include "sysfs_table.h"

class TSysfsProbe {
 public:
  // `root` is the directory that holds export and unexport, normally /sys/class/gpio.
  explicit TSysfsProbe(std::string root);
  ~TSysfsProbe();
  TSysfsProbe(const TSysfsProbe&) = delete;
  TSysfsProbe& operator=(const TSysfsProbe&) = delete;

  // Performs a step that answers (not scenario, watch or sleep): "2 0", "-1 EBUSY 0",
  // "open -1 EACCES", "\"1\\n\" \"\" 0", "yes no", "0644 0:0".
  std::string Run(const TStep& step);

  // Closes what "hold" left open, so that a scenario's descriptors end with it.
  void ReleaseAll();

  const std::string& Root() const { return fRoot; }

 private:
  std::string Perform(const TStep& step);
  // Forks a process with the given user's credentials only, so that the kernel's own permission
  // checks apply as they would to a program started by that user.
  std::string PerformAs(const std::string& user, const TStep& step);
  std::string PathOf(const std::string& file) const;

  std::string fRoot;
  std::map<std::string, int> fHeld;
};
