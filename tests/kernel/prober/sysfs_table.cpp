// Reading the table: a small tokenizer for words and C-escaped strings, and the check of each
// step's shape, so that a mistyped table fails before any file is written.
#include "sysfs_table.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace {

// The number of arguments each verb takes; -1 for "one or more".
const std::map<std::string, int> kArgumentCounts = {
    {"scenario", -1}, {"watch", 1}, {"sleep", 1}, {"write", 2},      {"read", 1},
    {"exists", -1},   {"mode", 1},  {"hold", 2},  {"write-held", 2}, {"release", 1},
};

// Verbs whose descriptors live on in the prober, so they cannot run in a process of another user.
bool KeepsDescriptors(const std::string& verb) {
  return verb == "hold" || verb == "write-held" || verb == "release";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeQuoted(const std::string& line, std::size_t& at) {
  std::string bytes;
  for (++at; at < line.size(); ++at) {
    char c = line[at];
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
        int high = at + 1 < line.size() ? HexDigit(line[at + 1]) : -1;
        int low = at + 2 < line.size() ? HexDigit(line[at + 2]) : -1;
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

std::vector<TToken> Tokenize(const std::string& line) {
  std::vector<TToken> tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    char c = line[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      tokens.push_back({DecodeQuoted(line, at), true});
    } else {
      std::size_t end = at;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
             line[end] != '"' && line[end] != '#')
        ++end;
      tokens.push_back({line.substr(at, end - at), false});
      at = end;
    }
  }
  return tokens;
}

bool IsWord(const TToken& token, const char* word) {
  return !token.Quoted && token.Value == word;
}

TStep ParseStep(std::vector<TToken> tokens) {
  TStep step;
  std::size_t at = 0;
  if (IsWord(tokens[0], "as")) {
    if (tokens.size() < 3) throw std::runtime_error("\"as\" needs a user and a step");
    step.User = tokens[1].Value;
    at = 2;
  }
  step.Verb = tokens[at++].Value;
  auto count = kArgumentCounts.find(step.Verb);
  if (count == kArgumentCounts.end())
    throw std::runtime_error("unknown step \"" + step.Verb + "\"");
  if (step.User && KeepsDescriptors(step.Verb))
    throw std::runtime_error("\"" + step.Verb + "\" cannot run as another user");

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
  const int wanted = count->second;
  const int given = static_cast<int>(step.Args.size());
  if ((wanted < 0 && given == 0) || (wanted >= 0 && given != wanted))
    throw std::runtime_error("\"" + step.Verb + "\" takes " +
                             (wanted < 0 ? "one or more" : std::to_string(wanted)) +
                             " argument(s), not " + std::to_string(given));
  const bool answers = step.Verb != "scenario" && step.Verb != "watch" && step.Verb != "sleep";
  if (answers && step.Expected.empty()) throw std::runtime_error("the step has no answer after ->");
  if (!answers && !step.Expected.empty()) throw std::runtime_error("the step takes no answer");

  if (!state.empty()) {
    const std::string& head = state[0].Value;
    if (state.size() != 4 || head.size() < 2 || head.back() != ':')
      throw std::runtime_error("a state reads \"| LINE: held|free in|out 0|1\"");
    step.CheckedLine = std::stoi(head.substr(0, head.size() - 1));
    step.ExpectedState = state[1].Value + " " + state[2].Value + " " + state[3].Value;
  }
  return step;
}

}  // namespace

std::vector<TStep> ReadTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::vector<TStep> steps;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    try {
      std::vector<TToken> tokens = Tokenize(line);
      if (tokens.empty()) continue;
      steps.push_back(ParseStep(std::move(tokens)));
      steps.back().LineNumber = number;
    } catch (const std::exception& error) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + error.what());
    }
  }
  return steps;
}

std::string QuoteBytes(const std::string& bytes) {
  std::string text = "\"";
  for (char c : bytes) {
    switch (c) {
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '"':
        text += "\\\"";
        break;
      default:
        if (std::isprint(static_cast<unsigned char>(c))) {
          text += c;
        } else {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
          text += escape;
        }
    }
  }
  return text + "\"";
}

std::string JoinTokens(const std::vector<TToken>& tokens) {
  std::string text;
  for (const TToken& token : tokens) {
    if (!text.empty()) text += ' ';
    text += token.Quoted ? QuoteBytes(token.Value) : token.Value;
  }
  return text;
}

std::string StepText(const TStep& step) {
  std::string text = step.User ? "as " + *step.User + " " : "";
  text += step.Verb;
  if (!step.Args.empty()) text += " " + JoinTokens(step.Args);
  return text;
}
