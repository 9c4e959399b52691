/*
 * Decides which of several connections carries the link and looks after answers that could not be
 * sent. Each Serve call registers a connection living on its own stack, runs it and removes it
 * again. While running, the connection reports through callbacks: StateChanged chooses active_,
 * while Unsent and Orphaned pass an answer to the live connection or put it in held_. BeginStop
 * turns new connections away and tells the current ones and the router to finish. mu_ guards all
 * the shared state.
 */
#include "fiaslink/FiasLinkUnit.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kLogRefusedPrefix = "FIAS 接口正在关闭，不再服务新连接：";  // + peer
constexpr std::string_view kLogTakeOverPrefix = "FIAS 新连接 ";  // + peer + infix + old peer
constexpr std::string_view kLogTakeOverInfix = " 已完成握手，接管链路，旧连接 ";
constexpr std::string_view kLogTakeOverSuffix = " 将关闭";
constexpr std::string_view kLogHeldPrefix = "FIAS 链路未建立，";  // + type + suffix
constexpr std::string_view kLogHeldSuffix = " 记录暂存，链路建立后发送";
constexpr std::string_view kLogHeldSentPrefix = "FIAS 向 ";  // + peer + infix + count + suffix
constexpr std::string_view kLogHeldSentInfix = " 发送暂存的 ";
constexpr std::string_view kLogHeldSentSuffix = " 条记录";
constexpr std::string_view kLogExpiredPrefix = "FIAS 暂存的 ";  // + type + suffix
constexpr std::string_view kLogExpiredSuffix = " 记录 10 分钟内未能发送，已放弃";
constexpr std::string_view kLogTooManyPrefix = "FIAS 暂存的记录过多，最早的 ";  // + type + suffix
constexpr std::string_view kLogTooManySuffix = " 记录已放弃";
constexpr std::string_view kLogNotSentPrefix = "FIAS 链路未建立，";  // + type + suffix
constexpr std::string_view kLogNotSentSuffix = " 记录未发送";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

TFiasLink::TFiasLink(TFiasLinkSetup setup) : setup_(std::move(setup)) {}

// Blocks until the connection has ended. connections_ and active_ hold plain pointers to the local
// object, so both must be cleared of it under mu_ before this returns.
void TFiasLink::Serve(TFiasStream& stream, std::string_view peer) {
  TFiasLinkConnection connection(
      setup_, stream, std::string(peer),
      [this](TFiasLinkConnection& c, TFiasLinkState state) { return StateChanged(c, state); },
      [this](TFiasLinkConnection& c, TFiasRecord answer) { Unsent(c, std::move(answer)); },
      // A router's thread may answer after the link is gone (left behind at
      // shut-down): the answer is then not sent, and the log says so.
      [weak = weak_from_this(), log = setup_.Log](TFiasRecord answer) {
        if (const std::shared_ptr<TFiasLink> link = weak.lock()) {
          link->Orphaned(std::move(answer));
        } else if (log) {
          log(Concat({kLogNotSentPrefix, answer.Type(), kLogNotSentSuffix}));
        }
      });
  {
    std::scoped_lock lock(mu_);
    // Checked under the same lock as the insert: either this call sees stopping_, or BeginStop
    // finds the connection in the set. No connection can slip in between and miss the stop.
    if (stopping_) {
      Log(Concat({kLogRefusedPrefix, peer}));
      return;
    }
    DropExpired();
    connections_.insert(&connection);
  }
  // Run without mu_, because the callbacks above lock it themselves.
  connection.Run();
  {
    std::scoped_lock lock(mu_);
    connections_.erase(&connection);
    // Covers a connection that ended while still active_, without a kDown report having cleared
    // it.
    if (active_ == &connection) {
      active_ = nullptr;
      activeAlive_ = false;
      // While stopping, the status is left alone, or connect mode would announce a reconnect
      // during shut-down.
      if (!stopping_) SetStatus(setup_.StatusAfterLoss);
    }
  }
  ended_.notify_all();
}

// Returns true only when `connection` is alive and carries the link.
bool TFiasLink::StateChanged(TFiasLinkConnection& connection, TFiasLinkState state) {
  std::scoped_lock lock(mu_);
  DropExpired();
  if (state != TFiasLinkState::kAlive) {
    // Reports from a connection that is not the link change nothing. For the link itself, any
    // state but kAlive stops answers being passed to it, but only kDown gives up its place.
    if (active_ == &connection) {
      activeAlive_ = false;
      if (state == TFiasLinkState::kDown) {
        active_ = nullptr;
        if (!stopping_) SetStatus(setup_.StatusAfterLoss);
      }
    }
    return false;
  }
  // Taken over once, never the link again: it only finishes its job.
  if (connection.Superseded()) return false;
  if (active_ != &connection) {
    // On a takeover the status is already Connected, and Set ignores the repeat, so only the
    // takeover line is logged.
    TFiasLinkConnection* const old = active_;
    active_ = &connection;
    if (old != nullptr) {
      Log(Concat({kLogTakeOverPrefix, connection.Peer(), kLogTakeOverInfix, old->Peer(),
                  kLogTakeOverSuffix}));
      old->Supersede();
    }
    SetStatus(TFiasLinkStatusKind::kConnected);
  }
  activeAlive_ = true;
  // Expired answers were dropped on entry, so what is left is still worth sending. The copy keeps
  // the order, oldest first.
  if (!held_.empty()) {
    std::vector<TFiasRecord> answers;
    for (THeldAnswer& held : held_) answers.push_back(std::move(held.Answer));
    held_.clear();
    Log(Concat({kLogHeldSentPrefix, connection.Peer(), kLogHeldSentInfix,
                std::to_string(answers.size()), kLogHeldSentSuffix}));
    connection.Pass(std::move(answers), true);
  }
  return true;
}

