// The sysfs GPIO files over a chip's lines, answering as gpiolib-sysfs does on Linux 6.1.
#include "board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "kernelparse.h"

namespace {

constexpr TAccess LINE_FILE_ACCESS{0644, 0, 0};
constexpr TAccess UDEV_LINE_FILE_ACCESS{0660, 0, 0};
// The files of a line's directory that keep modes of their own.
constexpr TNodeKind LINE_FILES[] = {TNodeKind::Direction, TNodeKind::Value, TNodeKind::ActiveLow,
                                    TNodeKind::Edge};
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

}  // namespace

TBoard::TBoard(const TChipConfig& config, std::unique_ptr<TLineBackend> chip)
    : fConfig(config), fChip(std::move(chip)), fStartedAt(Now()) {
  fConfig.Count = fChip->Count();
  SetUp();
}

void TBoard::SetUp() {
  if (fConfig.Base < 0) throw std::invalid_argument("the chip's base cannot be negative");
  fExportAccess = fConfig.GpioGroup ? TAccess{0220, 0, *fConfig.GpioGroup} : TAccess{0200, 0, 0};
  fUnexportAccess = fExportAccess;

  // A line an earlier run exported is requested again, as that run left it.
  for (const TInitialLine& initial : fConfig.Exported) {
    const int offset = Offset(initial.Number);
    int error = InChip(initial.Number) ? fChip->Request(offset, fConfig.Consumer) : -EINVAL;
    if (error == 0) {
      error = initial.IsOut ? fChip->SetOutput(offset, initial.Level) : fChip->SetInput(offset);
    }
    if (error != 0) {
      throw std::invalid_argument("line " + std::to_string(initial.Number) +
                                  " cannot be exported: " + std::strerror(-error));
    }
    TExport& line = fLines[initial.Number];
    line.Exported = true;
    line.Generation = ++fLastGeneration;
    for (TNodeKind kind : LINE_FILES) line.Files[kind] = LINE_FILE_ACCESS;
    line.ExportedAt = fStartedAt;
    // A line exported before this start has long had the udev rule applied.
    if (fConfig.GpioGroup) ApplyUdevRule(initial.Number, line.Generation);
  }
}

std::map<int, TLine> TBoard::Lines() const {
  std::map<int, TLine> lines;
  // Every line this front has exported is among those the simulated chip shows; a real chip
  // shows none.
  for (const auto& [offset, state] : fChip->States()) {
    TLine& line = lines[fConfig.Base + offset];
    line.Number = fConfig.Base + offset;
    line.Held = state.Held;
    line.IsOut = state.IsOut;
    line.Level = state.Level;
    if (const auto exported = fLines.find(line.Number); exported != fLines.end()) {
      line.Exported = exported->second.Exported;
      line.ActiveLow = exported->second.ActiveLow;
    }
  }
  return lines;
}

bool TBoard::HasEdgeFile(int number, const TExport& line) const {
  // gpiolib leaves the file out of a line whose chip gives it no interrupt.
  if (!line.Interrupt) {
    const int found = fChip->HasInterrupt(Offset(number));
    if (found < 0) return true;
    line.Interrupt = found != 0;
  }
  return *line.Interrupt;
}

bool TBoard::InChip(long number) const {
  return number >= fConfig.Base && number < static_cast<long>(fConfig.Base) + fConfig.Count;
}

