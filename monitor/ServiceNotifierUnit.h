#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/StatusUnit.h"

// Tells the service manager (systemd) about this process over its notify
// socket: READY=1, STATUS=<line>, WATCHDOG=1, STOPPING=1, each one datagram
// through sd_notify. Without NOTIFY_SOCKET in the environment (a start by
// hand, from a desktop, in a test) nothing is ever sent.
//
// Not thread-safe: the UI thread owns it. Failures come back as TStatus; a
// message that was not delivered changes nothing in the program.
class TServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, and
  // WATCHDOG_PID when it is set, which must be this process) once.
  TServiceNotifier();
  TServiceNotifier(const TServiceNotifier&) = delete;
  TServiceNotifier& operator=(const TServiceNotifier&) = delete;

  // True when a service manager listens (NOTIFY_SOCKET was set).
  bool Enabled() const { return enabled_; }
  // The watchdog interval the service manager set for this process; nullopt
  // when it watches none (or Enabled() is false).
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

  [[nodiscard]] TStatus Ready();
  // `line` is sent as one line: a line break in it becomes a blank.
  [[nodiscard]] TStatus Status(std::string_view line);
  [[nodiscard]] TStatus Watchdog();
  [[nodiscard]] TStatus Stopping();

 private:
  TStatus Send(const std::string& message);

  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};
