#include "fiaslink/FiasLinkUnit.h"

#include <initializer_list>
#include <utility>

namespace {

constexpr std::string_view kLogRefusedPrefix = "FIAS 接口正在关闭，不再服务新连接：";  // + peer
constexpr std::string_view kLogTakeOverPrefix = "FIAS 新连接 ";  // + peer + infix + old peer
constexpr std::string_view kLogTakeOverInfix = " 已完成握手，接管链路，旧连接 ";
constexpr std::string_view kLogTakeOverSuffix = " 将关闭";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

TFiasLink::TFiasLink(TFiasLinkSetup setup) : setup_(std::move(setup)) {}

void TFiasLink::Serve(TFiasStream& stream, std::string_view peer) {
  TFiasLinkConnection connection(
      setup_, stream, std::string(peer),
      [this](TFiasLinkConnection& c, TFiasLinkState state) { StateChanged(c, state); });
  {
    std::scoped_lock lock(mu_);
    if (stopping_) {
      if (setup_.Log) setup_.Log(Concat({kLogRefusedPrefix, peer}));
      return;
    }
    connections_.insert(&connection);
  }
  connection.Run();
  {
    std::scoped_lock lock(mu_);
    connections_.erase(&connection);
    if (active_ == &connection) {
      active_ = nullptr;
      if (!stopping_) SetStatus(setup_.StatusAfterLoss);
    }
  }
  ended_.notify_all();
}

void TFiasLink::StateChanged(TFiasLinkConnection& connection, TFiasLinkState state) {
  std::scoped_lock lock(mu_);
  if (state == TFiasLinkState::Alive) {
    if (active_ == &connection) return;
    TFiasLinkConnection* const old = active_;
    active_ = &connection;
    if (old != nullptr) {
      if (setup_.Log) {
        setup_.Log(Concat({kLogTakeOverPrefix, connection.Peer(), kLogTakeOverInfix, old->Peer(),
                           kLogTakeOverSuffix}));
      }
      old->Supersede();
    }
    SetStatus(TFiasLinkStatusKind::Connected);
  } else if (state == TFiasLinkState::Down && active_ == &connection) {
    active_ = nullptr;
    if (!stopping_) SetStatus(setup_.StatusAfterLoss);
  }
}

void TFiasLink::SetStatus(TFiasLinkStatusKind kind) {
  if (setup_.Status) setup_.Status->Set(kind);
}

void TFiasLink::BeginStop(TFiasTime answerDeadline) {
  std::scoped_lock lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  for (TFiasLinkConnection* connection : connections_) connection->BeginStop(answerDeadline);
}

bool TFiasLink::WaitUntilIdle(TFiasTime deadline) {
  std::unique_lock lock(mu_);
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
  return active_ != nullptr;
}
