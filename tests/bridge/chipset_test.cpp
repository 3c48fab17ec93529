// A chip's base in the kernel's numbering, read from a sysfs tree laid out as the kernel lays it
// out: the chip's sysfs GPIO folder below its parent device, or below the chip's own device.
#include "chipset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// A gpiochipBASE folder with the kernel's three files.
void MakeSysfsChip(const fs::path& dir, int base, const std::string& label, int lines) {
  const fs::path chip = dir / ("gpiochip" + std::to_string(base));
  fs::create_directories(chip);
  std::ofstream(chip / "base") << base << "\n";
  std::ofstream(chip / "label") << label << "\n";
  std::ofstream(chip / "ngpio") << lines << "\n";
}

// bus/gpio/devices/NAME, a link to the chip's device below parent, as the gpio bus shows it.
fs::path MakeDevice(const fs::path& sys, const std::string& parent, const std::string& name) {
  const fs::path device = sys / "devices" / parent / name;
  fs::create_directories(device);
  fs::create_directories(sys / "bus/gpio/devices");
  fs::create_directory_symlink(device, sys / "bus/gpio/devices" / name);
  return device;
}

TEST(KernelBase, ReadFromTheChipsSysfsFolderWhereTheKernelPutsIt) {
  TTemporaryFolder dir;
  const fs::path sys = dir.Path();
  // A chip with a parent device: its folder is beside it, under the parent's gpio/ (6.1, 6.12).
  const fs::path header = MakeDevice(sys, "platform/soc/3f200000.gpio", "gpiochip0");
  MakeSysfsChip(header.parent_path() / "gpio", 512, "pinctrl-bcm2835", 54);
  // One without: the folder is below the chip's own device.
  const fs::path module = MakeDevice(sys, "", "gpiochip1");
  MakeSysfsChip(module / "gpio", 0, "corvane-gpio", 32);
  // Two chips of one parent, told apart by label and lines.
  const fs::path first = MakeDevice(sys, "platform/expander", "gpiochip2");
  MakeDevice(sys, "platform/expander", "gpiochip3");
  MakeSysfsChip(first.parent_path() / "gpio", 566, "bank-a", 8);
  MakeSysfsChip(first.parent_path() / "gpio", 574, "bank-b", 4);
  // Two that cannot be told apart, and one the kernel made no folder for.
  const fs::path twin = MakeDevice(sys, "platform/twins", "gpiochip4");
  MakeSysfsChip(twin.parent_path() / "gpio", 600, "twin", 8);
  MakeSysfsChip(twin.parent_path() / "gpio", 608, "twin", 8);
  MakeDevice(sys, "platform/bare", "gpiochip5");

  const std::pair<TChipDescription, std::optional<int>> cases[] = {
      {{"/dev/gpiochip0", "gpiochip0", "pinctrl-bcm2835", 54}, 512},
      {{"/dev/gpiochip1", "gpiochip1", "corvane-gpio", 32}, 0},
      {{"/dev/gpiochip2", "gpiochip2", "bank-a", 8}, 566},
      {{"/dev/gpiochip3", "gpiochip3", "bank-b", 4}, 574},
      {{"/dev/gpiochip4", "gpiochip4", "twin", 8}, std::nullopt},
      {{"/dev/gpiochip5", "gpiochip5", "bare", 8}, std::nullopt},
      {{"/dev/gpiochip6", "gpiochip6", "absent", 8}, std::nullopt},
      // A folder of another label is not the chip's.
      {{"/dev/gpiochip0", "gpiochip0", "pinctrl-bcm2711", 54}, std::nullopt},
  };
  for (const auto& [chip, base] : cases) {
    EXPECT_EQ(KernelBase(chip, sys.string()), base) << chip.Name << " " << chip.Label;
  }
}

}  // namespace