std::optional<TNode> TBoard::Lookup(std::string_view path) const {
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

  if (dir.substr(0, 8) == "gpiochip") {
    if (NameNumber(dir.substr(8)) != fConfig.Base) return std::nullopt;
    if (slash == std::string_view::npos) return TNode{TNodeKind::ChipDir};
    if (file == "base") return TNode{TNodeKind::ChipBase};
    if (file == "label") return TNode{TNodeKind::ChipLabel};
    if (file == "ngpio") return TNode{TNodeKind::ChipCount};
    return std::nullopt;
  }
  if (dir.substr(0, 4) != "gpio") return std::nullopt;
  const std::optional<int> number = NameNumber(dir.substr(4));
  if (!number) return std::nullopt;
  const auto line = fLines.find(*number);
  if (line == fLines.end() || !line->second.Exported) return std::nullopt;
  if (slash == std::string_view::npos) return TNode{TNodeKind::LineDir, *number};
  if (file == "direction") return TNode{TNodeKind::Direction, *number};
  if (file == "value") return TNode{TNodeKind::Value, *number};
  if (file == "active_low") return TNode{TNodeKind::ActiveLow, *number};
  if (file == "edge" && HasEdgeFile(*number, line->second)) return TNode{TNodeKind::Edge, *number};
  return std::nullopt;
}

bool TBoard::IsDirectory(const TNode& node) {
  return node.Kind == TNodeKind::Root || node.Kind == TNodeKind::ChipDir ||
         node.Kind == TNodeKind::LineDir;
}

bool TBoard::CanRead(const TNode& node) {
  return !IsDirectory(node) && node.Kind != TNodeKind::Export && node.Kind != TNodeKind::Unexport;
}

bool TBoard::CanWrite(const TNode& node) {
  switch (node.Kind) {
    case TNodeKind::Export:
    case TNodeKind::Unexport:
    case TNodeKind::Direction:
    case TNodeKind::Value:
    case TNodeKind::ActiveLow:
    case TNodeKind::Edge:
      return true;
    default:
      return false;
  }
}

const TAccess* TBoard::AccessOf(const TNode& node) const {
  switch (node.Kind) {
    case TNodeKind::Export:
      return &fExportAccess;
    case TNodeKind::Unexport:
      return &fUnexportAccess;
    default: {
      const auto line = fLines.find(node.Line);
      if (line == fLines.end()) return nullptr;
      const auto file = line->second.Files.find(node.Kind);
      return file == line->second.Files.end() ? nullptr : &file->second;
    }
  }
}

TAccess* TBoard::AccessOf(const TNode& node) {
  return const_cast<TAccess*>(static_cast<const TBoard*>(this)->AccessOf(node));
}

TNodeAttributes TBoard::Attributes(const TNode& node) const {
  TNodeAttributes attributes;
  attributes.Time = fStartedAt;
  if (node.Line >= 0) {
    const auto line = fLines.find(node.Line);
    if (line != fLines.end()) attributes.Time = line->second.ExportedAt;
  }
  if (IsDirectory(node)) {
    attributes.Mode = S_IFDIR | 0755;
    return attributes;
  }
  attributes.Size = static_cast<off_t>(PageSize());
  if (const TAccess* access = AccessOf(node)) {
    attributes.Mode = S_IFREG | access->Mode;
    attributes.Uid = access->Uid;
    attributes.Gid = access->Gid;
  } else {
    attributes.Mode = S_IFREG | 0444;
  }
  return attributes;
}

std::vector<std::string> TBoard::List(const TNode& dir) const {
  switch (dir.Kind) {
    case TNodeKind::Root: {
      std::vector<std::string> names{"export", "gpiochip" + std::to_string(fConfig.Base),
                                     "unexport"};
      for (const auto& [number, line] : fLines) {
        if (line.Exported) names.push_back("gpio" + std::to_string(number));
      }
      return names;
    }
    case TNodeKind::ChipDir:
      return {"base", "label", "ngpio"};
    case TNodeKind::LineDir: {
      const auto line = fLines.find(dir.Line);
      if (line != fLines.end() && HasEdgeFile(dir.Line, line->second)) {
        return {"active_low", "direction", "edge", "value"};
      }
      return {"active_low", "direction", "value"};
    }
    default:
      return {};
  }
}

unsigned TBoard::Generation(const TNode& node) const {
  if (node.Line < 0) return 0;
  const auto line = fLines.find(node.Line);
  return line == fLines.end() ? 0 : line->second.Generation;
}

