// Number and word parsing with the kernel's exact acceptance rules.
#include "kernelparse.h"

#include <cerrno>
#include <climits>

namespace {

// Digits of text in base, as the kernel's _parse_integer() counts them; overflow is reported
// separately so that a long run of digits is ERANGE rather than EINVAL.
struct TDigits {
  unsigned long long Value = 0;
  int Count = 0;
  bool Overflow = false;
};

TDigits ParseDigits(const char*& text, unsigned base) {
  TDigits digits;
  for (;; ++text) {
    const unsigned c = static_cast<unsigned char>(*text);
    const unsigned lower = c | 0x20;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower >= 'a' && lower <= 'f') {
      digit = lower - 'a' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    if (digits.Value > (ULLONG_MAX - digit) / base) digits.Overflow = true;
    digits.Value = digits.Value * base + digit;
    ++digits.Count;
  }
  return digits;
}

bool IsHexDigit(char c) {
  const unsigned lower = static_cast<unsigned char>(c) | 0x20;
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// The kernel's _kstrtoull() with base 0.
int ParseUnsigned(const char* text, unsigned long long& value) {
  unsigned base = 10;
  if (text[0] == '0') {
    if ((text[1] | 0x20) == 'x' && IsHexDigit(text[2])) {
      base = 16;
      text += 2;
    } else {
      base = 8;
    }
  }
  const TDigits digits = ParseDigits(text, base);
  if (digits.Overflow) return ERANGE;
  if (digits.Count == 0) return EINVAL;
  if (*text == '\n') ++text;
  if (*text != '\0') return EINVAL;
  value = digits.Value;
  return 0;
}

}  // namespace

int ParseKernelLong(const char* text, long& value) {
  unsigned long long magnitude = 0;
  if (text[0] == '-') {
    if (const int error = ParseUnsigned(text + 1, magnitude)) return error;
    if (magnitude > static_cast<unsigned long long>(LONG_MAX) + 1) return ERANGE;
    value = magnitude == static_cast<unsigned long long>(LONG_MAX) + 1
                ? LONG_MIN
                : -static_cast<long>(magnitude);
    return 0;
  }
  if (text[0] == '+') ++text;
  if (const int error = ParseUnsigned(text, magnitude)) return error;
  if (magnitude > static_cast<unsigned long long>(LONG_MAX)) return ERANGE;
  value = static_cast<long>(magnitude);
  return 0;
}

bool SysfsStreq(const char* text, const char* word) {
  while (*text != '\0' && *text == *word) {
    ++text;
    ++word;
  }
  if (*text == *word) return true;
  return *word == '\0' && text[0] == '\n' && text[1] == '\0';
}
