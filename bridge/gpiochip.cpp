// The GPIO character device's ioctls, as linux/gpio.h declares them.
#include "gpiochip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

const char* const HEADER_CHIP_LABELS[3] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

std::string HeaderChipLabelList() {
  std::string list;
  const std::size_t count = std::size(HEADER_CHIP_LABELS);
  for (std::size_t i = 0; i < count; ++i) {
    list += i == 0 ? "" : (i + 1 == count ? " or " : ", ");
    list += HEADER_CHIP_LABELS[i];
  }
  return list;
}

namespace {

std::string Text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

bool IsHeaderChip(const TChipDescription& chip) {
  return std::find(std::begin(HEADER_CHIP_LABELS), std::end(HEADER_CHIP_LABELS), chip.Label) !=
         std::end(HEADER_CHIP_LABELS);
}

std::string ChipList(const std::vector<TChipDescription>& chips) {
  if (chips.empty()) return "there is no GPIO chip (no /dev/gpiochipN)";
  std::string list = "the chips here are:";
  for (const TChipDescription& chip : chips) {
    list += "\n  " + chip.Path + "  " + chip.Name + "  label " + chip.Label + ", " +
            std::to_string(chip.Lines) + " lines";
  }
  return list;
}

__u64 EdgeFlags(TEdge edge) {
  switch (edge) {
    case TEdge::Rising:
      return GPIO_V2_LINE_FLAG_EDGE_RISING;
    case TEdge::Falling:
      return GPIO_V2_LINE_FLAG_EDGE_FALLING;
    case TEdge::Both:
      return GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    case TEdge::None:
      break;
  }
  return 0;
}

// The chip's own flags for one line of one request: a single-line configuration.
gpio_v2_line_config LineConfig(bool isOut, int level, TEdge edge) {
  gpio_v2_line_config config{};
  config.flags = isOut ? static_cast<__u64>(GPIO_V2_LINE_FLAG_OUTPUT)
                       : GPIO_V2_LINE_FLAG_INPUT | EdgeFlags(edge);
  if (isOut) {
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = level != 0 ? 1 : 0;
    config.attrs[0].mask = 1;
  }
  return config;
}

}  // namespace

std::vector<std::string> ChipEntries(const std::string& dir) {
  std::vector<std::string> paths;
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return paths;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.rfind("gpiochip", 0) == 0) paths.push_back(dir + "/" + name);
  }
  closedir(folder);
  return paths;
}

std::vector<TChipDescription> ListChips(const std::string& devDir) {
  std::vector<TChipDescription> chips;
  for (const std::string& path : ChipEntries(devDir)) {
    const int fileDesc = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fileDesc < 0) continue;
    gpiochip_info info{};
    if (ioctl(fileDesc, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
      chips.push_back({path, Text(info.name, sizeof info.name), Text(info.label, sizeof info.label),
                       static_cast<int>(info.lines)});
    }
    close(fileDesc);
  }
  // gpiochip2 before gpiochip10.
  std::sort(chips.begin(), chips.end(), [](const TChipDescription& a, const TChipDescription& b) {
    return a.Name.size() != b.Name.size() ? a.Name.size() < b.Name.size() : a.Name < b.Name;
  });
  return chips;
}

TChipDescription ChooseChip(const std::vector<TChipDescription>& chips, const std::string& choice) {
  if (!choice.empty()) {
    for (const TChipDescription& chip : chips) {
      if (choice == chip.Path || choice == chip.Name || choice == chip.Label) return chip;
    }
    throw TChipError("there is no GPIO chip '" + choice + "' (give a path, name or label); " +
                     ChipList(chips));
  }
  for (const TChipDescription& chip : chips) {
    if (IsHeaderChip(chip)) return chip;
  }
  throw TChipError("no chip of a Raspberry Pi's header here (" + HeaderChipLabelList() +
                   "): choose one with --chip PATH|NAME|LABEL, and give the number of its first "
                   "line with --base N; " +
                   ChipList(chips));
}

TGpioChip::TGpioChip(const std::string& path) {
  fChip = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fChip < 0) {
    throw TChipError("cannot open " + path + ": " + std::strerror(errno) +
                     (errno == EACCES ? " (run as root, or as a member of the chip's group)" : ""));
  }
  gpiochip_info info{};
  if (ioctl(fChip, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
    const std::string error = std::strerror(errno);
    close(fChip);
    throw TChipError(path + " is not a GPIO chip: " + error);
  }
  fLabel = Text(info.label, sizeof info.label);
  fCount = static_cast<int>(info.lines);
  fEvents = epoll_create1(EPOLL_CLOEXEC);
  if (fEvents < 0) {
    const std::string error = std::strerror(errno);
    close(fChip);
    throw TChipError("cannot watch " + path + "'s lines: " + error);
  }
}

