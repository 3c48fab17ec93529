// The GPIO sysfs step tables: steps written as text, each with the answer it expects, so that one
// table runs on the real kernel, on the simulated board's mount and on its core in the test
// process alike. The notation is described at the top of tests/kernel/tables/sysfs.table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"

// A bare word, or a string in double quotes whose C escapes are decoded into Value. A quoted
// string may be followed by *N, which repeats it N times in Value.
struct TToken {
  std::string Value;
  bool Quoted = false;
  int Repeat = 1;  // as written; Value holds the repeated bytes
  std::string Piece;
};

// The credentials a step runs with: "as UID:GID" or "as UID:GID:GROUP,GROUP...".
struct TTableUser {
  unsigned Uid = 0;
  unsigned Gid = 0;
  std::vector<unsigned> Groups;
  std::string Text;
};

// One line of a table: [on 32-bit|64-bit] [as USER] VERB ARGS... [-> ANSWER...] [| LINE: STATE...]
struct TTableStep {
  std::string Origin;  // the table's name, for messages
  int LineNumber = 0;
  // The width of the C long the step is for (the kernel reads numbers into one); 0 for any.
  int LongBits = 0;
  std::optional<TTableUser> User;
  std::string Verb;
  std::vector<TToken> Args;
  std::vector<TToken> Expected;  // a lone "*" takes any answer
  // The line whose state is checked after the step, and that state ("held out 1"); -1 when none.
  int CheckedLine = -1;
  std::string ExpectedState;
};

// What a verb looks like in a table: its number of arguments (-1: one or more, -2: two or more),
// whether it answers, and whether it needs the descriptors of the process that runs the table,
// so that it cannot run as another user.
struct TVerbShape {
  int Arguments = 0;
  bool Answers = true;
  bool KeepsDescriptors = false;
};
using TVerbShapes = std::map<std::string, TVerbShape>;

// Reads and checks a whole table; throws std::runtime_error naming the table and line at fault.
std::vector<TTableStep> ParseTable(const std::string& text, const std::string& origin,
                                   const TVerbShapes& verbs);
std::vector<TTableStep> ReadTable(const std::string& path, const TVerbShapes& verbs);

// Tokens in their canonical written form, separated by single spaces.
std::string JoinTokens(const std::vector<TToken>& tokens);

// The step as it would be written, up to its answer.
std::string StepText(const TTableStep& step);

// Whether answer is what the step expects.
bool AnswerMatches(const TTableStep& step, const std::string& answer);
