#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardjobs/CardJobObserverUnit.h"
#include "common/DateTimeUnit.h"
#include "fiaslink/FiasLinkStatusUnit.h"
#include "fiaslink/FiasRecordListenerUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"

// The XML listener, as the desk state knows it.
enum class TListenerState {
  kNotStarted,  // not told yet
  kServing,     // bound and accepting on ListenerPort
  kFailed,      // could not start (ListenerError says why)
};

// The last card job of any front end and when it ended (ProcessClock()).
struct TLastCardJob {
  TCardJobOutcome Outcome{};
  TDateTime At = 0;
};

// What the desk state holds at one moment: a plain value, copied out whole.
struct TDeskSnapshot {
  TListenerState Listener = TListenerState::kNotStarted;
  uint16_t ListenerPort = 0;    // while kServing
  std::string ListenerError{};  // when kFailed
  TDateTime ListenerSince = 0;  // when the listener's state last changed (ProcessClock())
  // The encoder's port as last sampled, and when; nullopt before the first sample.
  std::optional<bool> EncoderPortOpen{};
  TDateTime EncoderPortSampledAt = 0;
  // The FIAS link: configured once its status has been reported; its state
  // and since when it holds (ProcessClock()).
  bool FiasLinkConfigured = false;
  TFiasLinkStatusKind FiasLink = TFiasLinkStatusKind::kNone;
  TDateTime FiasLinkSince = 0;
  // When the link last received a whole record (ProcessClock()); nullopt
  // before the first.
  std::optional<TDateTime> FiasLastRecord{};
  // The last card job; a key delete or a refused request is not one.
  std::optional<TLastCardJob> LastJob{};
  // A routing desk's key coders as they stood when the snapshot was taken,
  // in table order; empty on a desk that routes nothing.
  std::vector<TKeyCoderState> KeyCoders{};
};

// The state of this desk that a service manager or an operator is shown:
// the listener, the encoder port, the FIAS link and the last card job. The
// shell and the card-job service report into it (it is the process-wide
// card-job observer and FIAS record listener); readers take a snapshot.
//
// Thread-safe: every method may be called from any thread. mu_ guards the
// state and is held only to copy it; the change listener is called after mu_
// is released, under listenerMu_, so SetChangeListener returning means the
// old listener is not running and is never called again. Nothing fails.
class TDeskState : public TCardJobObserver, public TFiasRecordListener {
 public:
  TDeskState() = default;
  TDeskState(const TDeskState&) = delete;
  TDeskState& operator=(const TDeskState&) = delete;

  void ReportListenerServing(uint16_t port);
  void ReportListenerFailed(std::string error);
  void ReportEncoderPort(bool open);
  void ReportFiasLink(TFiasLinkStatusKind kind);
  // The same from the link's status text (TFiasLinkStatus::Text); a text that
  // is none of them is ignored.
  void ReportFiasLinkText(std::string_view text);
  // A routing desk's key coders (null: none): each snapshot shows their rows.
  void ReportKeyCoders(std::shared_ptr<const TKeyCoderStatus> coders);
  // The card-job observer: the job becomes the last one (a key delete or a
  // refused request changes nothing).
  void CardJobEnded(const TCardJobOutcome& outcome) override;
  // The FIAS record listener: notes the time. The change listener is not
  // told (a keep-alive every minute is no change worth a status line).
  void FiasRecordReceived() override;

  TDeskSnapshot Snapshot() const;

  // `listener` (empty: none) is called after each report that changed the
  // state, on the reporting thread; it must only hand the news on (post it
  // to another thread), never report here or wait.
  void SetChangeListener(std::function<void()> listener);

 private:
  // Applies `change` under mu_ and tells the listener when it returned true.
  void Update(const std::function<bool(TDeskSnapshot&)>& change);

  mutable std::mutex mu_;
  TDeskSnapshot state_;  // Guarded by mu_.
  std::shared_ptr<const TKeyCoderStatus> coders_;  // Guarded by mu_.
  std::mutex listenerMu_;
  std::function<void()> listener_;  // Guarded by listenerMu_.
};

// The program's desk state; null in a program that made none. Set once at
// start-up and never freed, as a connection thread left behind at shut-down
// may still report into it.
extern TDeskState* DeskState;