bool TBoard::IsCurrent(const TNode& node, unsigned generation) const {
  if (node.Line < 0) return true;
  const auto line = fLines.find(node.Line);
  return line != fLines.end() && line->second.Exported && line->second.Generation == generation;
}

long TBoard::Store(const TNode& node, std::string_view text) {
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
      result = StoreValue(node.Line, fLines.at(node.Line), terminated);
      break;
    case TNodeKind::ActiveLow:
      result = StoreActiveLow(node.Line, fLines.at(node.Line), terminated);
      break;
    case TNodeKind::Edge:
      result = StoreEdge(node.Line, fLines.at(node.Line), terminated);
      break;
    default:
      break;
  }
  return result < 0 ? result : static_cast<long>(text.size());
}

long TBoard::Export(const char* text) {
  long requested = 0;
  if (const int error = ParseKernelLong(text, requested)) return -error;
  // gpio_to_desc() takes the number as unsigned int.
  const long number = static_cast<unsigned>(requested);
  if (!InChip(number)) return -EINVAL;
  const auto known = fLines.find(static_cast<int>(number));
  if (known != fLines.end() && known->second.Exported) return -EBUSY;
  if (const int error = fChip->Request(Offset(static_cast<int>(number)), fConfig.Consumer)) {
    return error;
  }
  TExport& line = fLines[static_cast<int>(number)];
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

long TBoard::Unexport(const char* text) {
  long requested = 0;
  if (const int error = ParseKernelLong(text, requested)) return -error;
  const long number = static_cast<unsigned>(requested);
  if (!InChip(number)) return -EINVAL;
  const auto line = fLines.find(static_cast<int>(number));
  // Only a line exported through sysfs may be released through it.
  if (line == fLines.end() || !line->second.Exported) return -EINVAL;
  line->second.Exported = false;
  // Freeing the line clears its active-low flag; what the pin is then is the chip's to say
  // (TLineBackend::Release): on the Raspberry Pi's driver, an input at its pull.
  line->second.ActiveLow = false;
  // As gpiolib frees the line's interrupt.
  if (line->second.Edge != TEdge::None) fChip->SetEdge(Offset(line->first), TEdge::None);
  line->second.Edge = TEdge::None;
  fChip->Release(Offset(line->first));
  if (fOnUnexport) fOnUnexport(line->first);
  return 0;
}

long TBoard::StoreDirection(int number, const char* text) {
  const int offset = Offset(number);
  if (SysfsStreq(text, "high")) return fChip->SetOutput(offset, 1);
  if (SysfsStreq(text, "out") || SysfsStreq(text, "low")) return fChip->SetOutput(offset, 0);
  if (SysfsStreq(text, "in")) return fChip->SetInput(offset);
  return -EINVAL;
}

long TBoard::StoreValue(int number, const TExport& line, const char* text) {
  long value = 0;
  const int error = ParseKernelLong(text, value);
  const int isOut = fChip->IsOutput(Offset(number));
  if (isOut < 0) return isOut;
  // An input line refuses every write, well-formed or not.
  if (isOut == 0) return -EPERM;
  if (error) return -error;
  return fChip->SetValue(Offset(number), (value != 0) != line.ActiveLow ? 1 : 0);
}

long TBoard::StoreActiveLow(int number, TExport& line, const char* text) {
  long value = 0;
  if (const int error = ParseKernelLong(text, value)) return -error;
  if (line.ActiveLow == (value != 0)) return 0;
  line.ActiveLow = value != 0;
  // One edge of the value is the other edge of the level now: gpiolib asks for the interrupt
  // again.
  if (line.Edge == TEdge::Rising || line.Edge == TEdge::Falling) {
    const int error = fChip->SetEdge(Offset(number), LevelEdge(line.Edge, line.ActiveLow));
    if (error != 0) {
      line.Edge = TEdge::None;
      return error == -ENXIO || error == -ENODEV ? -EIO : error;
    }
  }
  return 0;
}

long TBoard::StoreEdge(int number, TExport& line, const char* text) {
  const auto* const name =
      std::find_if(std::begin(EDGE_NAMES), std::end(EDGE_NAMES),
                   [text](const char* candidate) { return SysfsStreq(text, candidate); });
  if (name == std::end(EDGE_NAMES)) return -EINVAL;
  const auto edge = static_cast<TEdge>(name - std::begin(EDGE_NAMES));
  if (edge == line.Edge) return 0;
  const int offset = Offset(number);
  if (line.Edge != TEdge::None) {
    fChip->SetEdge(offset, TEdge::None);
    line.Edge = TEdge::None;
  }
  if (edge == TEdge::None) return 0;
  // gpiolib will not have an output's interrupt (gpiochip_lock_as_irq), nor one the chip lacks.
  const int isOut = fChip->IsOutput(offset);
  if (isOut < 0) return isOut;
  if (isOut != 0) return -EIO;
  const int error = fChip->SetEdge(offset, LevelEdge(edge, line.ActiveLow));
  if (error != 0) return error == -ENXIO || error == -ENODEV ? -EIO : error;
  line.Edge = edge;
  return 0;
}

std::vector<int> TBoard::TakeEdges() {
  std::vector<int> numbers;
  for (const int offset : fChip->TakeEdges()) {
    const auto line = fLines.find(fConfig.Base + offset);
    if (line == fLines.end() || !line->second.Exported || line->second.Edge == TEdge::None) {
      continue;
    }
    ++line->second.Notifications;
    numbers.push_back(line->first);
  }
  return numbers;
}

unsigned TBoard::Notifications(const TNode& node) const {
  if (node.Kind != TNodeKind::Value) return 1;
  const auto line = fLines.find(node.Line);
  return line == fLines.end() ? 1 : line->second.Notifications;
}

long TBoard::Show(const TNode& node, std::string& text) const {
  const auto line = fLines.find(node.Line);
  if (node.Line >= 0 && line == fLines.end()) return -ENODEV;
  switch (node.Kind) {
    case TNodeKind::Direction: {
      const int isOut = fChip->IsOutput(Offset(node.Line));
      if (isOut < 0) return isOut;
      text = isOut != 0 ? "out\n" : "in\n";
      return 0;
    }
    case TNodeKind::Value: {
      const int level = fChip->GetValue(Offset(node.Line));
      if (level < 0) return level;
      text = Line((level != 0) != line->second.ActiveLow ? 1 : 0);
      return 0;
    }
    case TNodeKind::ActiveLow:
      text = Line(line->second.ActiveLow ? 1 : 0);
      return 0;
    case TNodeKind::Edge:
      text = std::string(EDGE_NAMES[static_cast<int>(line->second.Edge)]) + "\n";
      return 0;
    case TNodeKind::ChipBase:
      text = Line(fConfig.Base);
      return 0;
    case TNodeKind::ChipLabel:
      text = fChip->Label() + "\n";
      return 0;
    case TNodeKind::ChipCount:
      text = Line(fConfig.Count);
      return 0;
    default:
      return -EIO;
  }
}

bool TBoard::SetMode(const TNode& node, mode_t mode) {
  TAccess* access = AccessOf(node);
  if (access == nullptr) return false;
  access->Mode = mode & 07777;
  return true;
}

bool TBoard::SetOwner(const TNode& node, uid_t uid, gid_t gid) {
  TAccess* access = AccessOf(node);
  if (access == nullptr) return false;
  if (uid != static_cast<uid_t>(-1)) access->Uid = uid;
  if (gid != static_cast<gid_t>(-1)) access->Gid = gid;
  return true;
}

bool TBoard::ApplyUdevRule(int number, unsigned generation) {
  const auto line = fLines.find(number);
  if (!fConfig.GpioGroup || line == fLines.end() || !line->second.Exported ||
      line->second.Generation != generation) {
    return false;
  }
  for (auto& [kind, access] : line->second.Files) {
    access = UDEV_LINE_FILE_ACCESS;
    access.Gid = *fConfig.GpioGroup;
  }
  return true;
}
