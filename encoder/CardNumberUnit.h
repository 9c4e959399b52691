#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The card number of a card as the encoder reads it back: characters 5 to 8 of
// the lock-number text followed by characters 1 to 8 of the card-data text
// (fewer when a text is shorter; none from the lock number when it has four
// characters or fewer), read together as one hexadecimal number. Both texts are
// GBK bytes, one character per byte here. Nothing when the digits are empty or
// one of them is not a hexadecimal digit (either letter case). At most 12
// digits are read, so the value always fits and is never negative.
// Pure; safe to call from any thread.
std::optional<int64_t> CardNumberFromTexts(std::string_view lockNoGbk,
                                           std::string_view cardDataGbk);
