/*
 * Keeps a mutex-guarded list of encoder rows and builds the status bar text from a copy of it.
 * Reports go through Change, which edits the row under mu_, releases that lock and then calls
 * Notify; Add follows the same pattern by hand, as it has no row to edit yet. The listener gets no
 * arguments and reads the board for itself, so with two reporting threads its first call may
 * already show both changes.
 */
#include "fiaslink/KeyCoderStatusUnit.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::string_view kLinkSeparator = "；";
constexpr std::string_view kCodersPrefix = "编码器 ";  // + online + "/" + all + suffix
constexpr std::string_view kCodersSuffix = " 在线";

}  // namespace

void TKeyCoderStatus::Add(std::string keyCoder, std::string name, bool local) {
  {
    std::scoped_lock lock(mu_);
    // Checked before the moves below empty keyCoder, and under the same lock as the push_back, so
    // two threads adding one code cannot both insert it.
    if (Row(keyCoder) != nullptr) return;
    rows_.push_back(TKeyCoderState{
        .KeyCoder = std::move(keyCoder), .Name = std::move(name), .Local = local, .Online = local});
  }
  Notify();
}

void TKeyCoderStatus::SetOnline(std::string_view keyCoder, bool online) {
  Change(keyCoder, [online](TKeyCoderState& row) {
    if (row.Online == online) return false;
    row.Online = online;
    return true;
  });
}

void TKeyCoderStatus::SetWaiting(std::string_view keyCoder, size_t waiting) {
  Change(keyCoder, [waiting](TKeyCoderState& row) {
    if (row.Waiting == waiting) return false;
    row.Waiting = waiting;
    return true;
  });
}

void TKeyCoderStatus::CountForwarded(std::string_view keyCoder) {
  Change(keyCoder, [](TKeyCoderState& row) {
    ++row.Forwarded;
    return true;
  });
}

void TKeyCoderStatus::CountAnsweredRetry(std::string_view keyCoder) {
  Change(keyCoder, [](TKeyCoderState& row) {
    ++row.AnsweredRetry;
    return true;
  });
}

void TKeyCoderStatus::SetChangeListener(std::function<void()> listener) {
  std::scoped_lock lock(listenerMu_);
  listener_ = std::move(listener);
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
  const auto it = std::find_if(rows_.begin(), rows_.end(), [keyCoder](const TKeyCoderState& r) {
    return r.KeyCoder == keyCoder;
  });
  // The pointer is into rows_, which a later Add may reallocate, so it must not be used after mu_
  // is released.
  return it == rows_.end() ? nullptr : &*it;
}

void TKeyCoderStatus::Change(std::string_view keyCoder,
                             const std::function<bool(TKeyCoderState&)>& change) {
  {
    std::scoped_lock lock(mu_);
    TKeyCoderState* row = Row(keyCoder);
    // The lambda runs with mu_ held, and std::mutex is not recursive, so it must not call back
    // into the board.
    if (row == nullptr || !change(*row)) return;
  }
  Notify();
}

void TKeyCoderStatus::Notify() {
  std::scoped_lock lock(listenerMu_);
  if (listener_) listener_();
}

std::string FiasStatusBarText(std::string_view linkText, const TKeyCoderStatus* coders) {
  std::string text(linkText);
  if (text.empty() || coders == nullptr) return text;
  // One snapshot, so the two counts belong to the same moment.
  const std::string online = KeyCodersOnlineText(coders->Snapshot());
  // The text is empty for a board without coders, and then no separator is left hanging.
  if (!online.empty()) text.append(kLinkSeparator).append(online);
  return text;
}

std::string KeyCodersOnlineText(const std::vector<TKeyCoderState>& rows) {
  if (rows.empty()) return {};
  const auto online =
      std::count_if(rows.begin(), rows.end(), [](const TKeyCoderState& r) { return r.Online; });
  std::string text(kCodersPrefix);
  text.append(std::to_string(online)).append("/");
  text.append(std::to_string(rows.size())).append(kCodersSuffix);
  return text;
}
