// The steps the board's tests perform from inside the namespace: the sysfs table's own (write,
// read, hold, as USER ...), and a few that only the board's harness knows:
//
//   state NAME -> RECORD        the state file's record for NAME ("gpio17"), after its name, or
//                               "absent"
//   now -> MICROSECONDS         CLOCK_MONOTONIC
//   pid -> PID                  the process the accesses come from
//   churn -> whole              rewrites gpio17's value many times while another process reads
//                               the state file; else "torn: " and the text of a torn read
//   x11 DISPLAY -> accepted     connects to X display number DISPLAY and says hello; "refused"
//   ignore-term FILE -> ignoring  ignores SIGTERM from here on, then creates FILE, so that a test
//                               knows when to signal
#pragma once

#include <string>

// The group the tests give the udev-like rule (--gpio-group), a number no real group needs.
constexpr unsigned GPIO_TEST_GROUP = 4242;

// The child's side: performs the table's steps on /sys/class/gpio, prints each answer on a line
// of its own, and every step that differs from the table on standard error. Returns the exit
// status for the child: 0 when every step answered as the table expects.
int PerformSteps(const std::string& tablePath, const std::string& statePath);
