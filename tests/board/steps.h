// The steps a test performs on the simulated board, from inside the namespace: each is one or a
// few real system calls on /sys/class/gpio, and its outcome is printed as one line of text that
// the test compares with the expected one.
#pragma once

#include <string>
#include <vector>

enum class TAct {
  Put,         // open(O_WRONLY|O_LARGEFILE), write Bytes, close, as the program does: "2",
               // "-1 EBUSY", or "open -1 EACCES"; a failing close is added as " close -1 E..."
  Get,         // open read-only, read up to a page: the bytes read, escaped ("0\n"). A second
               // read that does not return 0 bytes is added as " then N"
  Open,        // open(O_WRONLY|O_LARGEFILE) and keep the descriptor: "0" or "-1 E..."
  Write,       // write Bytes to the kept descriptor: the count or "-1 E..."
  Close,       // close the kept descriptor: "0" or "-1 E..."
  Exists,      // stat: "yes" or "no"
  Mode,        // stat: permission bits and owner, "0644 0:0"
  State,       // the state file's record for the line named by Path, after its name, or "absent"
  Sleep,       // pause for Bytes milliseconds: ""
  Now,         // CLOCK_MONOTONIC in microseconds
  Pid,         // the process id the accesses come from
  Churn,       // rewrite gpio17's value many times while another process reads the state file:
               // "whole", or "torn: " and the text of a read that was not a whole state
  X11,         // connect to X display number Bytes and say hello: "accepted" or "refused"
  IgnoreTerm,  // from here on, ignore SIGTERM, then create the file Bytes if one is named, so
               // that a test knows when to signal: ""
};

enum class TUser {
  Root,
  Nobody,    // uid and gid 65534, no other groups
  GpioUser,  // uid and gid 65534, and member of GPIO_TEST_GROUP
};

// The group the tests give the udev-like rule (--gpio-group), a number no real group needs.
constexpr unsigned GPIO_TEST_GROUP = 4242;

struct TStep {
  TAct Act;
  std::string Path;   // below /sys/class/gpio
  std::string Bytes;  // written, or the act's argument
  std::string Want;   // the expected outcome; "*" takes any
  TUser User = TUser::Root;
};

// One line per step, in a form that survives any bytes.
std::string SerializeSteps(const std::vector<TStep>& steps);
std::vector<TStep> ParseSteps(const std::string& text);

// A step as a test failure names it: act, path, bytes, user.
std::string DescribeStep(const TStep& step);

// Printable form of bytes: \n, \t, \\ and \xHH escapes.
std::string EscapeBytes(const std::string& bytes);

// The child's side: performs the steps in order and prints each outcome on a line of its own.
// Returns the exit status for the child.
int PerformSteps(const std::vector<TStep>& steps, const std::string& statePath);
