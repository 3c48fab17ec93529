// The GPIO work of the main window: each write is open, one write, close, and every result that
// a write or a close returns is logged raw. Nothing is tested or retried, by design: the log is
// the tool's only report, and a person reads "-1" there.
#include "corvaneu1.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

std::int32_t gReturnCode = 0;
TCorvanef1* Corvanef1 = nullptr;

namespace {

// Long enough for the kernel to create the line's files after the export.
constexpr timespec EXPORT_SETTLE_TIME = {1, 0};

}  // namespace

TPublished TCorvanef1::Published() {
  return {
      .Fields = {PublishedField("CheckBox1", CheckBox1), PublishedField("LogMemo", LogMemo)},
      .Methods = {PublishedMethod("CheckBox1Change", this, &TCorvanef1::CheckBox1Change),
                  PublishedMethod("FormActivate", this, &TCorvanef1::FormActivate),
                  PublishedMethod("FormClose", this, &TCorvanef1::FormClose)},
  };
}

void TCorvanef1::FormActivate(TObject* /*Sender*/) {
  WriteAttribute(GPIO_EXPORT_PATH, PIN_17, 2, TAfterWrite::PauseThenClose);
  WriteAttribute(GPIO17_DIRECTION_PATH, OUT_DIRECTION, 3, TAfterWrite::Close);
}

void TCorvanef1::CheckBox1Change(TObject* /*Sender*/) {
  if (CheckBox1->Checked()) {
    WriteAttribute(GPIO17_VALUE_PATH, PIN_ON, 1, TAfterWrite::Close);
  } else {
    WriteAttribute(GPIO17_VALUE_PATH, PIN_OFF, 1, TAfterWrite::Close);
  }
}

void TCorvanef1::FormClose(TObject* /*Sender*/, TCloseAction& /*CloseAction*/) {
  WriteAttribute(GPIO_UNEXPORT_PATH, PIN_17, 2, TAfterWrite::Close);
}

void TCorvanef1::WriteAttribute(const char* path, const char* data, std::size_t count,
                                TAfterWrite after) {
  // -1 until the open returns, so that an exception before it closes nothing of anyone else's.
  int fileDesc = -1;
  try {
    // O_LARGEFILE is not implied on 32-bit ARM, where the boards run.
    fileDesc = fSystemCalls.Open(path, O_WRONLY | O_LARGEFILE, 0666);
    gReturnCode = static_cast<std::int32_t>(fSystemCalls.Write(fileDesc, data, count));
    LogReturnCode();
    if (after == TAfterWrite::PauseThenClose) Pause();
  } catch (...) {
    CloseAndLog(fileDesc);
    throw;
  }
  CloseAndLog(fileDesc);
}

void TCorvanef1::CloseAndLog(int fileDesc) {
  gReturnCode = fSystemCalls.Close(fileDesc);
  LogReturnCode();
}

void TCorvanef1::Pause() {
  timespec request = EXPORT_SETTLE_TIME;
  timespec remaining{};
  // A signal cuts the sleep short; the rest of the second is slept all the same.
  while (fSystemCalls.NanoSleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

void TCorvanef1::LogReturnCode() {
  LogMemo->Lines.Add(std::to_string(gReturnCode));
}
