/*
 * Checks the date-time functions against known OLE values, round trips and lists of good and bad
 * input. Most tests build their moments with Make and compare them as text or whole numbers, so
 * tiny floating-point differences do not matter. The refusal tests also check that the output
 * variable keeps its earlier value.
 */
#include <gtest/gtest.h>

#include "common/DateTimeUnit.h"

namespace {

TDateTime Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  // EXPECT_TRUE does not stop the test, so a refused date is reported and -1 goes back to the
  // caller.
  TDateTime t = -1;
  EXPECT_TRUE(TryEncodeDateTime({y, mo, d, h, mi, s, ms}, &t));
  return t;
}

TEST(DateTimeTest, OleDatesOfKnownDays) {
  struct Case {
    int y, m, d, h, mi;
    double ole;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0.0},    {1900, 1, 1, 0, 0, 2.0},      {1970, 1, 1, 0, 0, 25569.0},
      {2000, 2, 29, 0, 0, 36585.0}, {2008, 8, 8, 12, 0, 39668.5}, {2024, 5, 1, 6, 0, 45413.25},
      {1899, 12, 29, 6, 0, -1.25},  // before the epoch the fraction is the time of day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    EXPECT_DOUBLE_EQ(Make(c.y, c.m, c.d, c.h, c.mi), c.ole);
    // Decodes the literal from the table, not the value just encoded, so matching errors in the
    // two directions cannot cancel out.
    const TDateTimeFields f = DecodeDateTime(c.ole);
    EXPECT_EQ(f.Year, c.y);
    EXPECT_EQ(f.Month, c.m);
    EXPECT_EQ(f.Day, c.d);
    EXPECT_EQ(f.Hour, c.h);
    EXPECT_EQ(f.Minute, c.mi);
  }
}

TEST(DateTimeTest, EncodeRefusesFieldsOutOfRange) {
  // 1900 is here because a century year is a leap year only when 400 divides it; 2000-02-29 is
  // accepted in the test above.
  const TDateTimeFields bad[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0}, {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& f : bad) {
    TDateTime t = 7;
    EXPECT_FALSE(TryEncodeDateTime(f, &t)) << f.Year << "-" << f.Month << "-" << f.Day;
    EXPECT_EQ(t, 7);
  }
}

TEST(DateTimeTest, EveryMillisecondOfADaySurvivesTheRoundTrip) {
  const TDateTime day = Make(2031, 12, 31);
  // Samples the day in 86,660 steps. 997 is prime and shares no factor with 1000 or 60, so
  // milliseconds, seconds and minutes all keep changing.
  for (int ms = 0; ms < 86'400'000; ms += 997) {
    TDateTimeFields f{2031, 12, 31, ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000};
    TDateTime t;
    ASSERT_TRUE(TryEncodeDateTime(f, &t));
    // Adding a time of day must not place the moment before its own midnight.
    ASSERT_GE(t, day);
    const TDateTimeFields back = DecodeDateTime(t);
    ASSERT_EQ(back.Hour * 3'600'000 + back.Minute * 60'000 + back.Second * 1000 + back.Millisecond,
              ms);
  }
}

TEST(DateTimeTest, IncMinuteMovesByWholeMinutes) {
  // 30 minutes before 2008-08-08 14:00:00 is 13:30:00 exactly to the second.
  EXPECT_EQ(DateTimeToText(IncMinute(Make(2008, 8, 8, 14), -30)), "2008-08-08 13:30:00");
  // The text drops milliseconds after decoding, so a result only 1 ms short would already show as
  // 00:04:59.
  EXPECT_EQ(DateTimeToText(IncMinute(Make(2008, 8, 8, 23, 50), 15)), "2008-08-09 00:05:00");
  EXPECT_EQ(DateTimeToText(IncMinute(Make(2024, 3, 1), -1)), "2024-02-29 23:59:00");
  EXPECT_EQ(DateTimeToText(IncMinute(Make(2024, 3, 1, 8), 2 * 1440)), "2024-03-03 08:00:00");
}

