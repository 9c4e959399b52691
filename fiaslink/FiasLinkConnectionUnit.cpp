#include "fiaslink/FiasLinkConnectionUnit.h"

#include <exception>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "fias/FiasAnswerUnit.h"
#include "fias/FiasLogUnit.h"
#include "fiaslink/FiasRecordListenerUnit.h"

namespace {

// Link event lines.
constexpr std::string_view kLogConnected = "FIAS 连接已建立：";         // + peer
constexpr std::string_view kLogClosedByPeer = "FIAS PMS 关闭了连接：";  // + peer
constexpr std::string_view kLogFailedPrefix = "FIAS 连接中断：";        // + peer + "，" + why
constexpr std::string_view kLogWriteFailedPrefix = "FIAS 发送失败，连接中断：";     // + peer + ...
constexpr std::string_view kLogClosedPrefix = "FIAS 连接已关闭：";                  // + peer
constexpr std::string_view kLogSuperseded = "FIAS 新连接已接管链路，关闭旧连接：";  // + peer
constexpr std::string_view kLogDroppedPrefix = "FIAS 连接已结束，未执行的 ";  // + type + suffix
constexpr std::string_view kLogTakenOverPrefix = "FIAS 链路已由新连接接管，未执行的 ";
constexpr std::string_view kLogDroppedSuffix = " 记录已放弃";
constexpr std::string_view kLogTooManyPrefix = "FIAS 待处理的记录过多，忽略 ";  // + type + suffix
constexpr std::string_view kLogIgnoredSuffix = " 记录";
constexpr std::string_view kLogJobErrorPrefix = "FIAS 处理 ";  // + type + infix + what
constexpr std::string_view kLogJobErrorInfix = " 记录出错：";
constexpr std::string_view kLogNoJobThread = "FIAS 无法启动处理线程：";  // + what

// The answer to a key record that finds the queue full.
constexpr std::string_view kBusy = "BY";
constexpr std::string_view kCtQueueFull = "Queue full";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

// Where the answers of the connection's routed records come: to the
// connection while it runs, to the link once it has ended. Lock order: mu_,
// then the connection's; the link is told with no lock held.
class TFiasLinkConnection::TInbox : public TRoutedAnswerSink {
 public:
  TInbox(TFiasLinkConnection* owner, TOrphanSink orphaned)
      : owner_(owner), orphaned_(std::move(orphaned)) {}

  void Answered(TRoutedAnswer answer) override {
    {
      std::scoped_lock lock(mu_);
      if (owner_ != nullptr) {
        owner_->TakeRouted(std::move(answer));
        return;
      }
    }
    if (orphaned_) orphaned_(std::move(answer.Record));
  }

  void Detach() {
    std::scoped_lock lock(mu_);
    owner_ = nullptr;
  }

