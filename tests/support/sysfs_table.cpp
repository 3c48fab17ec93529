// Reading a table: a small tokenizer for words and C-escaped strings, and the check of each step's
// shape, so that a mistyped table fails before any file is written.
#include "support/sysfs_table.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeQuoted(const std::string& line, std::size_t& at) {
  std::string bytes;
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      ++at;
      return bytes;
    }
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (++at == line.size()) break;
    switch (line[at]) {
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case '0':
        bytes += '\0';
        break;
      case '\\':
        bytes += '\\';
        break;
      case '"':
        bytes += '"';
        break;
      case 'x': {
        const int high = at + 1 < line.size() ? HexDigit(line[at + 1]) : -1;
        const int low = at + 2 < line.size() ? HexDigit(line[at + 2]) : -1;
        if (high < 0 || low < 0) throw std::runtime_error("\\x needs two hexadecimal digits");
        bytes += static_cast<char>(high * 16 + low);
        at += 2;
        break;
      }
      default:
        throw std::runtime_error(std::string("unknown escape \\") + line[at]);
    }
  }
  throw std::runtime_error("string without its closing quote");
}

// "*N" right after a quoted string.
int ParseRepeat(const std::string& line, std::size_t& at) {
  if (at >= line.size() || line[at] != '*') return 1;
  const std::size_t start = ++at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  const int repeat = at > start && at - start < 6 ? std::stoi(line.substr(start, at - start)) : 0;
  if (repeat < 1) throw std::runtime_error("a repeat reads \"...\"*N, N from 1 to 99999");
  return repeat;
}

std::vector<TToken> Tokenize(const std::string& line) {
  std::vector<TToken> tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      TToken token;
      token.Quoted = true;
      token.Piece = DecodeQuoted(line, at);
      token.Repeat = ParseRepeat(line, at);
      for (int i = 0; i < token.Repeat; ++i) token.Value += token.Piece;
      tokens.push_back(std::move(token));
    } else {
      std::size_t end = at;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
             line[end] != '"' && line[end] != '#') {
        ++end;
      }
      tokens.push_back({line.substr(at, end - at), false, 1, line.substr(at, end - at)});
      at = end;
    }
  }
  return tokens;
}

bool IsWord(const TToken& token, const char* word) {
  return !token.Quoted && token.Value == word;
}

unsigned ParseId(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("a user reads UID:GID or UID:GID:GROUP,GROUP...");
  }
  return static_cast<unsigned>(std::stoul(text));
}

TTableUser ParseUser(const std::string& text) {
  TTableUser user;
  user.Text = text;
  std::vector<std::string> parts;
  std::istringstream fields(text);
  for (std::string part; std::getline(fields, part, ':');) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 3) ParseId("");
  user.Uid = ParseId(parts[0]);
  user.Gid = ParseId(parts[1]);
  if (parts.size() == 3) {
    std::istringstream groups(parts[2]);
    for (std::string group; std::getline(groups, group, ',');)
      user.Groups.push_back(ParseId(group));
  }
  return user;
}

TTableStep ParseStep(std::vector<TToken> tokens, const TVerbShapes& verbs) {
  TTableStep step;
  std::size_t at = 0;
  if (IsWord(tokens[0], "on")) {
    if (tokens.size() < 3 || (tokens[1].Value != "32-bit" && tokens[1].Value != "64-bit")) {
      throw std::runtime_error("\"on\" needs 32-bit or 64-bit and a step");
    }
    step.LongBits = tokens[1].Value == "32-bit" ? 32 : 64;
    at = 2;
  }
  if (IsWord(tokens[at], "as")) {
    if (tokens.size() < at + 3) throw std::runtime_error("\"as\" needs a user and a step");
    step.User = ParseUser(tokens[at + 1].Value);
    at += 2;
  }
  step.Verb = tokens[at++].Value;
  const auto shape = verbs.find(step.Verb);
  if (shape == verbs.end()) throw std::runtime_error("unknown step \"" + step.Verb + "\"");
  if (step.User && shape->second.KeepsDescriptors) {
    throw std::runtime_error("\"" + step.Verb + "\" cannot run as another user");
  }

  auto* part = &step.Args;
  std::vector<TToken> state;
  for (; at < tokens.size(); ++at) {
    if (IsWord(tokens[at], "->") && part == &step.Args) {
      part = &step.Expected;
    } else if (IsWord(tokens[at], "|") && part != &state) {
      part = &state;
    } else {
      part->push_back(tokens[at]);
    }
  }
  const int wanted = shape->second.Arguments;
  const int given = static_cast<int>(step.Args.size());
  if ((wanted < 0 && given < -wanted) || (wanted >= 0 && given != wanted)) {
    const std::string count = wanted == -1   ? "one or more"
                              : wanted == -2 ? "two or more"
                                             : std::to_string(wanted);
    throw std::runtime_error("\"" + step.Verb + "\" takes " + count + " argument(s), not " +
                             std::to_string(given));
  }
  const bool answers = shape->second.Answers;
  if (answers && step.Expected.empty()) throw std::runtime_error("the step has no answer after ->");
  if (!answers && !step.Expected.empty()) throw std::runtime_error("the step takes no answer");

  if (!state.empty()) {
    const std::string& head = state[0].Value;
    if (state.size() != 4 || head.size() < 2 || head.back() != ':') {
      throw std::runtime_error("a state reads \"| LINE: held|free in|out 0|1\"");
    }
    step.CheckedLine = std::stoi(head.substr(0, head.size() - 1));
    step.ExpectedState = state[1].Value + " " + state[2].Value + " " + state[3].Value;
  }
  return step;
}

}  // namespace

std::vector<TTableStep> ParseTable(const std::string& text, const std::string& origin,
                                   const TVerbShapes& verbs) {
  std::vector<TTableStep> steps;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    try {
      std::vector<TToken> tokens = Tokenize(line);
      if (tokens.empty()) continue;
      steps.push_back(ParseStep(std::move(tokens), verbs));
      steps.back().Origin = origin;
      steps.back().LineNumber = number;
    } catch (const std::exception& error) {
      throw std::runtime_error(origin + ":" + std::to_string(number) + ": " + error.what());
    }
  }
  return steps;
}

std::vector<TTableStep> ReadTable(const std::string& path, const TVerbShapes& verbs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return ParseTable(text.str(), path, verbs);
}

std::string JoinTokens(const std::vector<TToken>& tokens) {
  std::string text;
  for (const TToken& token : tokens) {
    if (!text.empty()) text += ' ';
    if (!token.Quoted) {
      text += token.Value;
    } else if (token.Repeat == 1) {
      text += QuoteBytes(token.Value);
    } else {
      text += QuoteBytes(token.Piece) + "*" + std::to_string(token.Repeat);
    }
  }
  return text;
}

std::string StepText(const TTableStep& step) {
  std::string text = step.LongBits != 0 ? "on " + std::to_string(step.LongBits) + "-bit " : "";
  text += step.User ? "as " + step.User->Text + " " : "";
  text += step.Verb;
  if (!step.Args.empty()) text += " " + JoinTokens(step.Args);
  return text;
}

bool AnswerMatches(const TTableStep& step, const std::string& answer) {
  if (step.Expected.size() == 1 && IsWord(step.Expected[0], "*")) return true;
  return JoinTokens(step.Expected) == answer;
}
