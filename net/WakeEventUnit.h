#pragma once

#include "common/StatusUnit.h"
#include "net/UniqueFdUnit.h"

// A wake-up that any thread signals and one thread waits for beside a socket
// (WaitReadableOrWoken in net/SocketUnit.h): an eventfd, owned and closed here.
// A signal made while nobody waits is kept for the next wait; signals made
// before that wait count as one.
//
// Threads: Signal from any thread while the event exists; Open, Take and the
// wait by the one thread that owns it. Failures come back as TStatus (code: the
// errno value); nothing throws.
class TWakeEvent {
 public:
  TWakeEvent() = default;
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  // Makes the eventfd (non-blocking, close-on-exec). Ok, or why not (EMFILE).
  [[nodiscard]] TStatus Open();
  bool IsOpen() const { return fd_.Valid(); }

  // Makes the current or next wait end as woken. Never blocks; a no-op on an
  // event that is not open.
  void Signal();

  // Takes a pending signal: true when there was one, which is then gone.
  bool Take();

  // The eventfd, for the wait; -1 before Open.
  int Handle() const { return fd_.Get(); }

 private:
  TUniqueFd fd_;
};