 private:
  std::mutex mu_;
  TFiasLinkConnection* owner_;  // Guarded by mu_. Null once the connection ended.
  const TOrphanSink orphaned_;
};

TFiasLinkConnection::TFiasLinkConnection(const TFiasLinkSetup& setup, TFiasStream& stream,
                                         std::string peer, TStateSink stateChanged,
                                         TAnswerSink unsent, TOrphanSink orphaned)
    : setup_(setup),
      stream_(stream),
      peer_(std::move(peer)),
      stateChanged_(std::move(stateChanged)),
      unsent_(std::move(unsent)),
      inbox_(setup.Router ? std::make_shared<TInbox>(this, std::move(orphaned)) : nullptr),
      session_(setup.Session, *setup.WallClock) {}

TFiasLinkConnection::~TFiasLinkConnection() {
  // Run joins the job thread on every path; this is the backstop.
  if (jobThread_.joinable()) FinishJobs();
}

void TFiasLinkConnection::Run() {
  try {
    RunLoop();
  } catch (const std::exception& e) {
    // Out of memory or threads: the connection ends, the link goes on.
    Log(Concat({kLogFailedPrefix, peer_, "，", e.what()}));
    closeLogged_ = true;
    if (!closed_) {
      closed_ = true;
      if (const std::optional<TFiasLinkState> state =
              session_.ConnectionLost(setup_.Clock->Now()).NewState) {
        carriesLink_ = false;
        if (stateChanged_) stateChanged_(*this, *state);
      }
    }
  }
  // The PMS sees the end now, also while a job of this connection still runs.
  stream_.Shutdown();
  FinishJobs();
}

void TFiasLinkConnection::RunLoop() {
  Log(Concat({kLogConnected, peer_}));
  lastBytesAt_ = setup_.Clock->Now();
  Do(session_.Connected(lastBytesAt_));
  while (!closed_) {
    DeliverAnswers();
    if (closed_) break;
    const TFiasTime now = setup_.Clock->Now();
    // A peer that went quiet after bytes outside a record (one that writes
    // its records unframed) is shown what it sent without waiting for an STX.
    std::optional<TFiasTime> quietAt;
    if (framer_.HoldsOutsideBytes()) {
      quietAt = lastBytesAt_ + kQuietBeforeReport;
      TFiasFrame held;
      if (now >= *quietAt && framer_.FlushOutside(&held)) {
        Do(session_.FrameReceived(now, held));
        continue;
      }
    }
    const TTurn turn = Turn();
    if (EndIfDue(now, turn)) continue;
    ReadOnce(turn, quietAt);
  }
  ReportRest();
  if (!closeLogged_) Log(Concat({kLogClosedPrefix, peer_}));
}

TFiasLinkConnection::TTurn TFiasLinkConnection::Turn() const {
  TTurn turn;
  {
    std::scoped_lock lock(mu_);
    turn.Superseded = superseded_;
    turn.StopDeadline = stopDeadline_;
    turn.JobsIdle = !running_ && pending_.empty() && answers_.empty();
    turn.RoutedIdle = routed_ == 0;
  }
  // At shut-down the desk links end before the PMS link does.
  if (turn.StopDeadline && setup_.Router && !setup_.Router->Settled()) turn.RoutedIdle = false;
  return turn;
}

bool TFiasLinkConnection::EndIfDue(TFiasTime now, const TTurn& turn) {
  const bool idle = turn.JobsIdle && turn.RoutedIdle;
  if (turn.StopDeadline && !ending_ && (idle || now >= *turn.StopDeadline)) {
    ending_ = true;
    Do(session_.ShutDown(now));
    if (!closed_ && !session_.NextDeadline()) closed_ = true;
    return true;
  }
  // Routed records of a connection taken over are answered through the link.
  if (turn.Superseded && turn.JobsIdle && !ending_) {
    Log(Concat({kLogSuperseded, peer_}));
    closeLogged_ = true;
    closed_ = true;
    Do(session_.ConnectionLost(now));
    return true;
  }
  return false;
}

void TFiasLinkConnection::ReadOnce(const TTurn& turn, std::optional<TFiasTime> quietAt) {
  std::optional<TFiasTime> deadline = session_.NextDeadline();
  const auto sooner = [&deadline](std::optional<TFiasTime> other) {
    if (other && (!deadline || *other < *deadline)) deadline = other;
  };
  if (turn.StopDeadline && !ending_) sooner(turn.StopDeadline);
  sooner(quietAt);
  std::string bytes;
  const TFiasStream::TReadResult read = stream_.Read(&bytes, deadline);
  switch (read.What) {
    case TFiasStream::TRead::kBytes: {
      lastBytesAt_ = setup_.Clock->Now();
      framer_.Append(bytes);
      TFiasFrame frame;
      while (!closed_ && framer_.Next(&frame)) {
        if (frame.Kind == TFiasFrame::TKind::kRecord) TellFiasRecordReceived();
        Do(session_.FrameReceived(setup_.Clock->Now(), frame), &frame.Data);
      }
      break;
    }
    case TFiasStream::TRead::kTimedOut:
      Do(session_.Tick(setup_.Clock->Now()));
      break;
    case TFiasStream::TRead::kWoken:
      break;
    case TFiasStream::TRead::kClosed:
      Lost({});
      break;
    case TFiasStream::TRead::kFailed:
      Lost(read.Failure.Message());
      break;
  }
}

void TFiasLinkConnection::ReportRest() {
  // The session takes no frames once closed; what the peer sent last is
  // still worth a line.
  TFiasFrame rest;
  while (framer_.Next(&rest)) {
    if (rest.Kind == TFiasFrame::TKind::kDropped) {
      Log(FiasDropLine(rest, setup_.Session.Encoding));
    }
  }
  if (framer_.Finish(&rest)) Log(FiasDropLine(rest, setup_.Session.Encoding));
}

void TFiasLinkConnection::Do(TFiasLinkStep step, const std::string* data) {
  for (const std::string& line : step.LogLines) Log(line);
  for (const std::string& frame : step.Frames) {
    if (closed_) break;
    const TStatus sent = stream_.Write(frame);
    if (!sent.IsOk()) {
      Log(Concat({kLogWriteFailedPrefix, peer_, "，", sent.Message()}));
      closeLogged_ = true;
      closed_ = true;
      const TFiasLinkStep lost = session_.ConnectionLost(setup_.Clock->Now());
      if (lost.NewState) step.NewState = lost.NewState;
      step.Record.reset();
    }
  }
  if (step.NewState) {
    const bool alive = *step.NewState == TFiasLinkState::kAlive;
    const bool carries = stateChanged_ ? stateChanged_(*this, *step.NewState) : alive;
    carriesLink_ = alive && carries;
    // Answers the link held for this session go out before anything else.
    if (carriesLink_) DeliverAnswers();
  }
  if (step.Record && !closed_) {
    if (setup_.Router && data != nullptr && IsFiasKeyRecordType(step.Record->Type())) {
      Route(std::move(*step.Record), *data);
    } else {
      Enqueue(std::move(*step.Record));
    }
  }
  if (step.Close) closed_ = true;
}

void TFiasLinkConnection::Lost(std::string_view why) {
  closeLogged_ = true;
  if (why.empty()) {
    Log(Concat({kLogClosedByPeer, peer_}));
  } else {
    Log(Concat({kLogFailedPrefix, peer_, "，", why}));
  }
  TFiasFrame rest;
  if (framer_.Finish(&rest)) Do(session_.FrameReceived(setup_.Clock->Now(), rest));
  closed_ = true;
  Do(session_.ConnectionLost(setup_.Clock->Now()));
}

void TFiasLinkConnection::DeliverAnswers() {
  std::deque<TOutgoing> answers;
  {
    std::scoped_lock lock(mu_);
    answers.swap(answers_);
  }
  for (TOutgoing& answer : answers) {
    if (!answer.Record) continue;
    if (!closed_ && carriesLink_ && session_.State() == TFiasLinkState::kAlive) {
      // A desk's answer goes out as the desk wrote it.
      Do(answer.Data.empty() ? session_.Send(setup_.Clock->Now(), *answer.Record)
                             : session_.Relay(setup_.Clock->Now(), answer.Data));
    } else if (Stopping() || !unsent_) {
      // Nobody will take it: the session says in the log that it is not sent.
      Do(session_.Send(setup_.Clock->Now(), *answer.Record));
    } else {
      unsent_(*this, std::move(*answer.Record));
    }
  }
}

void TFiasLinkConnection::Enqueue(TFiasRecord record) {
  std::unique_lock lock(mu_);
  if (superseded_) {
    lock.unlock();
    Log(Concat({kLogTakenOverPrefix, record.Type(), kLogDroppedSuffix}));
    return;
  }
  if (pending_.size() >= kMaxPendingRecords) {
    // Answered at once (by the reader, next), so the PMS need not wait for
    // its own time limit.
    if (IsFiasKeyRecordType(record.Type())) {
      answers_.push_back({FiasRefusal(record, kBusy, kCtQueueFull, setup_.WallClock->Now()), {}});
    }
    lock.unlock();
    Log(Concat({kLogTooManyPrefix, record.Type(), kLogIgnoredSuffix}));
    return;
  }
  pending_.push_back(std::move(record));
  if (!jobThread_.joinable()) {
    try {
      jobThread_ = std::thread(&TFiasLinkConnection::JobThreadMain, this);
    } catch (const std::system_error& e) {
      pending_.clear();
      lock.unlock();
      Log(Concat({kLogNoJobThread, e.what()}));
      return;
    }
  }
  jobsChanged_.notify_one();
}

void TFiasLinkConnection::Route(TFiasRecord record, const std::string& data) {
  bool superseded = false;
  {
    std::scoped_lock lock(mu_);
    superseded = superseded_;
    if (!superseded) ++routed_;
  }
  if (superseded) {
    Log(Concat({kLogTakenOverPrefix, record.Type(), kLogDroppedSuffix}));
    return;
  }
  setup_.Router->Submit(std::move(record), data, inbox_);
}

void TFiasLinkConnection::TakeRouted(TRoutedAnswer answer) {
  {
    std::scoped_lock lock(mu_);
    if (routed_ > 0) --routed_;
    answers_.push_back({std::move(answer.Record), std::move(answer.Data)});
  }
  stream_.Wake();
}

void TFiasLinkConnection::DetachRouted(std::string_view prefix) {
  if (!inbox_) return;
  inbox_->Detach();
  for (const TFiasRecord& record : setup_.Router->Forget(inbox_.get())) {
    Log(Concat({prefix, record.Type(), kLogDroppedSuffix}));
  }
}

void TFiasLinkConnection::JobThreadMain() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (pending_.empty() && !jobsEnd_) jobsChanged_.wait(lock);
    if (pending_.empty()) return;
    TFiasRecord request = std::move(pending_.front());
    pending_.pop_front();
    running_ = true;
    lock.unlock();
    std::optional<TFiasRecord> answer;
    try {
      answer = setup_.Handle(request, [this] { return Stopping(); });
    } catch (const std::exception& e) {
      Log(Concat({kLogJobErrorPrefix, request.Type(), kLogJobErrorInfix, e.what()}));
    }
    lock.lock();
    running_ = false;
    answers_.push_back({std::move(answer), {}});
    stream_.Wake();
  }
}

