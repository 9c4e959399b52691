/*
 * Turns the fixed-width digits of FIAS date and time fields into numbers and back into text. The
 * readers check the length, take digit pairs through TwoDigits, check the ranges and write *out
 * last. Whether a day exists is left to TryEncodeDateTime, and the writers are format strings for
 * FormatDateTime.
 */
#include "fias/FiasFieldFormatUnit.h"

#include <cassert>
#include <cstddef>

namespace {

constexpr int kCentury = 2000;

// The number written by the 2 decimal digits at text[at], or -1 when they are
// not both digits. REQUIRES: text.size() >= at + 2.
int TwoDigits(std::string_view text, size_t at) {
  const char hi = text[at];
  const char lo = text[at + 1];
  // Signs, blanks and letters are refused, so "+5" gives -1 and not 5. A good pair gives 0 to 99,
  // so -1 is unambiguous.
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return -1;
  return (hi - '0') * 10 + (lo - '0');
}

// The lower bounds also catch the -1 that TwoDigits gives for bad digits.
bool IsTimeOfDay(int hour, int minute, int second) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace

bool TryParseFiasDate(std::string_view text, TDateTime* out) {
  if (text.size() != 6) return false;
  const int yy = TwoDigits(text, 0);
  const int month = TwoDigits(text, 2);
  const int day = TwoDigits(text, 4);
  // Needed before the century is added: a -1 for the year would become the valid year 1999.
  if (yy < 0 || month < 0 || day < 0) return false;
  TDateTimeFields fields;
  fields.Year = kCentury + yy;
  fields.Month = month;
  fields.Day = day;
  return TryEncodeDateTime(fields, out);
}

bool TryParseFiasTime(std::string_view text, TFiasTimeOfDay* out) {
  if (text.size() != 6) return false;
  const TFiasTimeOfDay time{TwoDigits(text, 0), TwoDigits(text, 2), TwoDigits(text, 4)};
  if (!IsTimeOfDay(time.Hour, time.Minute, time.Second)) return false;
  *out = time;
  return true;
}

bool TryParseFiasDepartureTime(std::string_view text, TFiasTimeOfDay* out) {
  size_t minuteAt;
  if (text.size() == 5 && text[2] == ':') {
    // "11:00" has its minutes at 3, "1100" at 2. "1:00" also has four characters, but its first
    // pair "1:" is refused as digits.
    minuteAt = 3;
  } else if (text.size() == 4) {
    minuteAt = 2;
  } else {
    return false;
  }
  const TFiasTimeOfDay time{TwoDigits(text, 0), TwoDigits(text, minuteAt), 0};
  if (!IsTimeOfDay(time.Hour, time.Minute, time.Second)) return false;
  *out = time;
  return true;
}

TDateTime FiasDateAt(TDateTime date, const TFiasTimeOfDay& time) {
  TDateTimeFields fields = DecodeDateTime(date);
  fields.Hour = time.Hour;
  fields.Minute = time.Minute;
  fields.Second = time.Second;
  fields.Millisecond = 0;
  TDateTime at = date;
  // Kept outside the assert, whose argument is not evaluated under NDEBUG.
  const bool ok = TryEncodeDateTime(fields, &at);
  assert(ok);
  static_cast<void>(ok);
  return at;
}

bool TryParseFiasDateTime(std::string_view date, std::string_view time, TDateTime* out) {
  TDateTime day = 0;
  TFiasTimeOfDay timeOfDay;
  if (!TryParseFiasDate(date, &day) || !TryParseFiasTime(time, &timeOfDay)) return false;
  *out = FiasDateAt(day, timeOfDay);
  return true;
}

std::string FormatFiasDate(TDateTime t) { return FormatDateTime("yymmdd", t); }

std::string FormatFiasTime(TDateTime t) { return FormatDateTime("hhnnss", t); }

std::string FormatFiasDepartureTime(TDateTime t) { return FormatDateTime("hh:nn", t); }
