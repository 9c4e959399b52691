#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Numbers written in decimal or hexadecimal ASCII digits ('0'-'9', and
// 'a'-'f' or 'A'-'F' in base 16), with the bounds and the leading-zero rule
// of the caller's format. No sign, blank or prefix ("0x") is read here: the
// caller takes those off first. Pure functions, safe from any thread.

// The value of `c` as a digit of `base` (10 or 16); -1 when it is none.
int DigitValue(char c, int base);

// The run of digits at the start of a text.
struct TDigitRun {
  size_t Length = 0;      // digits read; 0 when the text does not begin with one
  uint64_t Value = 0;     // their value; meaningful only when not TooLarge
  bool TooLarge = false;  // the value passed the bound given
};

// Reads every digit of `base` at the start of `text`, however many there
// are, and whether their value passes `maxValue` (it never overflows).
TDigitRun ReadDigitRun(std::string_view text, int base, uint64_t maxValue = UINT64_MAX);

// What a number that is a whole text must be.
struct TDigitRule {
  int Base = 10;
  size_t MinDigits = 1;
  size_t MaxDigits = SIZE_MAX;
  uint64_t MaxValue = UINT64_MAX;
  // False: a number of more than one digit may not begin with '0' (a lone
  // "0" is fine), as where another reader would take it for octal.
  bool LeadingZero = true;
};

// `text` as a number under `rule`: every character a digit, their count and
// their value within the rule's bounds; nullopt otherwise.
std::optional<uint64_t> ParseDigits(std::string_view text, const TDigitRule& rule = {});
