#include "encoder/CardNumberUnit.h"

#include <string>

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int64_t> CardNumberFromTexts(std::string_view lockNoGbk,
                                           std::string_view cardDataGbk) {
  std::string digits;
  if (lockNoGbk.size() > 4) digits += lockNoGbk.substr(4, 4);
  digits += cardDataGbk.substr(0, 8);
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}
