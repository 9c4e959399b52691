#pragma once

#include <chrono>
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
#include "fias/FiasCodecUnit.h"
#include "fias/FiasRecordUnit.h"
#include "fiaslink/DeskLinkUnit.h"
#include "fiaslink/FiasClockUnit.h"
#include "fiaslink/KeyCoderTableUnit.h"

class TKeyCoderStatus;

// The answer to one routed key record: Record always; Data, when the answer
// came from a desk, its bytes between STX and ETX as the desk sent them (empty
// when the routing desk made the answer).
struct TRoutedAnswer {
  TFiasRecord Record{"KA"};
  std::string Data;
};

// Where the answers of one PMS connection's routed records go. Called on the
// router's threads, or on the submitting thread for an answer given at once.
class TRoutedAnswerSink {
 public:
  virtual ~TRoutedAnswerSink() = default;
  virtual void Answered(TRoutedAnswer answer) = 0;
};

// What the router is told when it is made.
struct TKeyCoderRouterSetup {
  using THandler = std::function<std::optional<TFiasRecord>(const TFiasRecord& request,
                                                            const std::function<bool()>& stopping)>;
  // The dialler of one remote coder's desk.
  using TDialFor = std::function<TDeskLinkSetup::TDial(const TKeyCoder& coder)>;

  TKeyCoderTable Table;
  std::string DefaultKeyCoder;  // a KeyCoder of Table, or empty
  std::chrono::seconds DeskAnswer{30};
  // The local coder's jobs (TFiasKeyJobs::Handle), and every KD.
  THandler Handle;
  TDialFor DialFor;
  TFiasEncoding Encoding = TFiasEncoding::kUtf8;
  std::function<void(std::string_view line)> Log;  // any thread; may be empty
  std::shared_ptr<TKeyCoderStatus> Status;         // may be null
  const TClock* WallClock = &SystemClock();
  const TFiasClock* Clock = &SteadyFiasClock();
  std::chrono::milliseconds ReconnectDelay = std::chrono::seconds(5);
};

// Serves each key record on the coder that it names (ChooseKeyCoder): a local
// coder's records run on this desk's card jobs, a remote coder's KR, KZ and KM
// go to its desk over a desk link (TDeskLink) as received, and the desk's
// answer comes back as the desk sent it; every KD is answered by this desk's
// jobs at once, whatever the coder's state. Each coder has its own queue (at
// most kMaxWaiting records behind the one running, more are answered BY) and
// worker, so coders serve at the same time and one that stalls delays no
// other; one coder's records run in arrival order. A remote coder whose desk
// link is not alive answers RY at once; one whose desk does not answer within
// DeskAnswer, or whose link is lost while the desk has the request, answers RY
// and the link is dialled afresh. Rules: docs/fias-link.md, "Several encoders".
//
// Shut-down: BeginStop answers every record not yet started RY, bounds the
// ones at desks by its deadline, and then ends the desk links with LE; Stop
// waits for the workers and desk links.
//
// Thread-safe. Workers and desk links co-own the router, so a thread left
// behind by Stop never reaches freed memory. Lock order: mu_, then a desk
// link's, then the status's and the log's (leaves); a sink is called with no
// lock held. Nothing throws but Start.
class TKeyCoderRouter : public std::enable_shared_from_this<TKeyCoderRouter> {
 public:
  static constexpr size_t kMaxWaiting = 16;

  explicit TKeyCoderRouter(TKeyCoderRouterSetup setup);
  ~TKeyCoderRouter();
  TKeyCoderRouter(const TKeyCoderRouter&) = delete;
  TKeyCoderRouter& operator=(const TKeyCoderRouter&) = delete;

  // Adds the coders to the status, starts a worker per coder and a desk link
  // per remote coder. REQUIRES: owned by a shared_ptr. Throws std::system_error
  // when a thread cannot be started.
  void Start();

  // Serves `request` (a key record: KR, KD, KZ, KM), whose bytes between STX
  // and ETX were `data`; its answer goes to `sink`, at once or later.
  void Submit(TFiasRecord request, std::string data, std::shared_ptr<TRoutedAnswerSink> sink);
  // Takes back the records of `sink` not yet started (their PMS connection
  // ended) and returns them; records already started are answered to the sink.
  std::vector<TFiasRecord> Forget(const TRoutedAnswerSink* sink);

  // `settled`, when given, is called (on a router's thread, or here) each
  // time the router may have become Settled.
  void BeginStop(TFiasTime deadline, std::function<void()> settled = {});
  // True once shut-down has begun and every worker and desk link has ended.
  bool Settled() const;
  // BeginStop and waits for the threads until `deadline`; how many were still
  // running when it gave up (0: all ended).
  int Stop(TFiasTime deadline);

 private:
  struct TEntry {
    TFiasRecord Request;
    std::string Data;
    std::shared_ptr<TRoutedAnswerSink> Sink;
  };
  struct TCoder {
    TKeyCoder Coder;
    std::shared_ptr<TDeskLink> Desk;  // remote coders only
    std::deque<TEntry> Waiting;       // Guarded by mu_.
    bool Running = false;             // Guarded by mu_. A record is being served.
    bool Ended = false;               // Guarded by mu_. The worker has returned.
    std::thread Worker;
  };

  void Work(TCoder& coder);
  TRoutedAnswer Serve(TCoder& coder, const TEntry& entry);
  // The answer of this desk's jobs (the local coder's records, every KD).
  TRoutedAnswer RunHere(const TFiasRecord& request);
  TRoutedAnswer Retry(TCoder& coder, const TFiasRecord& request, std::string_view ct);
  void Answer(const std::shared_ptr<TRoutedAnswerSink>& sink, TRoutedAnswer answer) const;
  void ReportWaitingLocked(const TCoder& coder) const;  // REQUIRES: mu_ held.
  bool Stopping() const;
  // Tells the BeginStop listener when the router is Settled.
  void NotifyIfSettled() const;
  void Log(std::string_view line) const;

  const TKeyCoderRouterSetup setup_;
  std::vector<std::unique_ptr<TCoder>> coders_;  // in table order; fixed after construction
  mutable std::mutex mu_;
  std::condition_variable changed_;        // a record waits, stop, a worker ended
  std::optional<TFiasTime> stopDeadline_;  // Guarded by mu_.
  std::function<void()> settled_;          // Guarded by mu_. BeginStop's listener.
  bool started_ = false;                   // Guarded by mu_.
};
