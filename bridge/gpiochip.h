// A real chip through the kernel's GPIO character device (uAPI v2): one line request per
// exported line, held until the line is unexported or the bridge ends, whose edge events are
// watched through one epoll descriptor. Also which chip to use:
// the board's header chip found by its label, or the one the user names.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lines.h"

// One chip as /dev shows it.
struct TChipDescription {
  std::string Path;  // /dev/gpiochipN
  std::string Name;  // gpiochipN
  std::string Label;
  int Lines = 0;
};

class TChipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The labels of the Raspberry Pi boards' header chips.
extern const char* const HEADER_CHIP_LABELS[3];
// The same as messages name them: "pinctrl-bcm2835, pinctrl-bcm2711 or pinctrl-rp1".
std::string HeaderChipLabelList();

// The paths of the entries of dir named gpiochip...: the chips' devices in /dev, their folders in
// the kernel's sysfs GPIO class. None where dir cannot be read.
std::vector<std::string> ChipEntries(const std::string& dir);

// Every chip under devDir (normally /dev), by name; those that cannot be opened are left out.
std::vector<TChipDescription> ListChips(const std::string& devDir = "/dev");

// The chip choice names by path, name or label; with an empty choice, the one chip whose label
// is a header chip's. Throws TChipError listing the chips there are when none fits.
TChipDescription ChooseChip(const std::vector<TChipDescription>& chips, const std::string& choice);

class TGpioChip final : public TLineBackend {
 public:
  // Opens the chip's character device; throws TChipError.
  explicit TGpioChip(const std::string& path);
  ~TGpioChip() override;
  TGpioChip(const TGpioChip&) = delete;
  TGpioChip& operator=(const TGpioChip&) = delete;

  std::string Label() const override { return fLabel; }
  int Count() const override { return fCount; }
  int Request(int offset, const std::string& consumer) override;
  void Release(int offset) override;
  int SetInput(int offset) override;
  int SetOutput(int offset, int level) override;
  int SetValue(int offset, int level) override;
  int GetValue(int offset) override;
  int IsOutput(int offset) override;
  int SetEdge(int offset, TEdge edge) override;
  int HasInterrupt(int offset) override;
  int EdgeFileDesc() const override { return fEvents; }
  std::vector<int> TakeEdges() override;
  std::map<int, TLineState> States() const override { return {}; }
  std::string SysfsDevice() const override;

 private:
  struct TRequest {
    int FileDesc = -1;
    bool IsOut = false;
    // Watched while the line is an input: the character device takes edges on inputs only.
    TEdge Edge = TEdge::None;
  };
  TRequest* Find(int offset);
  int Configure(int offset, bool isOut, int level);

  int fChip = -1;
  int fEvents = -1;  // epoll, over every request's descriptor
  std::string fLabel;
  int fCount = 0;
  std::map<int, TRequest> fRequests;
};