std::string TGpioChip::SysfsDevice() const {
  // Found afresh each time: the descriptor names the chip for as long as it is open, and sysfs
  // answers without waiting on anything a request of the bridge's holds.
  struct stat chip {};
  if (fstat(fChip, &chip) != 0 || !S_ISCHR(chip.st_mode)) return {};
  const std::string link = "/sys/dev/char/" + std::to_string(major(chip.st_rdev)) + ":" +
                           std::to_string(minor(chip.st_rdev));
  char* resolved = realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string device = resolved;
  free(resolved);
  return device;
}

TGpioChip::~TGpioChip() {
  for (const auto& [offset, request] : fRequests) close(request.FileDesc);
  close(fEvents);
  close(fChip);
}

TGpioChip::TRequest* TGpioChip::Find(int offset) {
  const auto request = fRequests.find(offset);
  return request == fRequests.end() ? nullptr : &request->second;
}

int TGpioChip::Request(int offset, const std::string& consumer) {
  if (Find(offset) != nullptr) return -EBUSY;
  // No direction flag: the line is requested as it is, as the kernel's sysfs export does.
  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<__u32>(offset);
  request.num_lines = 1;
  std::strncpy(request.consumer, consumer.c_str(), sizeof request.consumer - 1);
  if (ioctl(fChip, GPIO_V2_GET_LINE_IOCTL, &request) != 0) return -errno;
  // The request has read the direction from the hardware.
  gpio_v2_line_info info{};
  info.offset = static_cast<__u32>(offset);
  const bool isOut = ioctl(fChip, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 &&
                     (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
  // Its events are read whenever epoll has them, and no read may wait for one.
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.u32 = static_cast<std::uint32_t>(offset);
  if (fcntl(request.fd, F_SETFL, O_NONBLOCK) != 0 ||
      epoll_ctl(fEvents, EPOLL_CTL_ADD, request.fd, &watched) != 0) {
    const int error = errno;
    close(request.fd);
    return -error;
  }
  fRequests[offset] = {request.fd, isOut};
  return 0;
}

void TGpioChip::Release(int offset) {
  const auto request = fRequests.find(offset);
  if (request == fRequests.end()) return;
  close(request->second.FileDesc);
  fRequests.erase(request);
}

int TGpioChip::Configure(int offset, bool isOut, int level) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  gpio_v2_line_config config = LineConfig(isOut, level, request->Edge);
  if (ioctl(request->FileDesc, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) return -errno;
  request->IsOut = isOut;
  return 0;
}

int TGpioChip::SetEdge(int offset, TEdge edge) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  // An output keeps the edges asked for until it is an input again.
  if (!request->IsOut) {
    gpio_v2_line_config config = LineConfig(false, 0, edge);
    if (ioctl(request->FileDesc, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) return -errno;
  }
  request->Edge = edge;
  return 0;
}

int TGpioChip::HasInterrupt(int offset) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  if (request->IsOut || request->Edge != TEdge::None) return 1;
  // Asked for edges, the character device looks for the line's interrupt (ENXIO without one);
  // the line stays an input throughout.
  gpio_v2_line_config config = LineConfig(false, 0, TEdge::Rising);
  if (ioctl(request->FileDesc, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) {
    return errno == ENXIO || errno == ENODEV ? 0 : -errno;
  }
  config = LineConfig(false, 0, TEdge::None);
  if (ioctl(request->FileDesc, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) return -errno;
  return 1;
}

std::vector<int> TGpioChip::TakeEdges() {
  std::vector<int> edges;
  epoll_event ready[16];
  const int count = epoll_wait(fEvents, ready, 16, 0);
  for (int i = 0; i < count; ++i) {
    const int offset = static_cast<int>(ready[i].data.u32);
    const TRequest* request = Find(offset);
    if (request == nullptr) continue;
    gpio_v2_line_event events[16];
    ssize_t got = 0;
    while ((got = read(request->FileDesc, events, sizeof events)) > 0) {
      edges.insert(edges.end(), static_cast<std::size_t>(got) / sizeof events[0], offset);
    }
    // A request of a chip that has gone stays ready with an error until the chip is taken away:
    // it is not watched any more, so that the edges' thread does not spin meanwhile.
    if (got < 0 && errno != EAGAIN) epoll_ctl(fEvents, EPOLL_CTL_DEL, request->FileDesc, nullptr);
  }
  return edges;
}

int TGpioChip::SetInput(int offset) {
  return Configure(offset, false, 0);
}

int TGpioChip::SetOutput(int offset, int level) {
  return Configure(offset, true, level);
}

int TGpioChip::SetValue(int offset, int level) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  gpio_v2_line_values values{};
  values.bits = level != 0 ? 1 : 0;
  values.mask = 1;
  return ioctl(request->FileDesc, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0 ? 0 : -errno;
}

int TGpioChip::GetValue(int offset) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  gpio_v2_line_values values{};
  values.mask = 1;
  if (ioctl(request->FileDesc, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return -errno;
  return (values.bits & 1) != 0 ? 1 : 0;
}

int TGpioChip::IsOutput(int offset) {
  TRequest* request = Find(offset);
  if (request == nullptr) return -EINVAL;
  return request->IsOut ? 1 : 0;
}
