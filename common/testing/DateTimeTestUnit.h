#pragma once

#include <stdexcept>

#include "common/DateTimeUnit.h"

namespace vesk_testing {

// The date-time of the given fields, for test fixtures; fields that name no
// real moment are a mistake in the test and throw.
inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTime t = 0;
  if (!TryEncodeDateTime({y, mo, d, h, mi, s, ms}, &t)) {
    throw std::invalid_argument("At(): not a date-time");
  }
  return t;
}

}  // namespace vesk_testing
