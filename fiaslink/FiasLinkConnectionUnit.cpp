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

TFiasLinkConnection::TFiasLinkConnection(const TFiasLinkSetup& setup, TFiasStream& stream,
                                         std::string peer, TStateSink stateChanged,
                                         TAnswerSink unsent)
    : setup_(setup),
      stream_(stream),
      peer_(std::move(peer)),
      stateChanged_(std::move(stateChanged)),
      unsent_(std::move(unsent)),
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
  std::string bytes;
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
    bool superseded = false;
    bool idle = false;
    std::optional<TFiasTime> stopDeadline;
    {
      std::scoped_lock lock(mu_);
      superseded = superseded_;
      stopDeadline = stopDeadline_;
      idle = !running_ && pending_.empty() && answers_.empty();
    }
    if (stopDeadline && !ending_ && (idle || now >= *stopDeadline)) {
      ending_ = true;
      Do(session_.ShutDown(now));
      if (!closed_ && !session_.NextDeadline()) closed_ = true;
      continue;
    }
    if (superseded && idle && !ending_) {
      Log(Concat({kLogSuperseded, peer_}));
      closeLogged_ = true;
      closed_ = true;
      Do(session_.ConnectionLost(now));
      break;
    }

    std::optional<TFiasTime> deadline = session_.NextDeadline();
    if (stopDeadline && !ending_ && (!deadline || *stopDeadline < *deadline)) {
      deadline = stopDeadline;
    }
    if (quietAt && (!deadline || *quietAt < *deadline)) deadline = quietAt;
    const TFiasStream::TReadResult read = stream_.Read(&bytes, deadline);
    switch (read.What) {
      case TFiasStream::TRead::kBytes: {
        lastBytesAt_ = setup_.Clock->Now();
        framer_.Append(bytes);
        TFiasFrame frame;
        while (!closed_ && framer_.Next(&frame)) {
          if (frame.Kind == TFiasFrame::TKind::kRecord) TellFiasRecordReceived();
          Do(session_.FrameReceived(setup_.Clock->Now(), frame));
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
  ReportRest();
  if (!closeLogged_) Log(Concat({kLogClosedPrefix, peer_}));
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

void TFiasLinkConnection::Do(TFiasLinkStep step) {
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
  if (step.Record && !closed_) Enqueue(std::move(*step.Record));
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
  std::deque<std::optional<TFiasRecord>> answers;
  {
    std::scoped_lock lock(mu_);
    answers.swap(answers_);
  }
  for (std::optional<TFiasRecord>& answer : answers) {
    if (!answer) continue;
    if (!closed_ && carriesLink_ && session_.State() == TFiasLinkState::kAlive) {
      Do(session_.Send(setup_.Clock->Now(), *answer));
    } else if (Stopping() || !unsent_) {
      // Nobody will take it: the session says in the log that it is not sent.
      Do(session_.Send(setup_.Clock->Now(), *answer));
    } else {
      unsent_(*this, std::move(*answer));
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
      answers_.emplace_back(FiasRefusal(record, kBusy, kCtQueueFull, setup_.WallClock->Now()));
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
    answers_.push_back(std::move(answer));
    stream_.Wake();
  }
}

void TFiasLinkConnection::FinishJobs() {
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
        answers_.emplace_front(std::move(*it));
      }
    } else {
      for (TFiasRecord& answer : answers) answers_.emplace_back(std::move(answer));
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
