// The sysfs GPIO class over a chip's lines: which files exist, their modes, and what each read
// and write of them does, as the kernel's gpiolib sysfs code answers. The lines come from a
// backend (lines.h): the simulated chip, or a real one through the GPIO character device. Where
// it differs from sysfs: gpioN and gpiochipN are directories rather than symlinks into
// /sys/devices, and hold only the files named here (no uevent, power or device); a line has an
// edge file where the chip gives it an interrupt.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

// What a line is set to at start: exported by an earlier run, or held by another user of the
// chip, in the given direction and level.
struct TInitialLine {
  int Number = 0;
  bool IsOut = false;
  int Level = 0;
};

struct TChipConfig {
  int Base = 0;
  int Count = 32;  // the simulated chip's; a real chip has its own
  std::vector<TInitialLine> Exported;
  std::vector<TInitialLine> Held;  // for the simulated chip to hold (MakeSimulatedChip)
  // Group of the typical udev rule's files; set only when that rule is simulated.
  std::optional<gid_t> GpioGroup;
  // Whom the chip is told holds an exported line.
  std::string Consumer = "corvane-bridge";
  // The simulated chip keeps a released output at its level (TSimulatedChip).
  bool KeepOutputs = false;
  // Where the simulated chip makes the FIFO it reads driven levels from; none when empty.
  std::string DriveFifo;
};

// Owner and permission bits of one file, as a directory entry shows them.
struct TAccess {
  mode_t Mode = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// A line as the readouts show it: the front's export and the chip's state together.
struct TLine {
  int Number = 0;
  bool Exported = false;
  bool Held = false;
  bool IsOut = false;
  int Level = 0;  // the electrical level; the value file shows it inverted when ActiveLow
  bool ActiveLow = false;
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
  Edge,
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
  // Over chip, numbered from config's base, with config's exported lines requested again as an
  // earlier run left them (its held lines are for the simulated chip to hold). Throws
  // std::invalid_argument for one the chip refuses.
  TBoard(const TChipConfig& config, std::unique_ptr<TLineBackend> chip);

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

  // Called after every export with the line and its generation, and after every unexport with
  // the line.
  void OnExport(std::function<void(int, unsigned)> listener) { fOnExport = std::move(listener); }
  void OnUnexport(std::function<void(int)> listener) { fOnUnexport = std::move(listener); }

  // Edges: the chip's descriptor that becomes readable when it has edges to take, or -1; and the
  // numbers of the exported lines whose value file those edges notify, one entry per edge.
  int EdgeFileDesc() const { return fChip->EdgeFileDesc(); }
  std::vector<int> TakeEdges();
  // How many times the file has been notified since it was made, as kernfs counts it; a
  // descriptor that has read it since the last one has nothing waiting for it. Only a line's
  // value is notified, by its edges; every file starts at 1, and a new descriptor at 0.
  unsigned Notifications(const TNode& node) const;

  // Every line the chip shows (TLineBackend::States), by number, with its export: for the
  // readouts.
  std::map<int, TLine> Lines() const;
  int Base() const { return fConfig.Base; }
  int Count() const { return fConfig.Count; }
  std::string Label() const { return fChip->Label(); }
  TLineBackend& Chip() { return *fChip; }

 private:
  // The front's part of a line; the direction and level are the chip's.
  struct TExport {
    bool Exported = false;
    bool ActiveLow = false;
    // Changes with every export, so that a descriptor from an earlier export is recognised.
    unsigned Generation = 0;
    std::map<TNodeKind, TAccess> Files;  // of each file in the line's directory
    timespec ExportedAt{};
    // The edges of the line's value (not its level) that notify its value file.
    TEdge Edge = TEdge::None;
    unsigned Notifications = 1;
    // Whether the line has an interrupt, and so an edge file: asked of the chip the first time
    // it matters, as asking may cost it.
    mutable std::optional<bool> Interrupt;
  };

  // Checks and applies the configuration's lines set up in advance.
  void SetUp();
  long Export(const char* text);
  long Unexport(const char* text);
  long StoreDirection(int number, const char* text);
  long StoreValue(int number, const TExport& line, const char* text);
  long StoreActiveLow(int number, TExport& line, const char* text);
  long StoreEdge(int number, TExport& line, const char* text);
  bool InChip(long number) const;
  bool HasEdgeFile(int number, const TExport& line) const;
  int Offset(int number) const { return number - fConfig.Base; }
  TAccess* AccessOf(const TNode& node);
  const TAccess* AccessOf(const TNode& node) const;

  TChipConfig fConfig;
  std::unique_ptr<TLineBackend> fChip;
  std::map<int, TExport> fLines;
  TAccess fExportAccess;
  TAccess fUnexportAccess;
  unsigned fLastGeneration = 0;
  timespec fStartedAt{};
  std::function<void(int, unsigned)> fOnExport;
  std::function<void(int)> fOnUnexport;
};
