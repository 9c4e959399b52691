#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Date-times inside the program are OLE Automation dates: local time as a count
// of days since 1899-12-30 00:00, the fraction being the time of day. 0 stands
// for "no time" where a caller says so. This module is the only place that does
// calendar arithmetic; everything here is pure and thread-safe.
using TDateTime = double;

struct TDateTimeFields {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

// True for a real calendar day, years 1 to 9999.
bool IsValidDate(int year, int month, int day);

// Fields -> date-time. False (and *out untouched) when a field is out of range:
// year 1..9999, a real calendar day, hour 0..23, minute and second 0..59,
// millisecond 0..999.
[[nodiscard]] bool TryEncodeDateTime(const TDateTimeFields& fields, TDateTime* out);

// Date-time -> fields, rounded to the millisecond.
TDateTimeFields DecodeDateTime(TDateTime t);

// Moves t by n minutes: (t * 1440 + n) / 1440.
TDateTime IncMinute(TDateTime t, int64_t minutes);

// Whole days in the absolute difference of two moments, the fraction dropped,
// counted on the millisecond so that exactly 24 hours is 1 day.
int64_t DaysBetween(TDateTime a, TDateTime b);

// Formats t with a pattern. Pattern letters (everything else is copied as is):
//   yyyy four-digit year   yy two-digit year   mm two-digit month   dd two-digit day
//   hh two-digit hour (24-hour clock)   nn two-digit minute   ss two-digit second
//   zzz three-digit millisecond
// The process conventions are "yyyy-mm-dd" for dates and "hh:nn:ss" for times.
std::string FormatDateTime(std::string_view pattern, TDateTime t);

// "yyyy-mm-dd hh:nn:ss", the form of log stamps and of the test window's boxes.
std::string DateTimeToText(TDateTime t);

// Reads a "date time" text under the process conventions, by one strict grammar:
//   text  = ws* date ws+ time ws*
//   ws    = space | tab | CR | LF
//   date  = year "-" month "-" day   year: 4 digits; month, day: 1-2 digits;
//                                    together a real calendar day
//   time  = hour ":" minute [":" second]   hour 0-23, minute 0-59, second 0-59,
//                                          each 1-2 digits
// Anything else does not read: false is returned and *out is untouched.
[[nodiscard]] bool TryParseDateTimeText(std::string_view text, TDateTime* out);
