#include "common/StatusUnit.h"

#include <cstring>

TStatus PosixError(const std::string& context, int errnoValue) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(errnoValue, buf, sizeof buf);
  return TStatus::Error(errnoValue == 0 ? -1 : errnoValue, context + ": " + text);
}
