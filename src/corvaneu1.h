// The main window: a log of every GPIO write's and close's result, and a check box that drives
// GPIO 17. Its three handlers claim and configure the line, set its level, and release it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "components/checkbox.h"
#include "components/form.h"
#include "components/memo.h"
#include "system/systemcalls.h"

// The texts written to the sysfs files. The byte count is fixed at each place of use, and no
// line break is ever written.
constexpr char PIN_17[] = "17";
constexpr char OUT_DIRECTION[] = "out";
constexpr char PIN_ON[] = "1";
constexpr char PIN_OFF[] = "0";

constexpr char GPIO_EXPORT_PATH[] = "/sys/class/gpio/export";
constexpr char GPIO17_DIRECTION_PATH[] = "/sys/class/gpio/gpio17/direction";
constexpr char GPIO17_VALUE_PATH[] = "/sys/class/gpio/gpio17/value";
constexpr char GPIO_UNEXPORT_PATH[] = "/sys/class/gpio/unexport";

// The result of the most recent write or close, as the log shows it.
extern std::int32_t gReturnCode;

class TCorvanef1 : public TForm {
 public:
  explicit TCorvanef1(TSystemCalls& systemCalls = PosixSystemCalls()) : fSystemCalls(systemCalls) {}

  const char* ClassName() const override { return "TCorvanef1"; }

  // Published: named by the window definition.
  TCheckBox* CheckBox1 = nullptr;
  TMemo* LogMemo = nullptr;
  // Claims the line and makes it an output.
  void FormActivate(TObject* Sender);
  // Drives the line high while the box is ticked, low while it is cleared.
  void CheckBox1Change(TObject* Sender);
  // Releases the line; the close goes on as it would without this handler.
  void FormClose(TObject* Sender, TCloseAction& CloseAction);

 protected:
  TPublished Published() override;

 private:
  enum class TAfterWrite { Close, PauseThenClose };
  void WriteAttribute(const char* path, const char* data, std::size_t count, TAfterWrite after);
  void CloseAndLog(int fileDesc);
  void Pause();
  void LogReturnCode();

  TSystemCalls& fSystemCalls;
};

extern TCorvanef1* Corvanef1;
