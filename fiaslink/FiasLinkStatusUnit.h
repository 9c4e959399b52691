#pragma once

#include <functional>
#include <mutex>
#include <string_view>

// What the main window's status bar says about the FIAS link.
enum class TFiasLinkStatusKind {
  kNone,          // nothing said yet
  kWaiting,       // no link yet: "FIAS 链路：等待连接"
  kConnected,     // the link is alive: "FIAS 链路：已连接"
  kDisconnected,  // the link was lost, or the interface stopped it: "FIAS 链路：已断开"
  kReconnecting,  // connect mode, after a loss: "FIAS 链路：正在重连"
};

// The link's status text, said once per change: each change is one log line
// (the text itself) and one call of the display. Listen mode: Waiting at
// start, Connected while a link is alive, Disconnected after it is lost (the
// listener waits for the PMS again). Connect mode: Waiting until the first
// link, then Connected, and Reconnecting after each loss until it is alive
// again. Disconnected at shut-down in both.
//
// Thread-safe: Set may be called from any thread; mu_ is held while the line
// is logged and the display told, so they see the changes in order. The
// display must only hand the text on (to the UI thread); the log sink takes
// only the log lock.
class TFiasLinkStatus {
 public:
  using TSink = std::function<void(std::string_view text)>;

  // `log` and `display` may be empty.
  TFiasLinkStatus(TSink log, TSink display);
  TFiasLinkStatus(const TFiasLinkStatus&) = delete;
  TFiasLinkStatus& operator=(const TFiasLinkStatus&) = delete;

  void Set(TFiasLinkStatusKind kind);
  TFiasLinkStatusKind Current() const;
  // Replaces the display (empty: none): a window that is going away is
  // detached first, so a thread that outlives it never reaches it.
  void SetDisplay(TSink display);

  // The status bar's text of `kind` (empty for None).
  static std::string_view Text(TFiasLinkStatusKind kind);
  // The state's word for monitoring systems: "connected", "disconnected",
  // "reconnecting" or "waiting" (also for None: no link yet).
  static std::string_view Word(TFiasLinkStatusKind kind);

 private:
  const TSink log_;
  TSink display_;  // Guarded by mu_.
  mutable std::mutex mu_;
  TFiasLinkStatusKind current_ = TFiasLinkStatusKind::kNone;  // Guarded by mu_.
};
