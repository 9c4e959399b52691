/*
 * Builds one FIAS link from the options and runs it over TCP. The constructor only wires the parts
 * together: status, key jobs, an optional key coder router, and the link that ties them. Start
 * then sets up either a dialler or a listener, and both work on the same link object, which does
 * the serving. Shut-down has two steps that share answerDeadline_: BeginStop fixes it, and Stop
 * waits for the link, the router and the dialler or listener, in that order, before it lets the
 * display go.
 */
#include "fiaslink/FiasLinkServerUnit.h"

#include <atomic>
#include <string>
#include <utility>

#include "access/AccessPolicyUnit.h"
#include "access/PeerAddressListUnit.h"
#include "common/ClockUnit.h"
#include "fiaslink/FiasKeyJobsUnit.h"
#include "fiaslink/FiasLinkConnectorUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "fiaslink/FiasLinkStatusUnit.h"
#include "fiaslink/FiasLinkUnit.h"
#include "fiaslink/FiasSocketStreamUnit.h"
#include "fiaslink/KeyCoderRouterUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "net/SocketUnit.h"
#include "net/TcpServerUnit.h"
#include "settings/LogFileUnit.h"

namespace {

constexpr std::string_view kListenerNotStarted = "FIAS 链路监听服务器启动失败:";
// How long one attempt to reach the PMS may take (a host that drops SYNs).
constexpr std::chrono::seconds kConnectTimeout{10};
// After the link's connections ended, the listener's threads only close their
// sockets.
constexpr std::chrono::milliseconds kListenerStopBound{1000};

}  // namespace

// Copies the handler, log and clocks out of `link`, so the constructor must have filled those in
// first. It also reads coderStatus_, which has to exist by then.
std::shared_ptr<TKeyCoderRouter> TFiasLinkServer::MakeRouter(const TFiasLinkSetup& link) const {
  TKeyCoderRouterSetup setup;
  setup.Table = option_->KeyCoders;
  setup.DefaultKeyCoder = option_->DefaultKeyCoder;
  setup.DeskAnswer = std::chrono::seconds(option_->DeskAnswerSeconds);
  setup.Handle = link.Handle;
  // Each desk link dials with TCP keep-alive on, as every FIAS connection has.
  setup.DialFor = [](const TKeyCoder& coder) -> TDeskLinkSetup::TDial {
    // The host and port are copied into the dial function, so it stays usable after `coder` is
    // gone.
    return [address = coder.DeskHost, port = coder.DeskPort](const std::atomic<bool>& stop,
                                                             std::unique_ptr<TFiasStream>* stream) {
      // Connect fills a pointer to the derived stream type, which cannot be passed as a pointer to
      // the base one, hence the local. On failure `*stream` is left as it was.
      std::unique_ptr<TFiasSocketStream> connected;
      const TStatus status =
          TFiasSocketStream::Connect(address, port, kConnectTimeout, stop, &connected);
      if (status.IsOk()) *stream = std::move(connected);
      return status;
    };
  };
  setup.Encoding = option_->Encoding;
  setup.Log = link.Log;
  setup.Status = coderStatus_;
  setup.WallClock = link.WallClock;
  setup.Clock = link.Clock;
  return std::make_shared<TKeyCoderRouter>(std::move(setup));
}

TFiasLinkServer::TFiasLinkServer(std::shared_ptr<const TFiasLinkOption> option,
                                 std::shared_ptr<TAccessPolicy> access, TBaseDoorlock* device,
                                 TDoorlockRecordManager* store, const TLogFile* log,
                                 const TSysOption* settings,
                                 std::function<void(std::string_view text)> display)
    : option_(std::move(option)), access_(std::move(access)), log_(log) {
  // Captures the pointer by value because the status, link and router keep this function after the
  // constructor has returned. With a null log the lines are dropped.
  const auto logLine = [log](std::string_view line) {
    if (log != nullptr) log->WriteLine(line);
  };
  status_ = std::make_shared<TFiasLinkStatus>(logLine, std::move(display));
  jobs_ = std::make_shared<TFiasKeyJobs>(*option_, device, store, log, settings);

  TFiasLinkSetup setup;
  setup.Session.Version = std::string(kVersion);
  setup.Session.CardIdInAnswer = option_->CardIdInAnswer;
  setup.Session.KeepAliveMinutes = option_->KeepAliveMinutes;
  setup.Session.Encoding = option_->Encoding;
  // The jobs and the settings they read are co-owned by the handler, so a
  // thread left behind never reaches freed ones.
  setup.Handle = [jobs = jobs_, option = option_](const TFiasRecord& request,
                                                  const std::function<bool()>& stopping) {
    return jobs->Handle(request, stopping);
  };
  setup.Log = logLine;
  setup.Status = status_;
  // Only connect mode dials again by itself; in listen mode a lost link has to wait for the PMS to
  // come back.
  setup.StatusAfterLoss = option_->Mode == TFiasLinkMode::kConnect
                              ? TFiasLinkStatusKind::kReconnecting
                              : TFiasLinkStatusKind::kDisconnected;
  setup.WallClock = &ProcessClock();
  setup.Clock = &SteadyFiasClock();
  // Must stay below the assignments above, since MakeRouter copies from `setup`.
  if (option_->HasKeyCoders) {
    coderStatus_ = std::make_shared<TKeyCoderStatus>();
    setup.Router = MakeRouter(setup);
  }
  // Taken before `setup` is moved away. Null without key coders, which Start and Stop check for.
  router_ = setup.Router;
  // The link calls weak_from_this, so it has to be owned by a shared_ptr.
  link_ = std::make_shared<TFiasLink>(std::move(setup));
}

