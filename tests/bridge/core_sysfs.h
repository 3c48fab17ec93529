// The simulated board's core as a GPIO sysfs folder inside the test process: the table steps'
// file calls go straight to the sysfs tree's files, with the kernel's own part (the permission
// check against the modes the tree reports, the file position, a write of no bytes) done here.
#pragma once

#include <map>
#include <optional>

#include "openfiles.h"
#include "support/sysfs_steps.h"
#include "sysfstree.h"

// The sysfs tree --simulated serves with config's options, assembled as the bridge assembles it.
TSysfsTree MakeSimulatedTree(const TChipConfig& config);

class TCoreSysfs final : public TSysfsTarget {
 public:
  explicit TCoreSysfs(TSysfsTree& tree) : fTree(tree), fFiles(tree) {}

  long Open(const std::string& file, int flags) override;
  long Read(int fd, char* buffer, std::size_t size) override;
  long Write(int fd, const char* data, std::size_t size) override;
  long Close(int fd) override;
  long Status(const std::string& file, bool follow, TFileStatus& status) override;
  std::string AsUser(const TTableUser& user, const std::function<std::string()>& perform) override;
  // The tree's answers do not depend on time.
  void Sleep(long) override {}
  long Seek(int fd, long offset) override;
  // What a poll finds at once: the tree's edges are taken as they are driven.
  long Poll(int fd, int milliseconds) override;
  // On the simulated chip.
  long Drive(int line, int level) override;

  // The chip's own state of a line, as the kernel tests' chip module shows it: "held out 1".
  std::string LineState(int line) const;

 private:
  bool MayAccess(const TNodeAttributes& attributes, int flags) const;

  TSysfsTree& fTree;
  TOpenFiles fFiles;
  std::map<int, off_t> fPositions;  // by descriptor, which is the open files' handle
  std::optional<TTableUser> fUser;
};
