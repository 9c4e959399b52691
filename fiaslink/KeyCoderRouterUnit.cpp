/*
 * Spreads key records over one queue and one worker thread per coder, so a slow coder holds up its
 * own queue and not the others'. Submit picks the coder and either answers on the caller's thread
 * (a refusal or a KD) or queues the record; Work takes it in turn, Serve runs it here or forwards
 * it over the desk link, and the answer goes to the record's sink. mu_ guards the queues, flags
 * and stop deadline, and is released before a record is served or answered. Nothing is queued
 * before Start or after BeginStop; from then on the workers empty their queues and end, and Stop
 * collects them.
 */
#include "fiaslink/KeyCoderRouterUnit.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "fias/FiasAnswerUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"

namespace {

constexpr std::string_view kKeyDelete = "KD";

// Answers made without the coder's encoder (fixed ASCII, as every CT).
constexpr std::string_view kRetry = "RY";
constexpr std::string_view kBusy = "BY";
constexpr std::string_view kUnable = "UR";
constexpr std::string_view kCtOffline = "Key coder offline";
constexpr std::string_view kCtLost = "Key coder lost, retry";
constexpr std::string_view kCtClosing = "Interface closing, retry later";
constexpr std::string_view kCtQueueFull = "Key coder queue full";
constexpr std::string_view kCtInterfaceError = "Interface error";

// "FIAS " + type + " 记录未转发（" + CT + "）", with the coder when there is one.
constexpr std::string_view kLogNotRoutedPrefix = "FIAS ";
constexpr std::string_view kLogCoderPrefix = "编码器 ";
constexpr std::string_view kLogCoderSuffix = " 的 ";
constexpr std::string_view kLogNotRoutedInfix = " 记录未转发（";
constexpr std::string_view kLogNotRoutedSuffix = "）";
constexpr std::string_view kLogJobErrorPrefix = "FIAS 处理 ";  // + type + infix + what
constexpr std::string_view kLogJobErrorInfix = " 记录出错：";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

TKeyCoderRouter::TKeyCoderRouter(TKeyCoderRouterSetup setup) : setup_(std::move(setup)) {
  for (const TKeyCoder& coder : setup_.Table.Coders()) {
    auto entry = std::make_unique<TCoder>();
    entry->Coder = coder;
    // No worker exists yet, so a router that was never started counts as Settled as soon as a stop
    // begins; Start clears this.
    entry->Ended = true;
    coders_.push_back(std::move(entry));
  }
}

TKeyCoderRouter::~TKeyCoderRouter() {
  // Workers co-own the router: each is done, or this runs on the last of them.
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    if (!coder->Worker.joinable()) continue;
    // The last reference may be the one a worker's own lambda held, and a thread cannot join
    // itself. Leaving it joinable is no choice either: destroying a joinable std::thread ends the
    // program.
    if (coder->Worker.get_id() == std::this_thread::get_id()) {
      coder->Worker.detach();
    } else {
      coder->Worker.join();
    }
  }
}

void TKeyCoderRouter::Start() {
  std::scoped_lock lock(mu_);
  if (started_) return;
  started_ = true;
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    const TKeyCoder& row = coder->Coder;
    if (setup_.Status) setup_.Status->Add(row.KeyCoder, row.Name, row.Local);
    if (!row.Local) {
      TDeskLinkSetup desk;
      desk.KeyCoder = row.KeyCoder;
      desk.Name = row.Name;
      desk.Address = row.DeskAddress();
      desk.Encoding = setup_.Encoding;
      desk.Dial = setup_.DialFor ? setup_.DialFor(row) : TDeskLinkSetup::TDial{};
      desk.Log = setup_.Log;
      desk.Status = setup_.Status;
      desk.WallClock = setup_.WallClock;
      desk.Clock = setup_.Clock;
      desk.ReconnectDelay = setup_.ReconnectDelay;
      // A desk link may outlive the router (left behind at shut-down).
      desk.OnEnded = [weak = weak_from_this()] {
        if (const std::shared_ptr<TKeyCoderRouter> router = weak.lock()) router->NotifyIfSettled();
      };
      coder->Desk = std::make_shared<TDeskLink>(std::move(desk));
      coder->Desk->Start();
    }
    coder->Ended = false;
    // The captured shared_ptr keeps coders_, and so the raw pointer c, valid for as long as the
    // worker runs. Work locks mu_ first, so no worker gets going before this loop is done.
    coder->Worker = std::thread([self = shared_from_this(), c = coder.get()] { self->Work(*c); });
  }
}

