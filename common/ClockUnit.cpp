/*
 * Supplies the current local time as a TDateTime and lets another clock stand in. ProcessClock
 * looks at one shared pointer on each call and uses the system clock while it is null, so a swap
 * takes effect at the next call.
 */
#include "common/ClockUnit.h"

#include <atomic>
#include <ctime>

namespace {

class TSystemClock : public TClock {
 public:
  TDateTime Now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    TDateTimeFields f;
    f.Year = local.tm_year + 1900;
    f.Month = local.tm_mon + 1;
    f.Day = local.tm_mday;
    f.Hour = local.tm_hour;
    f.Minute = local.tm_min;
    f.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second reads as :59
    f.Millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
    TDateTime t = 0;
    (void)TryEncodeDateTime(f, &t);  // fields from localtime_r are always in range
    return t;
  }
};

std::atomic<const TClock*> gProcessClock{nullptr};

}  // namespace

const TClock& SystemClock() {
  static const TSystemClock clock;
  return clock;
}

const TClock& ProcessClock() {
  // Pairs with the release store in SetProcessClock: a thread that sees the new pointer also sees
  // the clock behind it fully built.
  const TClock* c = gProcessClock.load(std::memory_order_acquire);
  return c != nullptr ? *c : SystemClock();
}

void SetProcessClock(const TClock* clock) { gProcessClock.store(clock, std::memory_order_release); }
