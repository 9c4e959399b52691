#pragma once

#include <cstddef>
#include <cstdint>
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
// snapshot. Coders are known by KeyCoder; a report for one not added is
// ignored.
//
// Thread-safe: every method may be called from any thread; mu_ is a leaf lock
// held only to change or copy the rows. Nothing fails.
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

  // Every coder, in the order added.
  std::vector<TKeyCoderState> Snapshot() const;
  // How many coders are online, and how many there are.
  size_t OnlineCount() const;
  size_t Count() const;

 private:
  // The row of `keyCoder`, or nullptr. REQUIRES: mu_ held.
  TKeyCoderState* Row(std::string_view keyCoder);

  mutable std::mutex mu_;
  std::vector<TKeyCoderState> rows_;  // Guarded by mu_.
};
