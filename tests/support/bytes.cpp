// The one byte escaper of the tests.
#include "support/bytes.h"

#include <cstdio>

std::string QuoteBytes(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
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
        if (byte >= 0x20 && byte < 0x7f) {
          text += c;
        } else {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          text += escape;
        }
    }
  }
  return text + "\"";
}
