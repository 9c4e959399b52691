/*
 * Turns changes of the link's state into text for two sinks, the log and the display. Set drops
 * repeats and calls both sinks under mu_, and SetDisplay swaps the display under the same lock.
 * Text and Word are plain lookups without state.
 */
#include "fiaslink/FiasLinkStatusUnit.h"

#include <utility>

namespace {

constexpr std::string_view kWaiting = "FIAS 链路：等待连接";
constexpr std::string_view kConnected = "FIAS 链路：已连接";
constexpr std::string_view kDisconnected = "FIAS 链路：已断开";
constexpr std::string_view kReconnecting = "FIAS 链路：正在重连";

}  // namespace

TFiasLinkStatus::TFiasLinkStatus(TSink log, TSink display)
    : log_(std::move(log)), display_(std::move(display)) {}

void TFiasLinkStatus::Set(TFiasLinkStatusKind kind) {
  std::scoped_lock lock(mu_);
  // current_ starts as kNone, so the first kWaiting counts as a change and is said.
  if (kind == current_) return;
  current_ = kind;
  const std::string_view text = Text(kind);
  if (log_) log_(text);
  if (display_) display_(text);
}

void TFiasLinkStatus::SetDisplay(TSink display) {
  // Waits for a Set in progress, so the old display is not called once this returns. A sink that
  // called back into this object would deadlock.
  std::scoped_lock lock(mu_);
  display_ = std::move(display);
}

TFiasLinkStatusKind TFiasLinkStatus::Current() const {
  std::scoped_lock lock(mu_);
  return current_;
}

std::string_view TFiasLinkStatus::Text(TFiasLinkStatusKind kind) {
  switch (kind) {
    case TFiasLinkStatusKind::kWaiting:
      return kWaiting;
    case TFiasLinkStatusKind::kConnected:
      return kConnected;
    case TFiasLinkStatusKind::kDisconnected:
      return kDisconnected;
    case TFiasLinkStatusKind::kReconnecting:
      return kReconnecting;
    case TFiasLinkStatusKind::kNone:
      break;
  }
  return {};
}

std::string_view TFiasLinkStatus::Word(TFiasLinkStatusKind kind) {
  switch (kind) {
    case TFiasLinkStatusKind::kConnected:
      return "connected";
    case TFiasLinkStatusKind::kDisconnected:
      return "disconnected";
    case TFiasLinkStatusKind::kReconnecting:
      return "reconnecting";
    case TFiasLinkStatusKind::kWaiting:
    case TFiasLinkStatusKind::kNone:
      break;
  }
  return "waiting";
}
