/*
 * Converts between calendar fields, OLE dates and text by way of a straight count of milliseconds.
 * Encoding checks the fields, counts the days and lets FromLinearMs build the double; decoding
 * goes back through ToLinearMs and CivilFromDays. Formatting decodes first and parsing ends in the
 * encoder, so the range checks sit in one place. No state is kept between calls.
 */
#include "common/DateTimeUnit.h"

#include <cassert>
#include <cmath>
#include <cstdio>

#include "common/DigitsUnit.h"

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// Days from 0000-03-01 (proleptic Gregorian) to 1899-12-30.
constexpr int64_t kOleEpochFromCivil = 693'899;

// Rounds towards minus infinity where plain division rounds towards zero: -1 ms over a day gives
// day -1, not 0. The remainder a - q * b is then never negative for a positive b, which the day
// and era splits below rely on.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1899-12-30 for a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0, and 29 February gives (153 * 11 + 2) / 5
  // + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The calendar repeats every 400 years, which are 146097 days.
  return era * 146097 + static_cast<int64_t>(doe) - kOleEpochFromCivil;
}

void CivilFromDays(int64_t oleDays, int* year, int* month, int* day) {
  const int64_t z = oleDays + kOleEpochFromCivil;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460, the 29 February that ends the first
  // four years, becomes 1459 and gives year 3; undivided by this correction it would give year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December, 10 and 11 January and February; those two belong to the
  // next civil year, hence the m <= 2 added to the year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// OLE dates before 1899-12-30 keep the day in the integer part (negative) and
// the time of day as the absolute value of the fraction. Linear milliseconds
// count moments on one straight line.
int64_t ToLinearMs(TDateTime t) {
  // For -1.25 the day is -1 and the time 0.25, or 06:00, so the result is -86,400,000 + 21,600,000
  // = -64,800,000 ms.
  const double day = std::trunc(t);
  const double timeOfDay = std::fabs(t - day);
  return static_cast<int64_t>(day) * kMsPerDay +
         static_cast<int64_t>(std::llround(timeOfDay * kMsPerDay));
}

TDateTime FromLinearMs(int64_t ms) {
  const int64_t day = FloorDiv(ms, kMsPerDay);
  const int64_t msOfDay = ms - day * kMsPerDay;
  const double timeOfDay = static_cast<double>(msOfDay) / kMsPerDay;
  // Before the epoch the time of day is subtracted, to undo ToLinearMs: -64,800,000 ms is day -1
  // with 21,600,000 ms left, which gives -1 - 0.25 = -1.25.
  if (day >= 0) return static_cast<double>(day) + timeOfDay;
  return static_cast<double>(day) - timeOfDay;
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Reads minDigits..maxDigits digits at `pos`; false when there are fewer or more.
bool ReadNumber(std::string_view s, size_t* pos, size_t minDigits, size_t maxDigits, int* value) {
  const TDigitRun run = ReadDigitRun(s.substr(*pos), 10);
  // A run that is too long is refused whole, not cut at maxDigits. On failure *pos and *value stay
  // as they were.
  if (run.Length < minDigits || run.Length > maxDigits) return false;
  *pos += run.Length;
  *value = static_cast<int>(run.Value);
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

void AppendPadded(std::string& out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  out += buf;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  // The month must be checked before it indexes kDays.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

bool TryEncodeDateTime(const TDateTimeFields& f, TDateTime* out) {
  // Comes first because DaysFromCivil takes month and day as unsigned and expects a real date.
  if (!IsValidDate(f.Year, f.Month, f.Day)) return false;
  if (f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 ||
      f.Millisecond < 0 || f.Millisecond > 999) {
    return false;
  }
  const int64_t days =
      DaysFromCivil(f.Year, static_cast<unsigned>(f.Month), static_cast<unsigned>(f.Day));
  const int64_t ms =
      ((static_cast<int64_t>(f.Hour) * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Millisecond;
  *out = FromLinearMs(days * kMsPerDay + ms);
  return true;
}

TDateTimeFields DecodeDateTime(TDateTime t) {
  // Rounding to the millisecond comes before the split into day and time, so a fraction a hair
  // below midnight carries into the next day instead of showing hour 24.
  const int64_t linear = ToLinearMs(t);
  const int64_t days = FloorDiv(linear, kMsPerDay);
  int64_t ms = linear - days * kMsPerDay;
  TDateTimeFields f;
  CivilFromDays(days, &f.Year, &f.Month, &f.Day);
  f.Millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  f.Second = static_cast<int>(ms % 60);
  ms /= 60;
  f.Minute = static_cast<int>(ms % 60);
  f.Hour = static_cast<int>(ms / 60);
  return f;
}

TDateTime IncMinute(TDateTime t, int64_t minutes) {
  // Works on the double itself, so the result can be off by a tiny fraction; DecodeDateTime and
  // DaysBetween round that away.
  return (t * 1440.0 + static_cast<double>(minutes)) / 1440.0;
}

int64_t DaysBetween(TDateTime a, TDateTime b) {
  int64_t diff = ToLinearMs(a) - ToLinearMs(b);
  if (diff < 0) diff = -diff;
  return diff / kMsPerDay;
}

std::string FormatDateTime(std::string_view pattern, TDateTime t) {
  const TDateTimeFields f = DecodeDateTime(t);
  std::string out;
  out.reserve(pattern.size() + 4);
  size_t i = 0;
  // substr stops at the end of the pattern, so a token cut short there does not match and its
  // letters are copied.
  auto starts = [&](std::string_view token) { return pattern.substr(i, token.size()) == token; };
  while (i < pattern.size()) {
    // Must be tried before "yy", or a four-digit year would come out as the two-digit year twice.
    if (starts("yyyy")) {
      AppendPadded(out, f.Year, 4), i += 4;
    } else if (starts("yy")) {
      AppendPadded(out, f.Year % 100, 2), i += 2;
    } else if (starts("mm")) {
      AppendPadded(out, f.Month, 2), i += 2;
    } else if (starts("dd")) {
      AppendPadded(out, f.Day, 2), i += 2;
    } else if (starts("hh")) {
      AppendPadded(out, f.Hour, 2), i += 2;
    } else if (starts("nn")) {
      AppendPadded(out, f.Minute, 2), i += 2;
    } else if (starts("ss")) {
      AppendPadded(out, f.Second, 2), i += 2;
    } else if (starts("zzz")) {
      AppendPadded(out, f.Millisecond, 3), i += 3;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string DateTimeToText(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

bool TryParseDateTimeText(std::string_view s, TDateTime* out) {
  size_t pos = 0;
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  TDateTimeFields f;
  if (!ReadNumber(s, &pos, 4, 4, &f.Year) || !Expect(s, &pos, '-') ||
      !ReadNumber(s, &pos, 1, 2, &f.Month) || !Expect(s, &pos, '-') ||
      !ReadNumber(s, &pos, 1, 2, &f.Day)) {
    return false;
  }
  const size_t beforeGap = pos;
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  // At least one blank must part date and time; a date alone and "2008-08-08T14:00" both stop
  // here.
  if (pos == beforeGap) return false;
  if (!ReadNumber(s, &pos, 1, 2, &f.Hour) || !Expect(s, &pos, ':') ||
      !ReadNumber(s, &pos, 1, 2, &f.Minute)) {
    return false;
  }
  // Without a second colon the seconds stay 0, but once the colon is there digits must follow, so
  // "14:00:" is refused.
  if (Expect(s, &pos, ':') && !ReadNumber(s, &pos, 1, 2, &f.Second)) return false;
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  if (pos != s.size()) return false;
  // The reads above check only the shape; values such as hour 24 or 30 February are refused here,
  // with *out untouched.
  return TryEncodeDateTime(f, out);
}
