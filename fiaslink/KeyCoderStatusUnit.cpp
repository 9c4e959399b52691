#include "fiaslink/KeyCoderStatusUnit.h"

#include <algorithm>
#include <utility>

void TKeyCoderStatus::Add(std::string keyCoder, std::string name, bool local) {
  std::scoped_lock lock(mu_);
  if (Row(keyCoder) != nullptr) return;
  rows_.push_back(
      TKeyCoderState{.KeyCoder = std::move(keyCoder), .Name = std::move(name), .Local = local,
                     .Online = local});
}

void TKeyCoderStatus::SetOnline(std::string_view keyCoder, bool online) {
  std::scoped_lock lock(mu_);
  if (TKeyCoderState* row = Row(keyCoder)) row->Online = online;
}

void TKeyCoderStatus::SetWaiting(std::string_view keyCoder, size_t waiting) {
  std::scoped_lock lock(mu_);
  if (TKeyCoderState* row = Row(keyCoder)) row->Waiting = waiting;
}

void TKeyCoderStatus::CountForwarded(std::string_view keyCoder) {
  std::scoped_lock lock(mu_);
  if (TKeyCoderState* row = Row(keyCoder)) ++row->Forwarded;
}

void TKeyCoderStatus::CountAnsweredRetry(std::string_view keyCoder) {
  std::scoped_lock lock(mu_);
  if (TKeyCoderState* row = Row(keyCoder)) ++row->AnsweredRetry;
}

std::vector<TKeyCoderState> TKeyCoderStatus::Snapshot() const {
  std::scoped_lock lock(mu_);
  return rows_;
}

size_t TKeyCoderStatus::OnlineCount() const {
  std::scoped_lock lock(mu_);
  return static_cast<size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const TKeyCoderState& r) { return r.Online; }));
}

size_t TKeyCoderStatus::Count() const {
  std::scoped_lock lock(mu_);
  return rows_.size();
}

TKeyCoderState* TKeyCoderStatus::Row(std::string_view keyCoder) {
  const auto it = std::find_if(rows_.begin(), rows_.end(),
                               [keyCoder](const TKeyCoderState& r) { return r.KeyCoder == keyCoder; });
  return it == rows_.end() ? nullptr : &*it;
}
