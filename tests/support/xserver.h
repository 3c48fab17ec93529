// A private X server for in-process window tests: each test binary starts its own Xvfb, so the
// tests never touch the user's display and need nothing from the environment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

class TXServerEnvironment : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  int fPid = -1;
};

// Runs the toolkit's main loop until `done` holds or `timeout` passes; returns whether it held.
// The bound is generous because the board architectures' tests run under emulation, beside other
// suites on a busy machine, many times slower than natively; a wait that holds returns at once.
[[nodiscard]] bool PumpUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the main loop for `duration`, handling whatever arrives.
void PumpFor(std::chrono::milliseconds duration);
