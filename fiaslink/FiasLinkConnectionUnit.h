#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ClockUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasLinkSessionUnit.h"
#include "fias/FiasRecordUnit.h"
#include "fiaslink/FiasClockUnit.h"
#include "fiaslink/FiasLinkStatusUnit.h"
#include "fiaslink/FiasStreamUnit.h"
#include "fiaslink/KeyCoderRouterUnit.h"

// What every connection of one FIAS link is told.
struct TFiasLinkSetup {
  using THandler = std::function<std::optional<TFiasRecord>(const TFiasRecord& request,
                                                            const std::function<bool()>& stopping)>;
  using TLogSink = std::function<void(std::string_view line)>;

  TFiasLinkOptions Session;  // version, record lists, keep-alive, encoding
  // Runs the job of a key record and gives its answer (nullopt: none); see
  // TFiasKeyJobs::Handle. Called on a connection's job thread; may be called
  // from several connections' threads at once.
  THandler Handle;
  // With a key-coder table: serves every key record on the coder it names
  // (the local coder's through Handle); null: every record runs on Handle.
  std::shared_ptr<TKeyCoderRouter> Router;
  TLogSink Log;                             // one line per call; any thread
  std::shared_ptr<TFiasLinkStatus> Status;  // may be null
  // The status after the link is lost: Disconnected (listen mode) or
  // Reconnecting (connect mode).
  TFiasLinkStatusKind StatusAfterLoss = TFiasLinkStatusKind::kDisconnected;
  const TClock* WallClock = &SystemClock();      // DA and TI of link records
  const TFiasClock* Clock = &SteadyFiasClock();  // every time limit
};

// One connection of the FIAS link, driven by the thread that calls Run: the
// link session (fias/FiasLinkSessionUnit.h) over a stream, with the key
// records run beside the reading (one after another on a job thread of its
// own, at most kMaxPendingRecords waiting; or on the setup's Router), so an LS
// is answered and an LE ends the link while a job runs. Each answer leaves as
// soon as it is ready while this connection carries the link; otherwise the
// link (TFiasLink) gets it to hold for the next live session. It ends when the
// PMS ends it, on Supersede, or after BeginStop once what came is answered (or
// its deadline passed) and LE is exchanged. Rules: docs/fias-link.md, "The
// link".
//
// Threads: Run on one thread (the reader); Supersede, Pass, BeginStop and Wake
// from any thread while Run runs. The session, framer and writes belong to the
// reader; mu_ guards what the reader, the job thread and other threads share.
// Lock order: the link's lock, then the routed answers' inbox's, then mu_,
// then the stream's. Nothing throws out of Run.
class TFiasLinkConnection {
 public:
  static constexpr size_t kMaxPendingRecords = 16;
  static constexpr std::chrono::seconds kQuietBeforeReport{1};

  // Tells the link of each change of the session's state (on the reader);
  // for Alive, true when this connection now carries the link.
  using TStateSink = std::function<bool(TFiasLinkConnection&, TFiasLinkState)>;
  // Hands the link an answer this connection cannot send (on the reader).
  using TAnswerSink = std::function<void(TFiasLinkConnection&, TFiasRecord)>;
  // Hands the link the answer of a routed record that came after the
  // connection ended (on a router's thread).
  using TOrphanSink = std::function<void(TFiasRecord)>;

  // `setup` and `stream` must outlive the connection; `peer` names it in log lines.
  TFiasLinkConnection(const TFiasLinkSetup& setup, TFiasStream& stream, std::string peer,
                      TStateSink stateChanged, TAnswerSink unsent, TOrphanSink orphaned = {});
  ~TFiasLinkConnection();
  TFiasLinkConnection(const TFiasLinkConnection&) = delete;
  TFiasLinkConnection& operator=(const TFiasLinkConnection&) = delete;

  // Drives the connection until it ends. Returns with the job thread ended.
  void Run();

  // A newer connection has taken the link over.
  void Supersede();
  bool Superseded() const;
  // Answers held by the link, to go out on this connection, before its own
  // when `first`. Any thread; the reader sends them.
  void Pass(std::vector<TFiasRecord> answers, bool first);
  // The interface is closing: answer what came until `answerDeadline`, then LE.
  void BeginStop(TFiasTime answerDeadline);
  // Makes the reader look again at what the other threads share. Any thread.
  void Wake() { stream_.Wake(); }

  const std::string& Peer() const { return peer_; }

 private:
  class TInbox;
  // An answer for the reader to send: Data, when not empty, is the record's
  // bytes between STX and ETX as a desk wrote them, relayed as they are.
  struct TOutgoing {
    std::optional<TFiasRecord> Record;
    std::string Data;
  };
  // What the reader learns of the other threads at each turn.
  struct TTurn {
    bool Superseded = false;
    bool JobsIdle = false;    // no job, record or answer of its own waits
    bool RoutedIdle = false;  // no routed record awaits its answer
    std::optional<TFiasTime> StopDeadline;
  };

  void RunLoop();
  TTurn Turn() const;
  // Ends the connection at shut-down or after a take-over when it is time;
  // true when it acted.
  bool EndIfDue(TFiasTime now, const TTurn& turn);
  // One read until the first of the session's, the shut-down's and the quiet
  // report's deadlines, and what came of it.
  void ReadOnce(const TTurn& turn, std::optional<TFiasTime> quietAt);
  // Writes the step's lines, sends its frames, reports its state, queues its
  // record (whose bytes between STX and ETX were *data, when known), notes
  // its close. REQUIRES: the reader.
  void Do(TFiasLinkStep step, const std::string* data = nullptr);
  void Route(TFiasRecord record, const std::string& data);
  void TakeRouted(TRoutedAnswer answer);
  // No routed answer reaches this connection from now on; its routed records
  // not yet started are dropped (logged with `prefix`).
  void DetachRouted(std::string_view prefix);
  void Lost(std::string_view why);
  // Logs what the framer still holds once the connection is done.
  void ReportRest();
  void DeliverAnswers();
  void Enqueue(TFiasRecord record);
  void JobThreadMain();
  void FinishJobs();
  bool Stopping() const;
  void Log(std::string_view line) const;

  const TFiasLinkSetup& setup_;
  TFiasStream& stream_;
  const std::string peer_;
  const TStateSink stateChanged_;
  const TAnswerSink unsent_;
  const std::shared_ptr<TInbox> inbox_;  // with a router: where its answers come

  // The reader's own.
  TFiasLinkSession session_;
  TFiasFramer framer_;
  bool closed_ = false;       // the connection is done: nothing more is read or sent
  bool ending_ = false;       // LE sent at shut-down
  bool closeLogged_ = false;  // the end of the connection has its log line
  bool carriesLink_ = false;  // answers may go out on this session
  TFiasTime lastBytesAt_{};   // when bytes last arrived

  mutable std::mutex mu_;
  std::condition_variable jobsChanged_;    // tells the job thread
  std::deque<TFiasRecord> pending_;        // Guarded by mu_.
  std::deque<TOutgoing> answers_;          // Guarded by mu_. For the reader to send.
  size_t routed_ = 0;                      // Guarded by mu_. Routed, not yet answered.
  bool running_ = false;                   // Guarded by mu_. A job is running.
  bool jobsEnd_ = false;                   // Guarded by mu_. The job thread is to end.
  bool superseded_ = false;                // Guarded by mu_.
  std::optional<TFiasTime> stopDeadline_;  // Guarded by mu_. Set by BeginStop.
  std::thread jobThread_;                  // started by the reader, joined by Run
};
