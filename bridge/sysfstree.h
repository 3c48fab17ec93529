// The sysfs GPIO class over a chip's lines: which files exist, their modes, and what each read
// and write of them does, as the kernel's gpiolib sysfs code answers. The lines come from a
// backend (lines.h): the simulated chip, or a real one through the GPIO character device. Where
// it differs from sysfs: gpioN and gpiochipN are directories rather than symlinks into
// /sys/devices, and hold only the entries named here (no power folder); a line has an edge file
// where its chip gives it an interrupt, and a device link where its chip has a kernel device.
// Beside the chip at the configured base (the header's, numbered from 0 by default) the sysfs tree
// may serve other numberings: the same chip at the kernel's numbers, whose lines are then the same
// lines under two numbers, and other chips.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The simulated chip's first line in the kernel's numbering, served beside Base; -1 for none.
  int KernelBase = -1;
  // Further simulated chips, each at its kernel base: (base, lines).
  std::vector<std::pair<int, int>> OtherChips;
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
  // The kernel's entries of every device in a class: links to the device's parent and to its
  // class, and the uevent file.
  LineDevice,
  LineSubsystem,
  LineUevent,
  ChipDevice,
  ChipSubsystem,
  ChipUevent,  // the last kind, which the bridge's node ids count on
};

// A file or directory of the tree; Line is the line's number for the line's nodes, Chip the
// chip's base (the N of gpiochipN) for the chip's nodes.
struct TNode {
  TNodeKind Kind = TNodeKind::Root;
  int Line = -1;
  int Chip = -1;
};

struct TNodeAttributes {
  mode_t Mode = 0;  // with the file type
  uid_t Uid = 0;
  gid_t Gid = 0;
  off_t Size = 0;
  timespec Time{};
};

class TSysfsTree {
 public:
  // Over chip, numbered from config's base, with config's exported lines requested again as an
  // earlier run left them (its held lines are for the simulated chip to hold). Throws
  // std::invalid_argument for one the chip refuses.
  TSysfsTree(const TChipConfig& config, std::unique_ptr<TLineBackend> chip);

  // Serves chip's lines from base on as well, with a gpiochipBASE folder: another chip, or the
  // configured one (Header()) at another numbering, whose numbers then name the same lines. An
  // empty answer, or why the chip is left out: its numbers would overlap those served.
  std::string AddChip(int base, std::shared_ptr<TLineBackend> chip);
  // Takes every numbering of chip away, and its exports with them, as the kernel does for a
  // chip that goes: a descriptor of its lines' files then answers ENODEV.
  void RemoveChip(const TLineBackend* chip);
  // The chip at the configured base, nullptr while there is none.
  std::shared_ptr<TLineBackend> Header() const;
  // The base of every chip folder served.
  std::vector<int> ChipBases() const;
  // The offset on the configured chip of the line that number names, in any of its numberings.
  std::optional<int> HeaderOffset(long number) const;

  // The node at a path such as "/gpio17/value", if it exists now.
  std::optional<TNode> Lookup(std::string_view path) const;
  // The path of node below the root, as Lookup takes it without its "/": "gpio17/value"; "" for
  // the root.
  static std::string PathOf(const TNode& node);
  TNodeAttributes Attributes(const TNode& node) const;
  // Names in a directory, without "." and "..".
  std::vector<std::string> List(const TNode& dir) const;
  static bool IsDirectory(const TNode& node);
  static bool IsLink(const TNode& node);
  // What a link points to: a device's kernel folder (absolute), or the class's folder, which is
  // the tree's own root ("..") so that it resolves to wherever the tree is mounted. Empty for a
  // node that is no link, or a device link whose chip has no kernel device.
  std::string LinkTarget(const TNode& node) const;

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

  // Every chip served, once however many numberings it has: each one's EdgeFileDesc() becomes
  // readable when it has edges for TakeEdges().
  std::vector<std::shared_ptr<TLineBackend>> Chips() const;
  // The numbers of the exported lines whose value file the edges of every chip notify, one entry
  // per edge.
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
  std::string Label() const { return fLabel; }

 private:
  // The front's part of a line; the direction and level are the chip's.
  struct TExport {
    // The number it was last exported as, which names its folder.
    int Number = -1;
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
  // A line, whichever number names it: its chip and its offset there.
  using TLineKey = std::pair<TLineBackend*, int>;
  std::optional<TLineKey> Resolve(long number) const;
  bool InChip(long number) const { return Resolve(number).has_value(); }
  // The export whose folder number names, if the line was ever exported as number.
  const TExport* Find(int number) const;
  TExport* Find(int number);
  bool HasEdgeFile(int number, const TExport& line) const;
  // Whether a file of a folder that exists is there now: a line's edge file only where its chip
  // gives it an interrupt, a device link only where there is a kernel device.
  bool IsPresent(const TNode& file) const;
  TAccess* AccessOf(const TNode& node);
  const TAccess* AccessOf(const TNode& node) const;

  TChipConfig fConfig;
  // Every numbering served, by its base.
  std::map<int, std::shared_ptr<TLineBackend>> fChips;
  std::string fLabel;  // the configured chip's, kept for the readouts while it is gone
  std::map<TLineKey, TExport> fLines;
  TAccess fExportAccess;
  TAccess fUnexportAccess;
  unsigned fLastGeneration = 0;
  timespec fStartedAt{};
  std::function<void(int, unsigned)> fOnExport;
  std::function<void(int)> fOnUnexport;
};
