#pragma once

#include <string>
#include <string_view>

#include "common/DateTimeUnit.h"

// The date and time formats of FIAS fields (DA, GA, GD; TI; DT), read
// strictly and written in the one form the PMS expects. A text that does not
// read gives false with *out untouched.
// Rules: docs/fias-link.md, "FIAS records, card jobs, answers", field formats.
// Pure functions, safe from any thread; calendar work is DateTimeUnit's.

// A time of day read from a TI or DT field.
struct TFiasTimeOfDay {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;

  bool operator==(const TFiasTimeOfDay&) const = default;
};

// YYMMDD -> that day at 00:00.
[[nodiscard]] bool TryParseFiasDate(std::string_view text, TDateTime* out);

// HHMMSS -> time of day.
[[nodiscard]] bool TryParseFiasTime(std::string_view text, TFiasTimeOfDay* out);

// HH:MM or HHMM -> time of day (Second 0).
[[nodiscard]] bool TryParseFiasDepartureTime(std::string_view text, TFiasTimeOfDay* out);

// The day of `date` at `time` (the time of day of `date` is dropped).
// REQUIRES: `time` came from one of the readers above.
TDateTime FiasDateAt(TDateTime date, const TFiasTimeOfDay& time);

// A DA and a TI field together -> that moment; false when either does not read.
[[nodiscard]] bool TryParseFiasDateTime(std::string_view date, std::string_view time,
                                        TDateTime* out);

// t -> "YYMMDD" (the last two digits of the year).
std::string FormatFiasDate(TDateTime t);

// t -> "HHMMSS".
std::string FormatFiasTime(TDateTime t);

// t -> "HH:MM".
std::string FormatFiasDepartureTime(TDateTime t);