TFiasLinkServer::~TFiasLinkServer() {
  if (!stopped_) Stop();
}

// Waiting is set before any thread is started, so it cannot overwrite a Connected that a quick
// connection reports. The router is started before the first PMS connection can bring it a record.
TStatus TFiasLinkServer::Start() {
  status_->Set(TFiasLinkStatusKind::kWaiting);
  if (router_) router_->Start();
  if (option_->Mode == TFiasLinkMode::kConnect) {
    const std::string peer = IPv4AddressText(option_->Host) + ":" + std::to_string(option_->Port);
    connector_ = std::make_unique<TFiasLinkConnector>(
        link_,
        [address = option_->Host, port = option_->Port](const std::atomic<bool>& stop,
                                                        std::unique_ptr<TFiasStream>* stream) {
          std::unique_ptr<TFiasSocketStream> connected;
          const TStatus status =
              TFiasSocketStream::Connect(address, port, kConnectTimeout, stop, &connected);
          if (status.IsOk()) *stream = std::move(connected);
          return status;
        },
        peer);
    connector_->Start();
    // Ok does not mean the PMS was reached: no result of the dial is looked at here, and the
    // status tells the rest.
    return TStatus::Ok();
  }
  listener_ = std::make_unique<TTcpServer>(
      [link = link_](TTcpConnection& connection) {
        // The socket still belongs to `connection`, so the stream only borrows it. Serve blocks
        // until the connection ends, which keeps this local stream alive long enough.
        TFiasSocketStream stream(connection.NativeHandle(),
                                 TFiasSocketStream::TOwnership::kBorrowed);
        link->Serve(stream, PeerAddressText(connection.NativeHandle()));
      },
      access_);
  const TStatus started = listener_->Start(option_->Port);
  // The router is already running at this point, so Stop or the destructor is still needed after a
  // failed start.
  if (!started.IsOk()) {
    if (log_ != nullptr) log_->WriteLine(std::string(kListenerNotStarted) + started.Message());
    status_->Set(TFiasLinkStatusKind::kDisconnected);
  }
  return started;
}

uint16_t TFiasLinkServer::Port() const { return listener_ ? listener_->Port() : 0; }

void TFiasLinkServer::BeginStop(std::chrono::milliseconds answerBound) {
  // The first call fixes the deadline; a later call with another bound changes nothing.
  if (stopBegun_) return;
  stopBegun_ = true;
  answerDeadline_ = SteadyFiasClock().Now() + answerBound;
  link_->BeginStop(answerDeadline_);
}

// A repeated call returns 0 whatever the first one returned, so the count must be taken from the
// first call.
int TFiasLinkServer::Stop() {
  if (stopped_) return 0;
  stopped_ = true;
  BeginStop();
  // Counted from BeginStop, not from now. With the default bound it lies 5 s + kEndWait + 0.5 s
  // after BeginStop; if Stop comes 3 s later, 3 s of that are already used up.
  const TFiasTime deadline =
      answerDeadline_ + std::chrono::seconds(TFiasLinkSession::kEndWait) + kStopSlack;
  int leftBehind = 0;
  const bool idle = link_->WaitUntilIdle(deadline);
  // The desk links have sent their LE before the PMS link's ended.
  if (router_) leftBehind += router_->Stop(deadline);
  if (connector_) {
    // Its thread serves the one connection of connect mode.
    if (!connector_->Stop(deadline)) ++leftBehind;
  } else if (listener_) {
    // The link's connections are done (or given up on): the listener stops
    // accepting and closes what is left.
    leftBehind += listener_->Stop(idle ? kListenerStopBound : std::chrono::milliseconds(0));
  }
  // Set before the display is detached, or the window would never show the final state.
  status_->Set(TFiasLinkStatusKind::kDisconnected);
  status_->SetDisplay({});
  return leftBehind;
}
