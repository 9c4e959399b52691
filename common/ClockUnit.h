#pragma once

#include "common/DateTimeUnit.h"

// Where the program reads "now": the local wall clock as an OLE date. Code that
// needs the current time asks ProcessClock(), so tests can put a fixed clock in
// its place. Safe to call from any thread.
class TClock {
 public:
  virtual ~TClock() = default;
  virtual TDateTime Now() const = 0;
};

// The local wall clock, to the millisecond.
const TClock& SystemClock();

// The clock the program uses: SystemClock() unless a test installed another.
const TClock& ProcessClock();

// Installs `clock` as the process clock (nullptr restores the system clock).
// For tests; the clock must outlive its installation.
void SetProcessClock(const TClock* clock);

// A clock that says what it was told; for tests.
class TFixedClock : public TClock {
 public:
  explicit TFixedClock(TDateTime now) : now_(now) {}
  TDateTime Now() const override { return now_; }
  void Set(TDateTime now) { now_ = now; }

 private:
  TDateTime now_;
};