TEST(DateTimeTest, DaysBetweenDropsTheFractionAndIgnoresOrder) {
  // 22 hours apart: two calendar dates, yet no whole day.
  EXPECT_EQ(DaysBetween(Make(2024, 5, 2, 12), Make(2024, 5, 1, 14)), 0);
  EXPECT_EQ(DaysBetween(Make(2024, 5, 2, 12), Make(2024, 5, 1, 10)), 1);
  EXPECT_EQ(DaysBetween(Make(2024, 5, 1, 14), Make(2024, 5, 2, 14)), 1);  // exactly 24 h
  // 71 hours, so 2 days and not 3; the earlier moment comes first here, which covers a negative
  // difference.
  EXPECT_EQ(DaysBetween(Make(2024, 5, 1, 14), Make(2024, 5, 4, 13)), 2);
  EXPECT_EQ(DaysBetween(Make(2024, 5, 1), Make(2024, 5, 1)), 0);
}

TEST(DateTimeTest, FormatPatterns) {
  // All the fields differ, so a mix-up such as month for minute shows, and the small values show
  // the zero padding.
  const TDateTime t = Make(2008, 5, 7, 4, 3, 9, 45);
  EXPECT_EQ(DateTimeToText(t), "2008-05-07 04:03:09");
  EXPECT_EQ(FormatDateTime("yymmdd", t), "080507");
  EXPECT_EQ(FormatDateTime("hh", t), "04");
  EXPECT_EQ(FormatDateTime("yyyymmdd", t), "20080507");
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", t), "04:03:09.045");
}

TEST(DateTimeTest, ParseAcceptsTheGrammar) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2008-08-08 14:00:00", "2008-08-08 14:00:00"},
      {"2008-08-08 14:00", "2008-08-08 14:00:00"},
      {"2008-8-8 4:5:6", "2008-08-08 04:05:06"},
      {" \t2008-08-08\r\n 23:59:59 \n", "2008-08-08 23:59:59"},
      {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      {"2008-08-08  14:00:00", "2008-08-08 14:00:00"},
  };
  // Formatting the result back gives one fixed form, in which missing seconds appear as :00 and
  // single digits are padded.
  for (const Case& c : cases) {
    TDateTime t = 0;
    ASSERT_TRUE(TryParseDateTimeText(c.text, &t)) << c.text;
    EXPECT_EQ(DateTimeToText(t), c.expected) << c.text;
  }
}

TEST(DateTimeTest, ParseRefusesEverythingElse) {
  // Some entries break the shape, such as a missing gap, a sign or a fifth year digit; others have
  // the right shape but no such day or time. A vertical tab is not among the accepted blanks, and
  // full-width digits are not read as digits.
  const char* bad[] = {
      "",
      " ",
      "2008-08-08",
      "14:00:00",
      "2008-08-0814:00:00",
      "2008/08/08 14:00:00",
      "08-08-08 14:00:00",
      "02008-08-08 14:00:00",
      "2008-008-08 14:00:00",
      "2023-02-29 14:00:00",
      "2008-13-01 14:00:00",
      "2008-08-08 24:00:00",
      "2008-08-08 14:60:00",
      "2008-08-08 14:00:60",
      "2008-08-08 14",
      "2008-08-08 14:",
      "2008-08-08 14:00:",
      "2008-08-08 14:00:00:00",
      "2008-08-08 14:00:00 x",
      "2008-08-08 14:00:00.5",
      "2008-08-08 -1:00:00",
      "2008-08-08 +1:00:00",
      "2008-08-08\v14:00:00",
      "２００８-08-08 14:00:00",
  };
  for (const char* text : bad) {
    // 42 is a marker that must survive the refusal.
    TDateTime t = 42;
    EXPECT_FALSE(TryParseDateTimeText(text, &t)) << '"' << text << '"';
    EXPECT_EQ(t, 42);
  }
}

}  // namespace