void TKeyCoderRouter::Submit(TFiasRecord request, std::string data,
                             std::shared_ptr<TRoutedAnswerSink> sink) {
  const TKeyCoderChoice choice = ChooseKeyCoder(setup_.Table, setup_.DefaultKeyCoder, request);
  if (choice.Coder == nullptr) {
    Log(Concat({kLogNotRoutedPrefix, request.Type(), kLogNotRoutedInfix, choice.RefusalCt,
                kLogNotRoutedSuffix}));
    Answer(sink, {FiasRefusal(request, kUnable, choice.RefusalCt, setup_.WallClock->Now()), {}});
    return;
  }
  // Tested after the choice above, so a KD for which no coder could be chosen has already been
  // refused with UR.
  if (request.Type() == kKeyDelete) {
    // A check-out needs no encoder: it never waits for one, nor fails with it.
    Answer(sink, RunHere(request));
    return;
  }
  TCoder* coder = nullptr;
  for (const std::unique_ptr<TCoder>& c : coders_) {
    if (c->Coder.KeyCoder == choice.Coder->KeyCoder) coder = c.get();
  }
  std::string_view refusal;
  std::string_view as = kRetry;
  {
    std::scoped_lock lock(mu_);
    // Tested under the same lock as the push. A worker leaves once it sees a stop and an empty
    // queue under mu_, so no record can slip in behind a worker that has gone.
    if (coder == nullptr || stopDeadline_ || !started_) {
      refusal = kCtClosing;
    } else if (coder->Desk && !coder->Desk->Alive()) {
      refusal = kCtOffline;
    } else if (coder->Waiting.size() >= kMaxWaiting) {
      // Waiting leaves out the record being served: with kMaxWaiting at 16, a coder serving one
      // holds 17 in all and the 18th is answered BY.
      refusal = kCtQueueFull;
      as = kBusy;
    } else {
      coder->Waiting.push_back({std::move(request), std::move(data), std::move(sink)});
      ReportWaitingLocked(*coder);
      // All workers and Stop share this condition variable; notify_one could wake another coder's
      // worker, which would just go back to sleep.
      changed_.notify_all();
      return;
    }
  }
  if (as == kRetry && coder != nullptr && setup_.Status) {
    setup_.Status->CountAnsweredRetry(coder->Coder.KeyCoder);
  }
  Log(Concat({kLogNotRoutedPrefix, kLogCoderPrefix, choice.Coder->KeyCoder, kLogCoderSuffix,
              request.Type(), kLogNotRoutedInfix, refusal, kLogNotRoutedSuffix}));
  Answer(sink, {FiasRefusal(request, as, refusal, setup_.WallClock->Now()), {}});
}

std::vector<TFiasRecord> TKeyCoderRouter::Forget(const TRoutedAnswerSink* sink) {
  std::vector<TFiasRecord> dropped;
  std::scoped_lock lock(mu_);
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    std::deque<TEntry> kept;
    for (TEntry& entry : coder->Waiting) {
      // Matched by address. A record its worker has already taken is no longer in Waiting, so it
      // is not found here.
      if (entry.Sink.get() == sink) {
        dropped.push_back(std::move(entry.Request));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    if (kept.size() != coder->Waiting.size()) {
      coder->Waiting.swap(kept);
      ReportWaitingLocked(*coder);
    }
  }
  return dropped;
}

void TKeyCoderRouter::Work(TCoder& coder) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (coder.Waiting.empty() && !stopDeadline_) {
      setup_.Clock->WaitUntil(lock, changed_, std::nullopt);
    }
    // Reached with an empty queue only when stopping. Records still waiting at that moment are
    // taken first: with three left, the loop runs three more times before it ends.
    if (coder.Waiting.empty()) break;
    TEntry entry = std::move(coder.Waiting.front());
    coder.Waiting.pop_front();
    // Set under the same lock as the pop, so the reported count does not dip: three waiting become
    // two plus the one running, still three, and two once it is answered.
    coder.Running = true;
    ReportWaitingLocked(coder);
    // Serving can last as long as the desk takes, and Serve calls Stopping, which locks mu_
    // itself; holding it here would deadlock.
    lock.unlock();
    Answer(entry.Sink, Serve(coder, entry));
    lock.lock();
    coder.Running = false;
    ReportWaitingLocked(coder);
  }
  coder.Ended = true;
  changed_.notify_all();
  lock.unlock();
  NotifyIfSettled();
}

TRoutedAnswer TKeyCoderRouter::Serve(TCoder& coder, const TEntry& entry) {
  const TFiasRecord& request = entry.Request;
  if (coder.Desk == nullptr) return RunHere(request);
  if (Stopping()) return Retry(coder, request, kCtClosing);
  // The time runs from the record's turn, not from Submit: with 30 s allowed, a record queued
  // behind one that takes 20 s has until second 50.
  const TFiasTime deadline = setup_.Clock->Now() + setup_.DeskAnswer;
  TDeskLink::TForwarded forwarded = coder.Desk->Forward(request, entry.Data, deadline);
  switch (forwarded.Outcome) {
    case TDeskLink::TOutcome::kAnswered:
      return {std::move(*forwarded.Answer), std::move(forwarded.AnswerData)};
    case TDeskLink::TOutcome::kOffline:
      return Retry(coder, request, kCtOffline);
    case TDeskLink::TOutcome::kLost:
      return Retry(coder, request, kCtLost);
    case TDeskLink::TOutcome::kClosing:
      break;
  }
  return Retry(coder, request, kCtClosing);
}

