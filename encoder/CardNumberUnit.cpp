/*
 * Joins a slice of each card text into one string of digits and parses that as hexadecimal.
 */
#include "encoder/CardNumberUnit.h"

#include <string>

#include "common/DigitsUnit.h"

std::optional<int64_t> CardNumberFromTexts(std::string_view lockNoGbk,
                                           std::string_view cardDataGbk) {
  std::string digits;
  // Guards substr, which throws when its start lies past the end; "00010203" contributes "0203".
  if (lockNoGbk.size() > 4) digits += lockNoGbk.substr(4, 4);
  digits += cardDataGbk.substr(0, 8);
  // At most 12 hexadecimal digits: the value fits in 48 bits.
  const std::optional<uint64_t> value = ParseDigits(digits, {.Base = 16});
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}
