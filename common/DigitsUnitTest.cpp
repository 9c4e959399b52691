#include "common/DigitsUnit.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(DigitsUnitTest, ParseDigitsKeepsEachRuleOfItsCaller) {
  struct TCase {
    std::string_view text;
    TDigitRule rule;
    std::optional<uint64_t> value;
  };
  const TDigitRule octet{.MaxDigits = 3, .MaxValue = 255, .LeadingZero = false};
  const TDigitRule hex32{.Base = 16, .MaxValue = UINT32_MAX};
  const TCase cases[] = {
      {"0", {}, 0},
      {"007", {}, 7},  // leading zeros are free unless the rule says otherwise
      {"", {}, std::nullopt},
      {"12a", {}, std::nullopt},
      {"+1", {}, std::nullopt},  // a sign is the caller's
      {" 1", {}, std::nullopt},
      {"18446744073709551615", {}, UINT64_MAX},
      {"18446744073709551616", {}, std::nullopt},  // one past 64 bits: no overflow
      {"99999999999999999999999", {}, std::nullopt},
      {"0", octet, 0},
      {"255", octet, 255},
      {"256", octet, std::nullopt},
      {"010", octet, std::nullopt},
      {"0255", octet, std::nullopt},
      {"00", octet, std::nullopt},
      {"fFfFfFfF", hex32, UINT32_MAX},
      {"0000000000ffffffff", hex32, UINT32_MAX},  // the value decides, not the count
      {"100000000", hex32, std::nullopt},
      {"0x1", hex32, std::nullopt},
      {"g", hex32, std::nullopt},
      {"ab", {}, std::nullopt},  // hexadecimal letters are no decimal digits
      {"1234", {.MinDigits = 4, .MaxDigits = 4}, 1234},
      {"123", {.MinDigits = 4, .MaxDigits = 4}, std::nullopt},
      {"12345", {.MinDigits = 4, .MaxDigits = 4}, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDigits(c.text, c.rule), c.value);
  }
}

TEST(DigitsUnitTest, ReadDigitRunStopsAtTheFirstOtherCharacterAndNotesATooLargeValue) {
  TDigitRun run = ReadDigitRun("2024-05", 10);
  EXPECT_EQ(run.Length, 4u);
  EXPECT_EQ(run.Value, 2024u);
  EXPECT_FALSE(run.TooLarge);

  run = ReadDigitRun("x1", 10);
  EXPECT_EQ(run.Length, 0u);

  // Every digit is read past the bound, so the caller sees where the run ends.
  run = ReadDigitRun("0000255;", 10, 254);
  EXPECT_EQ(run.Length, 7u);
  EXPECT_TRUE(run.TooLarge);
  run = ReadDigitRun("00fe;", 16, 254);
  EXPECT_EQ(run.Length, 4u);
  EXPECT_EQ(run.Value, 254u);
  EXPECT_FALSE(run.TooLarge);
  run = ReadDigitRun("99999999999999999999999999;", 10, 254);
  EXPECT_EQ(run.Length, 26u);
  EXPECT_TRUE(run.TooLarge);
}

}  // namespace