// Runs on the local coder's worker, or for a KD on the thread that called Submit, so Handle may be
// called from several threads at once. An empty Handle, no answer and a std::exception all end as
// UR. Call without mu_, since the stopping callback locks it.
TRoutedAnswer TKeyCoderRouter::RunHere(const TFiasRecord& request) {
  std::optional<TFiasRecord> answer;
  try {
    answer = setup_.Handle ? setup_.Handle(request, [this] { return Stopping(); }) : std::nullopt;
  } catch (const std::exception& e) {
    Log(Concat({kLogJobErrorPrefix, request.Type(), kLogJobErrorInfix, e.what()}));
  }
  if (!answer) answer = FiasRefusal(request, kUnable, kCtInterfaceError, setup_.WallClock->Now());
  return {std::move(*answer), {}};
}

TRoutedAnswer TKeyCoderRouter::Retry(TCoder& coder, const TFiasRecord& request,
                                     std::string_view ct) {
  if (setup_.Status) setup_.Status->CountAnsweredRetry(coder.Coder.KeyCoder);
  Log(Concat({kLogNotRoutedPrefix, kLogCoderPrefix, coder.Coder.KeyCoder, kLogCoderSuffix,
              request.Type(), kLogNotRoutedInfix, ct, kLogNotRoutedSuffix}));
  return {FiasRefusal(request, kRetry, ct, setup_.WallClock->Now()), {}};
}

void TKeyCoderRouter::Answer(const std::shared_ptr<TRoutedAnswerSink>& sink,
                             TRoutedAnswer answer) const {
  if (sink) sink->Answered(std::move(answer));
}

void TKeyCoderRouter::ReportWaitingLocked(const TCoder& coder) const {
  if (setup_.Status) {
    setup_.Status->SetWaiting(coder.Coder.KeyCoder, coder.Waiting.size() + (coder.Running ? 1 : 0));
  }
}

void TKeyCoderRouter::BeginStop(TFiasTime deadline, std::function<void()> settled) {
  {
    std::scoped_lock lock(mu_);
    // A later call may replace the listener but not the deadline; Stop passes none and so keeps
    // the one set before.
    if (settled) settled_ = std::move(settled);
    if (!stopDeadline_) {
      stopDeadline_ = deadline;
      for (const std::unique_ptr<TCoder>& coder : coders_) {
        if (coder->Desk) coder->Desk->BeginStop(deadline);
      }
      changed_.notify_all();
    }
  }
  // Needed when everything had already ended, as no thread is then left to report it. Outside the
  // lock because Settled takes mu_ again.
  NotifyIfSettled();
}

void TKeyCoderRouter::NotifyIfSettled() const {
  if (!Settled()) return;
  std::function<void()> settled;
  {
    std::scoped_lock lock(mu_);
    // Copied so that the listener runs without mu_ and may call back into the router. It can be
    // called more than once.
    settled = settled_;
  }
  if (settled) settled();
}

bool TKeyCoderRouter::Settled() const {
  std::scoped_lock lock(mu_);
  if (!stopDeadline_) return false;
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    if (!coder->Ended || (coder->Desk && !coder->Desk->Ended())) return false;
  }
  return true;
}

// Must not be called from a settled listener running on a worker, which would then join itself.
// The deadline is one point in time shared by all waits, not an allowance per coder. A remote
// coder can add two to the result, its worker and its desk link.
int TKeyCoderRouter::Stop(TFiasTime deadline) {
  BeginStop(deadline);
  int leftBehind = 0;
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      while (!coder->Ended && setup_.Clock->Now() < deadline) {
        setup_.Clock->WaitUntil(lock, changed_, deadline);
      }
      ended = coder->Ended;
    }
    // False for a router never started, and for workers an earlier Stop already joined or
    // detached.
    if (!coder->Worker.joinable()) continue;
    if (ended) {
      // Joined without mu_, because a worker locks it once more in NotifyIfSettled after setting
      // Ended.
      coder->Worker.join();
    } else {
      coder->Worker.detach();  // co-owns the router; ends by itself
      ++leftBehind;
    }
  }
  for (const std::unique_ptr<TCoder>& coder : coders_) {
    if (coder->Desk && !coder->Desk->Stop(deadline)) ++leftBehind;
  }
  return leftBehind;
}

bool TKeyCoderRouter::Stopping() const {
  std::scoped_lock lock(mu_);
  return stopDeadline_.has_value();
}

void TKeyCoderRouter::Log(std::string_view line) const {
  if (setup_.Log) setup_.Log(line);
}
