// The sysfs GPIO files over a chip's lines, answering as gpiolib-sysfs does on Linux 6.1.
#include "sysfstree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <span>
#include <stdexcept>

#include "kernelparse.h"

namespace {

constexpr TAccess LINE_FILE_ACCESS{0644, 0, 0};
constexpr TAccess UDEV_LINE_FILE_ACCESS{0660, 0, 0};
// The files of a line's directory that keep modes of their own.
constexpr TNodeKind LINE_FILES[] = {TNodeKind::Direction, TNodeKind::Value, TNodeKind::ActiveLow,
                                    TNodeKind::Edge};
// The actions a uevent file takes, as the kernel's kobject_synth_uevent() knows them.
constexpr const char* UEVENT_ACTIONS[] = {"add",    "remove",  "change", "move",
                                          "online", "offline", "bind",   "unbind"};
// The edge file's words, in the order of TEdge.
constexpr const char* EDGE_NAMES[] = {"none", "rising", "falling", "both"};

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// sysfs hands a store at most one page, and reports that size for every attribute.
std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The number in a name the kernel prints with "%d", such as "17" of "gpio17".
std::optional<int> NameNumber(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::string Line(long number) {
  return std::to_string(number) + "\n";
}

// The level's edges that make the given edges of the value: swapped while the line is active-low,
// as gpiolib's sysfs asks for its interrupt.
TEdge LevelEdge(TEdge edge, bool activeLow) {
  if (!activeLow) return edge;
  if (edge == TEdge::Rising) return TEdge::Falling;
  if (edge == TEdge::Falling) return TEdge::Rising;
  return edge;
}

// Whether a write to a uevent file names an action alone, with at most one line break or NUL
// after it. The kernel also takes a UUID and variables after the action, for an event it sends;
// as the bridge sends none, it refuses them rather than pretend.
bool IsUeventAction(std::string_view text) {
  if (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  return std::any_of(std::begin(UEVENT_ACTIONS), std::end(UEVENT_ACTIONS),
                     [text](const char* action) { return text == action; });
}

// The device the kernel's gpiochipN class folder hangs below: the chip's parent device where it
// has one, else the chip's own device (gpiolib-sysfs's "chip->parent ?: &gdev->dev"). Where the
// kernel made the folder, it shows which; where it made none, a parent is a folder with a uevent
// file (not /sys/devices itself).
std::string ChipFolderDevice(const std::string& device) {
  if (DIR* folder = opendir((device + "/gpio").c_str())) {
    bool own = false;
    while (const dirent* entry = readdir(folder)) {
      if (std::strncmp(entry->d_name, "gpiochip", 8) == 0) own = true;
    }
    closedir(folder);
    if (own) return device;
  }
  const std::string parent = device.substr(0, device.rfind('/'));
  return access((parent + "/uevent").c_str(), F_OK) == 0 ? parent : device;
}

}  // namespace

TSysfsTree::TSysfsTree(const TChipConfig& config, std::unique_ptr<TLineBackend> chip)
    : fConfig(config), fLabel(chip->Label()), fStartedAt(Now()) {
  fConfig.Count = chip->Count();
  if (fConfig.Base < 0) throw std::invalid_argument("the chip's base cannot be negative");
  fChips[fConfig.Base] = std::move(chip);
  SetUp();
}

std::string TSysfsTree::AddChip(int base, std::shared_ptr<TLineBackend> chip) {
  const long end = static_cast<long>(base) + chip->Count();
  for (const auto& [servedBase, served] : fChips) {
    // The configured chip at a kernel base equal to the configured one is served already.
    if (servedBase == base && served == chip) return {};
    const long servedEnd = static_cast<long>(servedBase) + served->Count();
    if (base < servedEnd && servedBase < end) {
      return "its numbers " + std::to_string(base) + " to " + std::to_string(end - 1) +
             " overlap those of " + served->Label() + ", served at " + std::to_string(servedBase) +
             " to " + std::to_string(servedEnd - 1);
    }
  }
  if (base < 0) return "its base is negative";
  // A chip that comes to the configured base is the one the readouts show.
  if (base == fConfig.Base) {
    fConfig.Count = chip->Count();
    fLabel = chip->Label();
  }
  fChips[base] = std::move(chip);
  return {};
}

void TSysfsTree::RemoveChip(const TLineBackend* chip) {
  for (auto line = fLines.begin(); line != fLines.end();) {
    if (line->first.first != chip) {
      ++line;
      continue;
    }
    const bool exported = line->second.Exported;
    const int number = line->second.Number;
    line = fLines.erase(line);
    if (exported && fOnUnexport) fOnUnexport(number);
  }
  for (auto served = fChips.begin(); served != fChips.end();) {
    served = served->second.get() == chip ? fChips.erase(served) : std::next(served);
  }
}

std::shared_ptr<TLineBackend> TSysfsTree::Header() const {
  const auto header = fChips.find(fConfig.Base);
  return header == fChips.end() ? nullptr : header->second;
}

std::vector<int> TSysfsTree::ChipBases() const {
  std::vector<int> bases;
  for (const auto& [base, chip] : fChips) bases.push_back(base);
  return bases;
}

std::optional<int> TSysfsTree::HeaderOffset(long number) const {
  const std::optional<TLineKey> line = Resolve(number);
  const std::shared_ptr<TLineBackend> header = Header();
  if (!line || line->first != header.get()) return std::nullopt;
  return line->second;
}

std::optional<TSysfsTree::TLineKey> TSysfsTree::Resolve(long number) const {
  auto chip = fChips.upper_bound(static_cast<int>(std::min<long>(number, INT_MAX)));
  if (number < 0 || chip == fChips.begin()) return std::nullopt;
  --chip;
  const long offset = number - chip->first;
  if (offset >= chip->second->Count()) return std::nullopt;
  return TLineKey{chip->second.get(), static_cast<int>(offset)};
}

const TSysfsTree::TExport* TSysfsTree::Find(int number) const {
  const std::optional<TLineKey> key = Resolve(number);
  if (!key) return nullptr;
  const auto line = fLines.find(*key);
  return line == fLines.end() || line->second.Number != number ? nullptr : &line->second;
}

TSysfsTree::TExport* TSysfsTree::Find(int number) {
  return const_cast<TExport*>(static_cast<const TSysfsTree*>(this)->Find(number));
}

void TSysfsTree::SetUp() {
  fExportAccess = fConfig.GpioGroup ? TAccess{0220, 0, *fConfig.GpioGroup} : TAccess{0200, 0, 0};
  fUnexportAccess = fExportAccess;

  // A line an earlier run exported is requested again, as that run left it.
  for (const TInitialLine& initial : fConfig.Exported) {
    const std::optional<TLineKey> key = Resolve(initial.Number);
    int error = key ? key->first->Request(key->second, fConfig.Consumer) : -EINVAL;
    if (error == 0) {
      error = initial.IsOut ? key->first->SetOutput(key->second, initial.Level)
                            : key->first->SetInput(key->second);
    }
    if (error != 0) {
      throw std::invalid_argument("line " + std::to_string(initial.Number) +
                                  " cannot be exported: " + std::strerror(-error));
    }
    TExport& line = fLines[*key];
    line.Number = initial.Number;
    line.Exported = true;
    line.Generation = ++fLastGeneration;
    for (TNodeKind kind : LINE_FILES) line.Files[kind] = LINE_FILE_ACCESS;
    line.ExportedAt = fStartedAt;
    // A line exported before this start has long had the udev rule applied.
    if (fConfig.GpioGroup) ApplyUdevRule(initial.Number, line.Generation);
  }
}

std::map<int, TLine> TSysfsTree::Lines() const {
  std::map<int, TLine> lines;
  // Every line this front has exported is among those the simulated chip shows; a real chip
  // shows none.
  const std::shared_ptr<TLineBackend> header = Header();
  if (!header) return lines;
  for (const auto& [offset, state] : header->States()) {
    TLine& line = lines[fConfig.Base + offset];
    line.Number = fConfig.Base + offset;
    line.Held = state.Held;
    line.IsOut = state.IsOut;
    line.Level = state.Level;
    if (const auto exported = fLines.find({header.get(), offset}); exported != fLines.end()) {
      line.Exported = exported->second.Exported;
      line.ActiveLow = exported->second.ActiveLow;
    }
  }
  return lines;
}

bool TSysfsTree::HasEdgeFile(int number, const TExport& line) const {
  // gpiolib leaves the file out of a line whose chip gives it no interrupt.
  if (!line.Interrupt) {
    const auto [chip, offset] = *Resolve(number);
    const int found = chip->HasInterrupt(offset);
    if (found < 0) return true;
    line.Interrupt = found != 0;
  }
  return *line.Interrupt;
}

namespace {

struct TFileName {
  TNodeKind Kind;
  std::string_view Name;
};
// The files of a chip's folder and of a line's, in the order a listing gives them.
constexpr TFileName CHIP_FOLDER[] = {
    {TNodeKind::ChipBase, "base"},           {TNodeKind::ChipDevice, "device"},
    {TNodeKind::ChipLabel, "label"},         {TNodeKind::ChipCount, "ngpio"},
    {TNodeKind::ChipSubsystem, "subsystem"}, {TNodeKind::ChipUevent, "uevent"},
};
constexpr TFileName LINE_FOLDER[] = {
    {TNodeKind::ActiveLow, "active_low"},
    {TNodeKind::LineDevice, "device"},
    {TNodeKind::Direction, "direction"},
    {TNodeKind::Edge, "edge"},
    {TNodeKind::LineSubsystem, "subsystem"},
    {TNodeKind::LineUevent, "uevent"},
    {TNodeKind::Value, "value"},
};

// The files of a folder of kind ChipDir or LineDir.
std::span<const TFileName> FilesOf(TNodeKind folder) {
  if (folder == TNodeKind::ChipDir) return CHIP_FOLDER;
  return LINE_FOLDER;
}

std::string_view FileName(TNodeKind kind) {
  for (const TFileName& file : CHIP_FOLDER) {
    if (file.Kind == kind) return file.Name;
  }
  for (const TFileName& file : LINE_FOLDER) {
    if (file.Kind == kind) return file.Name;
  }
  return {};
}

}  // namespace

std::optional<TNode> TSysfsTree::Lookup(std::string_view path) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty()) return TNode{TNodeKind::Root};
  if (path == "export") return TNode{TNodeKind::Export};
  if (path == "unexport") return TNode{TNodeKind::Unexport};

