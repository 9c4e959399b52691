/*
 * Checks the FIAS date and time readers and writers against moments built with At. Good texts are
 * compared by value; refused ones start from a marker value that must survive. The last test joins
 * both directions by reading back what was written.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/DateTimeUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "fias/FiasFieldFormatUnit.h"

namespace {

using vesk_testing::At;

// 000229 reads because 2000 is a leap year, while 230229 is refused because 2023 is not. 99 still
// means 2099.
TEST(FiasFieldFormatTest, DatesAreYymmddInThisCentury) {
  const std::pair<std::string, TDateTime> good[] = {
      {"250601", At(2025, 6, 1)},  {"000101", At(2000, 1, 1)},   {"000229", At(2000, 2, 29)},
      {"240229", At(2024, 2, 29)}, {"991231", At(2099, 12, 31)},
  };
  for (const auto& [text, date] : good) {
    TDateTime read = 0;
    EXPECT_TRUE(TryParseFiasDate(text, &read)) << text;
    EXPECT_EQ(read, date) << text;
  }
  // The last text holds a full-width zero, three bytes in UTF-8. Its literal is split because a
  // hex escape would otherwise take the digits 601 as part of itself.
  for (const std::string text :
       {"", "25061", "2506011", "250230", "230229", "250001", "251301", "250600", "250632",
        "25-6-1", " 50601", "25060 ", "+50601", "2506o1",
        "25\xEF\xBC\x90"
        "601"}) {
    // No refused text may change this 7, whether it fails by length, by digits or by calendar.
    TDateTime read = 7;
    EXPECT_FALSE(TryParseFiasDate(text, &read)) << text;
    EXPECT_EQ(read, 7) << text;
  }
}

TEST(FiasFieldFormatTest, TimesAreHhmmssAndDepartureTimesHhColonMm) {
  const std::pair<std::string, TFiasTimeOfDay> times[] = {
      {"000000", {0, 0, 0}}, {"143000", {14, 30, 0}}, {"235959", {23, 59, 59}}};
  for (const auto& [text, time] : times) {
    TFiasTimeOfDay read;
    EXPECT_TRUE(TryParseFiasTime(text, &read)) << text;
    EXPECT_EQ(read, time) << text;
  }
  const std::pair<std::string, TFiasTimeOfDay> departures[] = {
      {"11:00", {11, 0, 0}}, {"1100", {11, 0, 0}}, {"00:00", {0, 0, 0}}, {"23:59", {23, 59, 0}}};
  for (const auto& [text, time] : departures) {
    TFiasTimeOfDay read;
    EXPECT_TRUE(TryParseFiasDepartureTime(text, &read)) << text;
    EXPECT_EQ(read, time) << text;
  }

  const TFiasTimeOfDay untouched{1, 2, 3};
  for (const std::string text : {"", "240000", "236000", "235960", "14300", "1430000", "14:30:00",
                                 "-10000", "14300 ", "1 3000"}) {
    TFiasTimeOfDay read = untouched;
    EXPECT_FALSE(TryParseFiasTime(text, &read)) << text;
    EXPECT_EQ(read, untouched) << text;
  }
  // A five-character text needs a colon in the middle, so 11.00 and "11 00" fail. 1:00 has the
  // length of HHMM but no digit pair at its start.
  for (const std::string text : {"", "24:00", "2400", "11:60", "1:00", "11.00", "11:0", "110",
                                 "11:000", "11 00", "11:00:00", "+1:00"}) {
    TFiasTimeOfDay read = untouched;
    EXPECT_FALSE(TryParseFiasDepartureTime(text, &read)) << text;
    EXPECT_EQ(read, untouched) << text;
  }
}

TEST(FiasFieldFormatTest, DateAndTimeMakeOneMoment) {
  TFiasTimeOfDay departure;
  ASSERT_TRUE(TryParseFiasDepartureTime("11:00", &departure));
  EXPECT_EQ(FiasDateAt(At(2025, 6, 4), departure), At(2025, 6, 4, 11, 0));
  // The time of day the date carried is replaced, not added to.
  EXPECT_EQ(FiasDateAt(At(2025, 6, 4, 23, 59, 59, 999), departure), At(2025, 6, 4, 11, 0));

  TDateTime moment = 0;
  ASSERT_TRUE(TryParseFiasDateTime("250601", "143005", &moment));
  EXPECT_EQ(moment, At(2025, 6, 1, 14, 30, 5));
  moment = 7;
  // June has 30 days, so the date fails here; in the next call the date reads and the time fails.
  // Neither may leave a half-made moment, such as the day at 00:00, in `moment`.
  EXPECT_FALSE(TryParseFiasDateTime("250631", "143005", &moment));
  EXPECT_FALSE(TryParseFiasDateTime("250601", "246000", &moment));
  EXPECT_EQ(moment, 7);
}

TEST(FiasFieldFormatTest, WritesTheFormsItReads) {
  struct Case {
    TDateTime t;
    std::string date;
    std::string time;
    std::string departure;
  } cases[] = {
      {At(2025, 6, 1, 14, 30, 5), "250601", "143005", "14:30"},
      {At(2009, 1, 2, 3, 4, 5), "090102", "030405", "03:04"},
      {At(2099, 12, 31, 23, 59, 59), "991231", "235959", "23:59"},
      {At(2024, 2, 29), "240229", "000000", "00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFiasDate(c.t), c.date);
    EXPECT_EQ(FormatFiasTime(c.t), c.time);
    EXPECT_EQ(FormatFiasDepartureTime(c.t), c.departure);
    TDateTime back = 0;
    // Date and time together restore the moment to the second, so the cases carry no milliseconds.
    // The departure form drops the seconds and is only compared as text.
    ASSERT_TRUE(TryParseFiasDateTime(c.date, c.time, &back));
    EXPECT_EQ(back, c.t);
  }
}

}  // namespace
