#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/ClockUnit.h"
#include "common/StatusUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasRecordUnit.h"
#include "fiaslink/FiasClockUnit.h"
#include "fiaslink/FiasStreamUnit.h"

class TKeyCoderStatus;

// What one desk link is told when it is made.
struct TDeskLinkSetup {
  // Makes one connection to the desk into *stream, giving up as soon as
  // `stop` is set; the failure (its message says why, for the log) when there
  // is none.
  using TDial =
      std::function<TStatus(const std::atomic<bool>& stop, std::unique_ptr<TFiasStream>* stream)>;

  std::string KeyCoder;  // the coder's KC: names the link's records in the log
  std::string Name;      // the coder's name; may be empty
  std::string Address;   // the desk's "host:port", for the log
  TFiasEncoding Encoding = TFiasEncoding::kUtf8;
  TDial Dial;
  std::function<void(std::string_view line)> Log;  // any thread; may be empty
  std::shared_ptr<TKeyCoderStatus> Status;         // told online/offline; may be null
  const TClock* WallClock = &SystemClock();        // DA and TI of link records
  const TFiasClock* Clock = &SteadyFiasClock();    // every time limit
  std::chrono::milliseconds ReconnectDelay = std::chrono::seconds(5);
  // Called once, on the link's thread, when it has ended (Ended() is true); may be empty.
  std::function<void()> OnEnded;
};

// The routing desk's FIAS link to another desk's interface, on which we play
// the PMS's part: a thread of its own dials the desk, makes the handshake (LS,
// the desk's LD/LR/LA, our LA), sends LS after kIdleCheck without traffic and
// re-dials ReconnectDelay after every loss until shut-down. Forward sends one
// key record and waits for its answer. Each answer on the link is taken as the
// answer of the request sent before it, so any doubt (no answer in time, the
// connection lost, a record that is not the answer of the request, a record
// nobody asked for, no answer to our LS within kCheckWait) closes the
// connection and a fresh one is dialled: a late or stray answer is never
// taken for another request's.
//
// Threads: Forward from one thread at a time (the coder's worker); the other
// methods from any thread. The link's thread co-owns the link (started by
// Start), so a thread left behind by Stop never reaches freed memory. mu_ is
// taken before the status's and the log's (leaves). Nothing throws but Start.
class TDeskLink : public std::enable_shared_from_this<TDeskLink> {
 public:
  static constexpr std::chrono::seconds kIdleCheck{15};
  static constexpr std::chrono::seconds kCheckWait{10};
  static constexpr std::chrono::seconds kEndWait{2};

  enum class TOutcome {
    kAnswered,  // Answer and AnswerData hold the desk's answer
    kOffline,   // the link was not alive: nothing was sent
    kLost,      // sent, and no fitting answer came (the card may have been written)
    kClosing,   // shut-down had begun: nothing was sent
  };
  struct TForwarded {
    TOutcome Outcome = TOutcome::kOffline;
    std::optional<TFiasRecord> Answer;
    std::string AnswerData;  // the answer's bytes between STX and ETX, as the desk sent them
  };

  explicit TDeskLink(TDeskLinkSetup setup);
  ~TDeskLink();
  TDeskLink(const TDeskLink&) = delete;
  TDeskLink& operator=(const TDeskLink&) = delete;

  // Starts the link's thread. REQUIRES: the link is owned by a shared_ptr.
  // Throws std::system_error when no thread can be started.
  void Start();

  // True while the handshake is complete and no doubt has closed the link.
  bool Alive() const;

  // Sends `data` (the bytes between STX and ETX of `request`, in the link's
  // encoding) and waits for the desk's answer until `deadline`.
  TForwarded Forward(const TFiasRecord& request, std::string_view data, TFiasTime deadline);

  // No request is sent from now on; one at the desk waits for its answer at
  // most until `deadline`; then the link sends LE, waits at most kEndWait for
  // the desk's LE and ends.
  void BeginStop(TFiasTime deadline);
  // BeginStop and waits for the thread until `deadline`. False when it still
  // runs: it is then left to end by itself.
  bool Stop(TFiasTime deadline);
  // True once the thread has ended (or was never started).
  bool Ended() const;

 private:
  struct TConnection;
  struct TIncoming;
  enum class TSlot { kEmpty, kWaiting, kSent, kDone };

  void Main();
  // Serves one connection; why it never became a link (empty: it did).
  std::string_view Serve(TFiasStream& stream);
  // Why the handshake failed; empty when the link is alive.
  std::string_view Handshake(TConnection& c);
  // Each returns false when the connection is to be closed. REQUIRES: the link's thread.
  bool ServeIdle(TConnection& c);
  bool ServeRequest(TConnection& c);
  bool Check(TConnection& c);
  void End(TConnection& c);
  // The next record from the desk, each logged as it comes, until `deadline`.
  TIncoming Read(TConnection& c, std::optional<TFiasTime> deadline);
  // Sends one record (the bytes between STX and ETX) and logs it; false when the write failed.
  bool Send(TConnection& c, std::string_view data);
  bool SendControl(TConnection& c, const char* type);
  // "FIAS <KeyCoder>" in place of the leading "FIAS" of a record's log line.
  std::string Tagged(const std::string& line) const;
  bool WaitBeforeNextAttempt();
  void SetAlive(bool alive);
  void Finish(TOutcome outcome, std::optional<TFiasRecord> answer = {}, std::string data = {});
  std::string Names() const;
  void Log(std::string_view line) const;

  const TDeskLinkSetup setup_;

  mutable std::mutex mu_;
  std::condition_variable changed_;        // a request, a result, stop, the thread's end
  std::atomic<bool> stop_{false};          // shut-down has begun (also for Dial)
  std::optional<TFiasTime> stopDeadline_;  // Guarded by mu_.
  bool alive_ = false;                     // Guarded by mu_.
  bool ended_ = true;                      // Guarded by mu_. The thread is not running.
  TFiasStream* stream_ = nullptr;          // Guarded by mu_. The connection, for Wake.
  TSlot slot_ = TSlot::kEmpty;             // Guarded by mu_. The one request.
  std::optional<TFiasRecord> request_;     // Guarded by mu_. While the slot is Waiting or Sent.
  std::string requestData_;                // Guarded by mu_.
  TFiasTime requestDeadline_{};            // Guarded by mu_.
  TForwarded result_;                      // Guarded by mu_. When the slot is Done.
  std::thread thread_;
};