void TFiasLink::Unsent(TFiasLinkConnection& connection, TFiasRecord answer) {
  std::scoped_lock lock(mu_);
  DropExpired();
  // The connection that failed to send is ruled out as a target even if it is still active_. Its
  // answer is then held until a session next reports kAlive.
  if (active_ != nullptr && active_ != &connection && activeAlive_) {
    Log(Concat({kLogHeldSentPrefix, active_->Peer(), kLogHeldSentInfix, "1", kLogHeldSentSuffix}));
    std::vector<TFiasRecord> answers;
    answers.push_back(std::move(answer));
    active_->Pass(std::move(answers), false);
    return;
  }
  HoldLocked(std::move(answer));
}

// Reached from a router's answer once its own connection has ended, so whichever connection is
// live now will do.
void TFiasLink::Orphaned(TFiasRecord answer) {
  std::scoped_lock lock(mu_);
  DropExpired();
  // Serve admits no new connection once stopping, so there would be no later session to hold the
  // answer for.
  if (stopping_) {
    Log(Concat({kLogNotSentPrefix, answer.Type(), kLogNotSentSuffix}));
    return;
  }
  if (active_ != nullptr && activeAlive_) {
    Log(Concat({kLogHeldSentPrefix, active_->Peer(), kLogHeldSentInfix, "1", kLogHeldSentSuffix}));
    std::vector<TFiasRecord> answers;
    answers.push_back(std::move(answer));
    active_->Pass(std::move(answers), false);
    return;
  }
  HoldLocked(std::move(answer));
}

void TFiasLink::HoldLocked(TFiasRecord answer) {
  // With 32 held, the 33rd pushes out the oldest and the size stays at 32.
  if (held_.size() >= kMaxHeldAnswers) {
    Log(Concat({kLogTooManyPrefix, held_.front().Answer.Type(), kLogTooManySuffix}));
    held_.pop_front();
  }
  Log(Concat({kLogHeldPrefix, answer.Type(), kLogHeldSuffix}));
  held_.push_back({std::move(answer), setup_.Clock->Now()});
}

void TFiasLink::DropExpired() {
  // There is no timer: answers expire only when a connection or answer event calls this. New ones
  // join at the back with their time read under mu_, so the loop can stop at the first young one.
  // With answers held at minute 0 and minute 4, a call at minute 10 drops the first and keeps the
  // second, aged 6.
  const TFiasTime now = setup_.Clock->Now();
  while (!held_.empty() && now - held_.front().HeldAt >= kHoldFor) {
    Log(Concat({kLogExpiredPrefix, held_.front().Answer.Type(), kLogExpiredSuffix}));
    held_.pop_front();
  }
}

void TFiasLink::Log(std::string_view line) const {
  if (setup_.Log) setup_.Log(line);
}

void TFiasLink::SetStatus(TFiasLinkStatusKind kind) {
  if (setup_.Status) setup_.Status->Set(kind);
}

void TFiasLink::BeginStop(TFiasTime answerDeadline) {
  {
    std::scoped_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // The pointers stay valid here because Serve needs mu_ to take a connection out.
    for (TFiasLinkConnection* connection : connections_) connection->BeginStop(answerDeadline);
  }
  // Told without mu_: the router may call back at once, and its listener
  // takes mu_. The connections end with LE once the desk links have ended.
  if (setup_.Router) {
    // The weak pointer keeps the router's callback from extending the link's life; if the link is
    // gone, there is nobody to wake.
    setup_.Router->BeginStop(answerDeadline, [weak = weak_from_this()] {
      if (const std::shared_ptr<TFiasLink> link = weak.lock()) link->WakeConnections();
    });
  }
}

void TFiasLink::WakeConnections() {
  std::scoped_lock lock(mu_);
  for (TFiasLinkConnection* connection : connections_) connection->Wake();
}

bool TFiasLink::WaitUntilIdle(TFiasTime deadline) {
  std::unique_lock lock(mu_);
  // Emptiness is tested before the deadline, so an idle link gives true even when the deadline has
  // passed. The loop is needed because ended_ is signalled for each connection, not just the last.
  while (!connections_.empty()) {
    if (setup_.Clock->Now() >= deadline) return false;
    setup_.Clock->WaitUntil(lock, ended_, deadline);
  }
  return true;
}

bool TFiasLink::Stopping() const {
  std::scoped_lock lock(mu_);
  return stopping_;
}

int TFiasLink::Connections() const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(connections_.size());
}

bool TFiasLink::Alive() const {
  std::scoped_lock lock(mu_);
  // Stays true while the active connection has left kAlive but not reported kDown, in step with
  // the status, which also changes only on kDown.
  return active_ != nullptr;
}

size_t TFiasLink::HeldAnswers() const {
  std::scoped_lock lock(mu_);
  // May include answers past kHoldFor, since nothing is expired here.
  return held_.size();
}
