/*
 * Counts connections per address under one mutex. Each successful TryAdd needs one matching
 * Remove, and the Remove that brings a count to 0 erases the entry.
 */
#include "access/PeerConnectionCounterUnit.h"

#include <cassert>

TPeerConnectionCounter::TPeerConnectionCounter(int maxPerPeer) : maxPerPeer_(maxPerPeer) {
  // With a cap of 0, TryAdd would refuse a fresh address after creating its entry, leaving a zero
  // count in the table.
  assert(maxPerPeer >= 1);
}

bool TPeerConnectionCounter::TryAdd(uint32_t address) {
  std::scoped_lock lock(mu_);
  int& count = counts_[address];  // a new entry starts at 0 and is counted at once below
  if (count >= maxPerPeer_) return false;
  ++count;
  return true;
}

void TPeerConnectionCounter::Remove(uint32_t address) {
  std::scoped_lock lock(mu_);
  const auto it = counts_.find(address);
  assert(it != counts_.end());
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

int TPeerConnectionCounter::Count(uint32_t address) const {
  std::scoped_lock lock(mu_);
  const auto it = counts_.find(address);
  return it == counts_.end() ? 0 : it->second;
}

size_t TPeerConnectionCounter::Peers() const {
  std::scoped_lock lock(mu_);
  return counts_.size();
}
