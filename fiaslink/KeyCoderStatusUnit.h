#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One key coder as the routing desk sees it at one moment.
struct TKeyCoderState {
  std::string KeyCoder;
  std::string Name;
  bool Local = false;
  bool Online = false;         // local: always; remote: its desk link is alive
  size_t Waiting = 0;          // records queued for it, the running one included
  uint64_t Forwarded = 0;      // records sent to its desk (remote coders)
  uint64_t AnsweredRetry = 0;  // records answered RY without its encoder (offline, lost, closing)

  bool operator==(const TKeyCoderState&) const = default;
};

// The key coders of a routing desk, for the status bar, the service status
// line and the status port. The router reports into it; readers take a
// snapshot, and one listener (the window) is told of every change. Coders are
// known by KeyCoder; a report for one not added is ignored.
//
// Thread-safe: every method may be called from any thread. Lock order:
// listenerMu_, then mu_; mu_ is held only to change or copy the rows, and the
// listener runs under listenerMu_ alone, so it may read the board. Nothing
// fails.
class TKeyCoderStatus {
 public:
  TKeyCoderStatus() = default;
  TKeyCoderStatus(const TKeyCoderStatus&) = delete;
  TKeyCoderStatus& operator=(const TKeyCoderStatus&) = delete;

  // Adds a coder (offline unless local, nothing waiting, no counts).
  void Add(std::string keyCoder, std::string name, bool local);
  void SetOnline(std::string_view keyCoder, bool online);
  void SetWaiting(std::string_view keyCoder, size_t waiting);
  void CountForwarded(std::string_view keyCoder);
  void CountAnsweredRetry(std::string_view keyCoder);

  // Replaces the change listener (empty: none). It is called on the thread
  // that made the change, after every change (a coder added, or a report
  // that changed its row); it may read the board but must not block, report
  // into it or set the listener. Once this returns, the old listener is not
  // running and is never called again.
  void SetChangeListener(std::function<void()> listener);

  // Every coder, in the order added.
  std::vector<TKeyCoderState> Snapshot() const;
  // How many coders are online, and how many there are.
  size_t OnlineCount() const;
  size_t Count() const;

 private:
  // The row of `keyCoder`, or nullptr. REQUIRES: mu_ held.
  TKeyCoderState* Row(std::string_view keyCoder);
  // Changes the row of `keyCoder` with `change` (which returns whether it
  // changed anything), then tells the listener when it did.
  void Change(std::string_view keyCoder, const std::function<bool(TKeyCoderState&)>& change);
  void Notify();

  std::mutex listenerMu_;
  std::function<void()> listener_;  // Guarded by listenerMu_.
  mutable std::mutex mu_;
  std::vector<TKeyCoderState> rows_;  // Guarded by mu_.
};

// The FIAS part of the status bar: the link's own text ("FIAS 链路：已连接"),
// and on a routing desk (`coders` not null and not empty) how many of its key
// coders are online: "FIAS 链路：已连接；编码器 3/4 在线". An empty link text
// (no link) stays empty.
std::string FiasStatusBarText(std::string_view linkText, const TKeyCoderStatus* coders);
// How many of `rows` are online: "编码器 3/4 在线"; empty when there are none.
std::string KeyCodersOnlineText(const std::vector<TKeyCoderState>& rows);
