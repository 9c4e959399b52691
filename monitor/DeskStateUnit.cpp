/*
 * Holds the desk's state as one snapshot that reports change and readers copy. Apart from key
 * coders, a report reads the process clock and hands a lambda to Update, which runs it under mu_
 * and calls the change listener only if the lambda returned true. Snapshot copies the state under
 * the same lock, then asks the key coders for their rows.
 */
#include "monitor/DeskStateUnit.h"

#include <utility>

#include "common/ClockUnit.h"

TDeskState* DeskState = nullptr;

void TDeskState::ReportListenerServing(uint16_t port) {
  const TDateTime now = ProcessClock().Now();
  Update([port, now](TDeskSnapshot& s) {
    // Returning before ListenerSince is touched keeps the time the state began; serving on another
    // port counts as a change.
    if (s.Listener == TListenerState::kServing && s.ListenerPort == port) return false;
    s.ListenerSince = now;
    s.Listener = TListenerState::kServing;
    s.ListenerPort = port;
    s.ListenerError.clear();
    return true;
  });
}

void TDeskState::ReportListenerFailed(std::string error) {
  const TDateTime now = ProcessClock().Now();
  Update([&error, now](TDeskSnapshot& s) {
    if (s.Listener == TListenerState::kFailed && s.ListenerError == error) return false;
    s.ListenerSince = now;
    s.Listener = TListenerState::kFailed;
    s.ListenerPort = 0;
    // The lambda refers to the by-value parameter, which is still alive because Update runs the
    // lambda before it returns. The comparison above must come before this move.
    s.ListenerError = std::move(error);
    return true;
  });
}

void TDeskState::ReportEncoderPort(bool open) {
  const TDateTime now = ProcessClock().Now();
  Update([open, now](TDeskSnapshot& s) {
    // Set ahead of the comparison, so a repeated sample is dated even though nobody is notified.
    s.EncoderPortSampledAt = now;
    if (s.EncoderPortOpen == open) return false;
    s.EncoderPortOpen = open;
    return true;
  });
}

void TDeskState::ReportFiasLink(TFiasLinkStatusKind kind) {
  const TDateTime now = ProcessClock().Now();
  Update([kind, now](TDeskSnapshot& s) {
    // The flag is tested too, so that a first report equal to the default kNone still marks the
    // link as configured.
    if (s.FiasLinkConfigured && s.FiasLink == kind) return false;
    s.FiasLinkConfigured = true;
    s.FiasLink = kind;
    s.FiasLinkSince = now;
    return true;
  });
}

void TDeskState::ReportFiasLinkText(std::string_view text) {
  for (const TFiasLinkStatusKind kind :
       {TFiasLinkStatusKind::kWaiting, TFiasLinkStatusKind::kConnected,
        TFiasLinkStatusKind::kDisconnected, TFiasLinkStatusKind::kReconnecting}) {
    if (text == TFiasLinkStatus::Text(kind)) {
      ReportFiasLink(kind);
      return;
    }
  }
}

void TDeskState::CardJobEnded(const TCardJobOutcome& outcome) {
  if (outcome.Kind == TCardJobKind::kKeyDelete || outcome.Kind == TCardJobKind::kRefused) return;
  const TDateTime now = ProcessClock().Now();
  Update([&outcome, now](TDeskSnapshot& s) {
    s.LastJob = TLastCardJob{.Outcome = outcome, .At = now};
    return true;
  });
}

void TDeskState::FiasRecordReceived() {
  const TDateTime now = ProcessClock().Now();
  Update([now](TDeskSnapshot& s) {
    s.FiasLastRecord = now;
    // False although the state was written: the new time shows in the next snapshot without a
    // notification.
    return false;
  });
}

void TDeskState::ReportKeyCoders(std::shared_ptr<const TKeyCoderStatus> coders) {
  {
    std::scoped_lock lock(mu_);
    coders_ = std::move(coders);
  }
  std::scoped_lock lock(listenerMu_);
  if (listener_) listener_();
}

TDeskSnapshot TDeskState::Snapshot() const {
  TDeskSnapshot snapshot;
  std::shared_ptr<const TKeyCoderStatus> coders;
  {
    std::scoped_lock lock(mu_);
    snapshot = state_;
    coders = coders_;
  }
  // The board's own lock is taken after mu_ is released: the two are never nested.
  if (coders != nullptr) snapshot.KeyCoders = coders->Snapshot();
  return snapshot;
}

void TDeskState::SetChangeListener(std::function<void()> listener) {
  std::scoped_lock lock(listenerMu_);
  listener_ = std::move(listener);
}

void TDeskState::Update(const std::function<bool(TDeskSnapshot&)>& change) {
  {
    std::scoped_lock lock(mu_);
    if (!change(state_)) return;
  }
  // mu_ is free by now, so a listener that takes a snapshot does not deadlock. Another report may
  // have landed in between; the snapshot shows the newest state.
  std::scoped_lock lock(listenerMu_);
  if (listener_) listener_();
}
