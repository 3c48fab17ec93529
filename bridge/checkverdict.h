// Judging the check's facts: whether a write of "17" to export drives the header's GPIO 17, and
// if not, the one thing to do first; and the report a person reads. No system calls: the facts
// are all it knows.
#pragma once

#include <string>
#include <vector>

#include "checkfacts.h"

enum class TVerdictKind {
  Ready,
  NoHeaderChip,     // no chip with a header chip's label, or none the choice names
  NoLine,           // the header's chip has no line at 17's offset
  NoSysfs,          // there is no /sys/class/gpio
  KernelNumbering,  // the kernel's files number the header's chip from another base
  BridgeOtherChip,  // the bridge serves another chip than the header's
  BridgeNumbering,  // the bridge numbers the header's chip from another base
  Exported,         // gpio17 is there already
  Held,             // another program holds the line through the character device
  RootOnly,         // no group may write export
  JoinGroup,
  LogInAgain,  // in the group database, but not in this login's groups
  NoDesktop,
};

struct TVerdict {
  TVerdictKind Kind = TVerdictKind::Ready;
  std::string Finding;  // what is so, in a sentence
  std::string ToDo;     // the one thing to do; empty when ready
  std::string Command;  // the command that does it, if there is one
  std::vector<std::string> Notes;
};

TVerdict Judge(const TCheckFacts& facts);

// The verdict, what to do, and the facts it rests on, a few lines each.
std::string Report(const TCheckFacts& facts, const TVerdict& verdict);
