// Reading the simulated board's trace: each line a flat JSON object, checked field by field.
#include "support/trace_reader.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/files.h"

namespace {

struct TJsonValue {
  enum class TKind { Null, Number, String } Kind = TKind::Null;
  long long Number = 0;
  std::string Text;
};

// A JSON object whose values are integers, strings or null: all that a trace line holds.
class TFlatJsonParser {
 public:
  explicit TFlatJsonParser(std::string_view text) : fText(text) {}

  std::map<std::string, TJsonValue> Parse() {
    std::map<std::string, TJsonValue> fields;
    Expect('{');
    if (Peek() == '}') return ++fAt, fields;
    for (;;) {
      const std::string key = ParseString();
      Expect(':');
      if (!fields.emplace(key, ParseValue()).second) Fail("field " + key + " twice");
      if (Peek() == ',') {
        ++fAt;
        continue;
      }
      Expect('}');
      if (fAt != fText.size()) Fail("text after the object");
      return fields;
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(what + " at column " + std::to_string(fAt) + " of " +
                             std::string(fText));
  }
  char Peek() const { return fAt < fText.size() ? fText[fAt] : '\0'; }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++fAt;
  }

  TJsonValue ParseValue() {
    TJsonValue value;
    if (Peek() == '"') {
      value.Kind = TJsonValue::TKind::String;
      value.Text = ParseString();
    } else if (fText.substr(fAt, 4) == "null") {
      fAt += 4;
    } else {
      const std::size_t start = fAt;
      if (Peek() == '-') ++fAt;
      while (Peek() >= '0' && Peek() <= '9') ++fAt;
      if (fAt == start) Fail("expected a value");
      value.Kind = TJsonValue::TKind::Number;
      value.Number = std::stoll(std::string(fText.substr(start, fAt - start)));
    }
    return value;
  }

  std::string ParseString() {
    Expect('"');
    std::string text;
    for (;;) {
      if (fAt >= fText.size()) Fail("unterminated string");
      const char c = fText[fAt++];
      if (c == '"') return text;
      if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character in a string");
      if (c != '\\') {
        text += c;
        continue;
      }
      const char escape = Peek();
      ++fAt;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          text += escape;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'u': {
          const unsigned code = std::stoul(std::string(fText.substr(fAt, 4)), nullptr, 16);
          if (fText.substr(fAt, 4).size() != 4 || code > 0xff) Fail("\\u beyond one byte");
          text += static_cast<char>(code);
          fAt += 4;
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
  }

  std::string_view fText;
  std::size_t fAt = 0;
};

long long NumberField(std::map<std::string, TJsonValue>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.Kind != TJsonValue::TKind::Number) {
    throw std::runtime_error("no number field " + key);
  }
  const long long number = found->second.Number;
  fields.erase(found);
  return number;
}

std::string StringField(std::map<std::string, TJsonValue>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.Kind != TJsonValue::TKind::String) {
    throw std::runtime_error("no string field " + key);
  }
  std::string text = found->second.Text;
  fields.erase(found);
  return text;
}

}  // namespace

std::vector<TTraceLine> ReadTrace(const std::string& path) {
  std::vector<TTraceLine> trace;
  std::istringstream lines(ReadWholeFile(path));
  for (std::string text; std::getline(lines, text);) {
    std::map<std::string, TJsonValue> fields = TFlatJsonParser(text).Parse();
    TTraceLine line;
    line.Seq = NumberField(fields, "seq");
    line.MonoMicroseconds = NumberField(fields, "mono_us");
    line.Pid = NumberField(fields, "pid");
    line.Uid = NumberField(fields, "uid");
    line.Op = StringField(fields, "op");
    line.Path = StringField(fields, "path");
    line.Handle = NumberField(fields, "fh");
    line.Flags = StringField(fields, "flags");
    line.Size = NumberField(fields, "size");
    line.Data = StringField(fields, "data");
    line.Result = NumberField(fields, "result");
    const auto error = fields.find("errno");
    if (error == fields.end()) throw std::runtime_error("no errno field: " + text);
    if (error->second.Kind == TJsonValue::TKind::Number) throw std::runtime_error("errno: " + text);
    if (error->second.Kind == TJsonValue::TKind::String) line.Errno = error->second.Text;
    fields.erase(error);
    if (!fields.empty()) throw std::runtime_error("unexpected field " + fields.begin()->first);
    trace.push_back(line);
  }
  return trace;
}