void TFiasLinkConnection::FinishJobs() {
  // Routed answers that come from now on go to the link.
  DetachRouted(kLogDroppedPrefix);
  std::deque<TFiasRecord> dropped;
  {
    std::scoped_lock lock(mu_);
    dropped.swap(pending_);
    jobsEnd_ = true;
  }
  jobsChanged_.notify_one();
  for (const TFiasRecord& record : dropped) {
    Log(Concat({kLogDroppedPrefix, record.Type(), kLogDroppedSuffix}));
  }
  // A job already running finishes: its card is written whatever happened to
  // the connection, and its answer goes through the session (which logs that
  // it cannot be sent).
  if (jobThread_.joinable()) jobThread_.join();
  DeliverAnswers();
}

void TFiasLinkConnection::Supersede() {
  std::deque<TFiasRecord> dropped;
  {
    std::scoped_lock lock(mu_);
    superseded_ = true;
    dropped.swap(pending_);
  }
  for (const TFiasRecord& record : dropped) {
    Log(Concat({kLogTakenOverPrefix, record.Type(), kLogDroppedSuffix}));
  }
  if (setup_.Router && inbox_) {
    for (const TFiasRecord& record : setup_.Router->Forget(inbox_.get())) {
      Log(Concat({kLogTakenOverPrefix, record.Type(), kLogDroppedSuffix}));
    }
  }
  stream_.Wake();
}

bool TFiasLinkConnection::Superseded() const {
  std::scoped_lock lock(mu_);
  return superseded_;
}

void TFiasLinkConnection::Pass(std::vector<TFiasRecord> answers, bool first) {
  {
    std::scoped_lock lock(mu_);
    if (first) {
      for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
        answers_.push_front({std::move(*it), {}});
      }
    } else {
      for (TFiasRecord& answer : answers) answers_.push_back({std::move(answer), {}});
    }
  }
  stream_.Wake();
}

void TFiasLinkConnection::BeginStop(TFiasTime answerDeadline) {
  {
    std::scoped_lock lock(mu_);
    if (!stopDeadline_) stopDeadline_ = answerDeadline;
  }
  stream_.Wake();
}

bool TFiasLinkConnection::Stopping() const {
  std::scoped_lock lock(mu_);
  return stopDeadline_.has_value();
}

void TFiasLinkConnection::Log(std::string_view line) const {
  if (setup_.Log) setup_.Log(line);
}
