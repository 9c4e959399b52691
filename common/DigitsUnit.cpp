/*
 * Reads digits one character at a time, on which ReadDigitRun builds a bounded value and
 * ParseDigits a check of the whole text against the caller's rule.
 */
#include "common/DigitsUnit.h"

int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base != 16) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// With base 10 and maxValue 255, "256" has Value 25 when the 6 arrives; (255 - 6) / 10 is 24, so
// TooLarge is set and Value stays 25, while Length still reaches 3.
TDigitRun ReadDigitRun(std::string_view text, int base, uint64_t maxValue) {
  TDigitRun run;
  for (const char c : text) {
    const int digit = DigitValue(c, base);
    if (digit < 0) break;
    ++run.Length;
    if (run.TooLarge) continue;
    const auto d = static_cast<uint64_t>(digit);
    const auto b = static_cast<uint64_t>(base);
    // value * base + digit > maxValue, asked without overflowing.
    if (maxValue < d || run.Value > (maxValue - d) / b) {
      run.TooLarge = true;
      continue;
    }
    run.Value = run.Value * b + d;
  }
  return run;
}

std::optional<uint64_t> ParseDigits(std::string_view text, const TDigitRule& rule) {
  if (text.size() < rule.MinDigits || text.size() > rule.MaxDigits) return std::nullopt;
  if (!rule.LeadingZero && text.size() > 1 && text[0] == '0') return std::nullopt;
  const TDigitRun run = ReadDigitRun(text, rule.Base, rule.MaxValue);
  if (run.Length != text.size() || run.TooLarge) return std::nullopt;
  return run.Value;
}
