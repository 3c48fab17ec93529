// The simulated GPIO chip and the sysfs GPIO class on top of it: which files exist, their modes,
// and what each read and write of them does, as the kernel's gpiolib sysfs code answers. Where
// it differs from sysfs: gpioN and gpiochipN are directories rather than symlinks into
// /sys/devices, and hold only the files named here (no edge file, as for a chip without
// interrupts; no uevent, power or device).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a line is set to at start: exported by an earlier run, or held by another user of the
// chip, in the given direction and level.
struct TInitialLine {
  int Number = 0;
  bool IsOut = false;
  int Level = 0;
};

struct TChipConfig {
  int Base = 0;
  int Count = 32;
  std::vector<TInitialLine> Exported;
  std::vector<TInitialLine> Held;
  // Group of the typical udev rule's files; set only when that rule is simulated.
  std::optional<gid_t> GpioGroup;
};

// Owner and permission bits of one file, as a directory entry shows them.
struct TAccess {
  mode_t Mode = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

struct TLine {
  int Number = 0;
  bool Exported = false;
  bool Held = false;
  bool IsOut = false;
  int Level = 0;  // the electrical level; the value file shows it inverted when ActiveLow
  bool ActiveLow = false;
  // Changes with every export, so that a descriptor from an earlier export is recognised.
  unsigned Generation = 0;
  std::array<TAccess, 3> Files{};  // direction, value, active_low
  timespec ExportedAt{};
};

enum class TNodeKind {
  Root,
  Export,
  Unexport,
  ChipDir,
  ChipBase,
  ChipLabel,
  ChipCount,
  LineDir,
  Direction,
  Value,
  ActiveLow,
};

// A file or directory of the tree; Line is the line's number for the line's nodes.
struct TNode {
  TNodeKind Kind = TNodeKind::Root;
  int Line = -1;
};

struct TNodeAttributes {
  mode_t Mode = 0;  // with the file type
  uid_t Uid = 0;
  gid_t Gid = 0;
  off_t Size = 0;
  timespec Time{};
};

class TBoard {
 public:
  explicit TBoard(const TChipConfig& config);

  // The node at a path such as "/gpio17/value", if it exists now.
  std::optional<TNode> Lookup(std::string_view path) const;
  TNodeAttributes Attributes(const TNode& node) const;
  // Names in a directory, without "." and "..".
  std::vector<std::string> List(const TNode& dir) const;
  static bool IsDirectory(const TNode& node);

  // Whether the file has a read or a write operation at all. sysfs refuses an open for a missing
  // operation with EACCES even for root.
  static bool CanRead(const TNode& node);
  static bool CanWrite(const TNode& node);

  // The export a line node belongs to, for a descriptor to remember; 0 for other nodes.
  unsigned Generation(const TNode& node) const;
  // Whether a descriptor opened on node during generation still refers to an existing file.
  bool IsCurrent(const TNode& node, unsigned generation) const;

  // A write of text to an attribute: the byte count accepted, or minus the errno.
  long Store(const TNode& node, std::string_view text);
  // The full text a read of the attribute shows, or minus the errno.
  long Show(const TNode& node, std::string& text) const;

  // chmod and chown, which sysfs allows root; -1 leaves an id unchanged. Only the writable
  // files keep their own modes here: false for the other nodes.
  bool SetMode(const TNode& node, mode_t mode);
  bool SetOwner(const TNode& node, uid_t uid, gid_t gid);
  // What the typical board's udev rule does once a line is exported: its files become
  // read-write for the gpio group. Nothing happens if that export has ended.
  bool ApplyUdevRule(int line, unsigned generation);

  // Called after every export with the line and its generation.
  void OnExport(std::function<void(int, unsigned)> listener) { fOnExport = std::move(listener); }

  // Every line that is exported, held, or was exported since start, by number.
  const std::map<int, TLine>& Lines() const { return fLines; }
  int Base() const { return fConfig.Base; }
  int Count() const { return fConfig.Count; }

 private:
  long Export(const char* text);
  long Unexport(const char* text);
  long StoreDirection(TLine& line, const char* text);
  long StoreValue(TLine& line, const char* text);
  long StoreActiveLow(TLine& line, const char* text);
  bool InChip(long number) const;
  TAccess* AccessOf(const TNode& node);
  const TAccess* AccessOf(const TNode& node) const;

  TChipConfig fConfig;
  std::map<int, TLine> fLines;
  TAccess fExportAccess;
  TAccess fUnexportAccess;
  unsigned fLastGeneration = 0;
  timespec fStartedAt{};
  std::function<void(int, unsigned)> fOnExport;
};