  const std::size_t slash = path.find('/');
  const std::string_view dir = path.substr(0, slash);
  const std::string_view file =
      slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (slash != std::string_view::npos && file.empty()) return std::nullopt;

  TNode folder;
  if (dir.substr(0, 8) == "gpiochip") {
    const std::optional<int> base = NameNumber(dir.substr(8));
    if (!base || fChips.count(*base) == 0) return std::nullopt;
    folder = TNode{TNodeKind::ChipDir, -1, *base};
  } else if (dir.substr(0, 4) == "gpio") {
    const std::optional<int> number = NameNumber(dir.substr(4));
    if (!number) return std::nullopt;
    const TExport* line = Find(*number);
    if (line == nullptr || !line->Exported) return std::nullopt;
    folder = TNode{TNodeKind::LineDir, *number};
  } else {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return folder;
  for (const TFileName& each : FilesOf(folder.Kind)) {
    if (each.Name != file) continue;
    const TNode node{each.Kind, folder.Line, folder.Chip};
    return IsPresent(node) ? std::optional(node) : std::nullopt;
  }
  return std::nullopt;
}

std::string TSysfsTree::PathOf(const TNode& node) {
  switch (node.Kind) {
    case TNodeKind::Root:
      return {};
    case TNodeKind::Export:
      return "export";
    case TNodeKind::Unexport:
      return "unexport";
    default:
      break;
  }
  const bool onChip = node.Chip >= 0;
  const std::string folder =
      onChip ? "gpiochip" + std::to_string(node.Chip) : "gpio" + std::to_string(node.Line);
  if (node.Kind == TNodeKind::ChipDir || node.Kind == TNodeKind::LineDir) return folder;
  return folder + "/" + std::string(FileName(node.Kind));
}

bool TSysfsTree::IsPresent(const TNode& file) const {
  switch (file.Kind) {
    case TNodeKind::Edge: {
      const TExport* line = Find(file.Line);
      return line != nullptr && HasEdgeFile(file.Line, *line);
    }
    case TNodeKind::LineDevice:
    case TNodeKind::ChipDevice:
      return !LinkTarget(file).empty();
    default:
      return true;
  }
}

bool TSysfsTree::IsDirectory(const TNode& node) {
  return node.Kind == TNodeKind::Root || node.Kind == TNodeKind::ChipDir ||
         node.Kind == TNodeKind::LineDir;
}

bool TSysfsTree::IsLink(const TNode& node) {
  return node.Kind == TNodeKind::LineDevice || node.Kind == TNodeKind::LineSubsystem ||
         node.Kind == TNodeKind::ChipDevice || node.Kind == TNodeKind::ChipSubsystem;
}

std::string TSysfsTree::LinkTarget(const TNode& node) const {
  switch (node.Kind) {
    case TNodeKind::LineSubsystem:
    case TNodeKind::ChipSubsystem:
      return "..";
    case TNodeKind::LineDevice: {
      // A line's folder hangs below its chip's own device, whichever number names it.
      const std::optional<TLineKey> line = Resolve(node.Line);
      return line ? line->first->SysfsDevice() : std::string();
    }
    case TNodeKind::ChipDevice: {
      const auto chip = fChips.find(node.Chip);
      if (chip == fChips.end()) return {};
      const std::string device = chip->second->SysfsDevice();
      return device.empty() ? device : ChipFolderDevice(device);
    }
    default:
      return {};
  }
}

bool TSysfsTree::CanRead(const TNode& node) {
  return !IsDirectory(node) && !IsLink(node) && node.Kind != TNodeKind::Export &&
         node.Kind != TNodeKind::Unexport;
}

bool TSysfsTree::CanWrite(const TNode& node) {
  switch (node.Kind) {
    case TNodeKind::Export:
    case TNodeKind::Unexport:
    case TNodeKind::Direction:
    case TNodeKind::Value:
    case TNodeKind::ActiveLow:
    case TNodeKind::Edge:
    case TNodeKind::LineUevent:
    case TNodeKind::ChipUevent:
      return true;
    default:
      return false;
  }
}

const TAccess* TSysfsTree::AccessOf(const TNode& node) const {
  switch (node.Kind) {
    case TNodeKind::Export:
      return &fExportAccess;
    case TNodeKind::Unexport:
      return &fUnexportAccess;
    default: {
      const TExport* line = node.Line >= 0 ? Find(node.Line) : nullptr;
      if (line == nullptr) return nullptr;
      const auto file = line->Files.find(node.Kind);
      return file == line->Files.end() ? nullptr : &file->second;
    }
  }
}

TAccess* TSysfsTree::AccessOf(const TNode& node) {
  return const_cast<TAccess*>(static_cast<const TSysfsTree*>(this)->AccessOf(node));
}

TNodeAttributes TSysfsTree::Attributes(const TNode& node) const {
  TNodeAttributes attributes;
  attributes.Time = fStartedAt;
  if (node.Line >= 0) {
    if (const TExport* line = Find(node.Line)) attributes.Time = line->ExportedAt;
  }
  if (IsDirectory(node)) {
    attributes.Mode = S_IFDIR | 0755;
    return attributes;
  }
  if (IsLink(node)) {
    attributes.Mode = S_IFLNK | 0777;
    attributes.Size = static_cast<off_t>(LinkTarget(node).size());
    return attributes;
  }
  attributes.Size = static_cast<off_t>(PageSize());
  if (node.Kind == TNodeKind::LineUevent || node.Kind == TNodeKind::ChipUevent) {
    attributes.Mode = S_IFREG | 0644;
  } else if (const TAccess* access = AccessOf(node)) {
    attributes.Mode = S_IFREG | access->Mode;
    attributes.Uid = access->Uid;
    attributes.Gid = access->Gid;
  } else {
    attributes.Mode = S_IFREG | 0444;
  }
  return attributes;
}

std::vector<std::string> TSysfsTree::List(const TNode& dir) const {
  switch (dir.Kind) {
    case TNodeKind::Root: {
      std::vector<std::string> names{"export"};
      for (const auto& [base, chip] : fChips) names.push_back("gpiochip" + std::to_string(base));
      names.push_back("unexport");
      for (const auto& [key, line] : fLines) {
        if (line.Exported) names.push_back("gpio" + std::to_string(line.Number));
      }
      return names;
    }
    case TNodeKind::ChipDir:
    case TNodeKind::LineDir: {
      std::vector<std::string> names;
      for (const TFileName& file : FilesOf(dir.Kind)) {
        if (IsPresent(TNode{file.Kind, dir.Line, dir.Chip})) names.emplace_back(file.Name);
      }
      return names;
    }
    default:
      return {};
  }
}

unsigned TSysfsTree::Generation(const TNode& node) const {
  if (node.Line < 0) return 0;
  const TExport* line = Find(node.Line);
  return line == nullptr ? 0 : line->Generation;
}

bool TSysfsTree::IsCurrent(const TNode& node, unsigned generation) const {
  if (node.Chip >= 0) return fChips.count(node.Chip) != 0;
  if (node.Line < 0) return true;
  const TExport* line = Find(node.Line);
  return line != nullptr && line->Exported && line->Generation == generation;
}

long TSysfsTree::Store(const TNode& node, std::string_view text) {
  if (text.size() > PageSize()) text = text.substr(0, PageSize());
  if (text.empty()) return 0;
  // The kernel terminates the copied bytes, and its parsers stop at the first NUL.
  const std::string copy(text);
  const char* const terminated = copy.c_str();
  long result = -EIO;
  switch (node.Kind) {
    case TNodeKind::Export:
      result = Export(terminated);
      break;
    case TNodeKind::Unexport:
      result = Unexport(terminated);
      break;
    case TNodeKind::Direction:
      result = StoreDirection(node.Line, terminated);
      break;
    case TNodeKind::Value:
      result = StoreValue(node.Line, *Find(node.Line), terminated);
      break;
    case TNodeKind::ActiveLow:
      result = StoreActiveLow(node.Line, *Find(node.Line), terminated);
      break;
    case TNodeKind::Edge:
      result = StoreEdge(node.Line, *Find(node.Line), terminated);
      break;
    case TNodeKind::LineUevent:
    case TNodeKind::ChipUevent:
      // The kernel sends the event to udev; the bridge's folders are no kernel devices, so there
      // is none to send, and the write is only checked.
      result = IsUeventAction(std::string_view(terminated)) ? 0 : -EINVAL;
      break;
    default:
      break;
  }
  return result < 0 ? result : static_cast<long>(text.size());
}

long TSysfsTree::Export(const char* text) {
  long requested = 0;
  if (const int error = ParseKernelLong(text, requested)) return -error;
  // gpio_to_desc() takes the number as unsigned int.
  const long number = static_cast<unsigned>(requested);
  const std::optional<TLineKey> key = Resolve(number);
  if (!key) return -EINVAL;
  // The same line under another number is the same request, as in the kernel, where both
  // numbers name one descriptor.
  const auto known = fLines.find(*key);
  if (known != fLines.end() && known->second.Exported) return -EBUSY;
  if (const int error = key->first->Request(key->second, fConfig.Consumer)) return error;
  TExport& line = fLines[*key];
  // The folder takes the number the line was exported as: gpiod_export() names it after it.
  line.Number = static_cast<int>(number);
  line.Exported = true;
  line.ActiveLow = false;
  line.Edge = TEdge::None;
  line.Notifications = 1;
  line.Interrupt.reset();
  line.Generation = ++fLastGeneration;
  for (TNodeKind kind : LINE_FILES) line.Files[kind] = LINE_FILE_ACCESS;
  line.ExportedAt = Now();
  if (fOnExport) fOnExport(static_cast<int>(number), line.Generation);
  return 0;
}

long TSysfsTree::Unexport(const char* text) {
  long requested = 0;
  if (const int error = ParseKernelLong(text, requested)) return -error;
  const long number = static_cast<unsigned>(requested);
  const std::optional<TLineKey> key = Resolve(number);
  if (!key) return -EINVAL;
  // Only a line exported through sysfs may be released through it, by any number that names it,
  // as gpio_to_desc() finds the one descriptor from either.
  const auto line = fLines.find(*key);
  if (line == fLines.end() || !line->second.Exported) return -EINVAL;
  line->second.Exported = false;
  // Freeing the line clears its active-low flag; what the pin is then is the chip's to say
  // (TLineBackend::Release): on the Raspberry Pi's driver, an input at its pull.
  line->second.ActiveLow = false;
  // As gpiolib frees the line's interrupt.
  if (line->second.Edge != TEdge::None) key->first->SetEdge(key->second, TEdge::None);
  line->second.Edge = TEdge::None;
  key->first->Release(key->second);
  if (fOnUnexport) fOnUnexport(line->second.Number);
  return 0;
}

long TSysfsTree::StoreDirection(int number, const char* text) {
  const auto [chip, offset] = *Resolve(number);
  if (SysfsStreq(text, "high")) return chip->SetOutput(offset, 1);
  if (SysfsStreq(text, "out") || SysfsStreq(text, "low")) return chip->SetOutput(offset, 0);
  if (SysfsStreq(text, "in")) return chip->SetInput(offset);
  return -EINVAL;
}

long TSysfsTree::StoreValue(int number, const TExport& line, const char* text) {
  long value = 0;
  const int error = ParseKernelLong(text, value);
  const auto [chip, offset] = *Resolve(number);
  const int isOut = chip->IsOutput(offset);
  if (isOut < 0) return isOut;
  // An input line refuses every write, well-formed or not.
  if (isOut == 0) return -EPERM;
  if (error) return -error;
  return chip->SetValue(offset, (value != 0) != line.ActiveLow ? 1 : 0);
}

long TSysfsTree::StoreActiveLow(int number, TExport& line, const char* text) {
  long value = 0;
  if (const int error = ParseKernelLong(text, value)) return -error;
  if (line.ActiveLow == (value != 0)) return 0;
  line.ActiveLow = value != 0;
  // One edge of the value is the other edge of the level now: gpiolib asks for the interrupt
  // again.
  if (line.Edge == TEdge::Rising || line.Edge == TEdge::Falling) {
    const auto [chip, offset] = *Resolve(number);
    const int error = chip->SetEdge(offset, LevelEdge(line.Edge, line.ActiveLow));
    if (error != 0) {
      line.Edge = TEdge::None;
      return error == -ENXIO || error == -ENODEV ? -EIO : error;
    }
  }
  return 0;
}

long TSysfsTree::StoreEdge(int number, TExport& line, const char* text) {
  const auto* const name =
      std::find_if(std::begin(EDGE_NAMES), std::end(EDGE_NAMES),
                   [text](const char* candidate) { return SysfsStreq(text, candidate); });
  if (name == std::end(EDGE_NAMES)) return -EINVAL;
  const auto edge = static_cast<TEdge>(name - std::begin(EDGE_NAMES));
  if (edge == line.Edge) return 0;
  const auto [chip, offset] = *Resolve(number);
  if (line.Edge != TEdge::None) {
    chip->SetEdge(offset, TEdge::None);
    line.Edge = TEdge::None;
  }
  if (edge == TEdge::None) return 0;
  // gpiolib will not have an output's interrupt (gpiochip_lock_as_irq), nor one the chip lacks.
  const int isOut = chip->IsOutput(offset);
  if (isOut < 0) return isOut;
  if (isOut != 0) return -EIO;
  const int error = chip->SetEdge(offset, LevelEdge(edge, line.ActiveLow));
  if (error != 0) return error == -ENXIO || error == -ENODEV ? -EIO : error;
  line.Edge = edge;
  return 0;
}

std::vector<std::shared_ptr<TLineBackend>> TSysfsTree::Chips() const {
  std::vector<std::shared_ptr<TLineBackend>> chips;
  for (const auto& [base, chip] : fChips) {
    if (std::find(chips.begin(), chips.end(), chip) == chips.end()) chips.push_back(chip);
  }
  return chips;
}

std::vector<int> TSysfsTree::TakeEdges() {
  std::vector<int> numbers;
  for (const std::shared_ptr<TLineBackend>& chip : Chips()) {
    for (const int offset : chip->TakeEdges()) {
      // An edge names the line, not a number: its folder is the one it was exported as.
      const auto line = fLines.find({chip.get(), offset});
      if (line == fLines.end() || !line->second.Exported || line->second.Edge == TEdge::None) {
        continue;
      }
      ++line->second.Notifications;
      numbers.push_back(line->second.Number);
    }
  }
  return numbers;
}

unsigned TSysfsTree::Notifications(const TNode& node) const {
  if (node.Kind != TNodeKind::Value) return 1;
  const TExport* line = Find(node.Line);
  return line == nullptr ? 1 : line->Notifications;
}

long TSysfsTree::Show(const TNode& node, std::string& text) const {
  const TExport* line = node.Line >= 0 ? Find(node.Line) : nullptr;
  if (node.Line >= 0 && line == nullptr) return -ENODEV;
  const auto chip = fChips.find(node.Chip);
  if (node.Chip >= 0 && chip == fChips.end()) return -ENODEV;
  switch (node.Kind) {
    case TNodeKind::Direction: {
      const auto [lines, offset] = *Resolve(node.Line);
      const int isOut = lines->IsOutput(offset);
      if (isOut < 0) return isOut;
      text = isOut != 0 ? "out\n" : "in\n";
      return 0;
    }
    case TNodeKind::Value: {
      const auto [lines, offset] = *Resolve(node.Line);
      const int level = lines->GetValue(offset);
      if (level < 0) return level;
      text = Line((level != 0) != line->ActiveLow ? 1 : 0);
      return 0;
    }
    case TNodeKind::ActiveLow:
      text = Line(line->ActiveLow ? 1 : 0);
      return 0;
    case TNodeKind::Edge:
      text = std::string(EDGE_NAMES[static_cast<int>(line->Edge)]) + "\n";
      return 0;
    case TNodeKind::ChipBase:
      text = Line(chip->first);
      return 0;
    case TNodeKind::ChipLabel:
      text = chip->second->Label() + "\n";
      return 0;
    case TNodeKind::ChipCount:
      text = Line(chip->second->Count());
      return 0;
    case TNodeKind::LineUevent:
    case TNodeKind::ChipUevent:
      // The kernel's class devices of lines and chips have no device number, driver, type or
      // firmware node: nothing for their uevent to show.
      text.clear();
      return 0;
    default:
      return -EIO;
  }
}

bool TSysfsTree::SetMode(const TNode& node, mode_t mode) {
  TAccess* access = AccessOf(node);
  if (access == nullptr) return false;
  access->Mode = mode & 07777;
  return true;
}

bool TSysfsTree::SetOwner(const TNode& node, uid_t uid, gid_t gid) {
  TAccess* access = AccessOf(node);
  if (access == nullptr) return false;
  if (uid != static_cast<uid_t>(-1)) access->Uid = uid;
  if (gid != static_cast<gid_t>(-1)) access->Gid = gid;
  return true;
}

bool TSysfsTree::ApplyUdevRule(int number, unsigned generation) {
  TExport* line = Find(number);
  if (!fConfig.GpioGroup || line == nullptr || !line->Exported || line->Generation != generation) {
    return false;
  }
  for (auto& [kind, access] : line->Files) {
    access = UDEV_LINE_FILE_ACCESS;
    access.Gid = *fConfig.GpioGroup;
  }
  return true;
}
