// The GPIO sysfs table: steps written as text, each with the answer it expects, read from a file so
// that one table can be run against the kernel and against the simulated board alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A bare word, or a string in double quotes whose C escapes are decoded into Value.
struct TToken {
  std::string Value;
  bool Quoted = false;
};

// One line of the table: [as UID:GID] VERB ARGS... [-> ANSWER...] [| LINE: STATE...]
struct TStep {
  int LineNumber = 0;
  std::optional<std::string> User;
  std::string Verb;
  std::vector<TToken> Args;
  std::vector<TToken> Expected;
  // The line whose state is checked after the step, and that state ("held out 1"); -1 when none.
  int CheckedLine = -1;
  std::string ExpectedState;
};

// Reads and checks a whole table; throws std::runtime_error naming the file and line at fault.
std::vector<TStep> ReadTable(const std::string& path);

// The canonical written form of a byte string: quoted, with \n, \t, \\, \" and \xHH escapes.
std::string QuoteBytes(const std::string& bytes);

// Tokens in their canonical written form, separated by single spaces.
std::string JoinTokens(const std::vector<TToken>& tokens);

// The step as it would be written, up to its answer.
std::string StepText(const TStep& step);
