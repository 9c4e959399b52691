#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// The open connections of each peer address, held to a cap per address.
//
// Thread-safe: every method holds mu_ (a leaf lock) for its whole run.
// Memory: one entry per address that has at least one counted connection; an
// entry goes when its count returns to 0, so the table never holds more
// entries than there are open connections, whatever addresses come and go.
class TPeerConnectionCounter {
 public:
  // `maxPerPeer` must be at least 1.
  explicit TPeerConnectionCounter(int maxPerPeer);
  TPeerConnectionCounter(const TPeerConnectionCounter&) = delete;
  TPeerConnectionCounter& operator=(const TPeerConnectionCounter&) = delete;

  int MaxPerPeer() const { return maxPerPeer_; }

  // Counts one more connection of `address` unless it already has
  // MaxPerPeer(); true when it was counted.
  [[nodiscard]] bool TryAdd(uint32_t address);
  // Uncounts one connection that TryAdd counted.
  void Remove(uint32_t address);

  int Count(uint32_t address) const;
  // Addresses with at least one counted connection.
  size_t Peers() const;

 private:
  const int maxPerPeer_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, int> counts_;  // Guarded by mu_. Every value is >= 1.
};
