/*
 * Turns the process's notices into sd_notify messages. The constructor reads the environment once
 * and thereby fixes whether anything is ever sent; the public methods only build a text and pass
 * it to Send, where a negative result becomes a TStatus.
 */
#include "monitor/ServiceNotifierUnit.h"

#include <cstdint>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace {

constexpr std::string_view kReady = "READY=1";
constexpr std::string_view kStatusPrefix = "STATUS=";
constexpr std::string_view kWatchdog = "WATCHDOG=1";
constexpr std::string_view kStopping = "STOPPING=1";
constexpr std::string_view kNotifyFailed = "sd_notify";

}  // namespace

TServiceNotifier::TServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && socket[0] != '\0';
  // Leaves watchdog_ empty too, even if WATCHDOG_USEC is set.
  if (!enabled_) return;
  uint64_t usec = 0;
  // > 0: a watchdog for this process; 0: none; < 0: its settings do not read.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
  }
}

TStatus TServiceNotifier::Ready() { return Send(std::string(kReady)); }

TStatus TServiceNotifier::Status(std::string_view line) {
  std::string message(kStatusPrefix);
  // Newlines separate assignments in the protocol. Each break character gets its own blank, so
  // "\r\n" becomes two.
  for (const char c : line) message.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return Send(message);
}

TStatus TServiceNotifier::Watchdog() { return Send(std::string(kWatchdog)); }

TStatus TServiceNotifier::Stopping() { return Send(std::string(kStopping)); }

TStatus TServiceNotifier::Send(const std::string& message) {
  // Having nobody to tell counts as success, so callers need not ask Enabled() first.
  if (!enabled_) return TStatus::Ok();
  // > 0: sent; 0: no socket after all; < 0: -errno.
  const int sent = sd_notify(0, message.c_str());
  if (sent < 0) return PosixError(std::string(kNotifyFailed), -sent);
  return TStatus::Ok();
}
