/*
 * Keeps one background thread dialling the PMS, hands each connection that stands to the link, and
 * pauses between attempts. The thread runs TShared::Main, which loops over dialling,
 * TFiasLink::Serve and the wait until the stop flag is set or the link itself is stopping. Start
 * launches it and Stop sets the flag, wakes the wait and gives the thread until a deadline to
 * report that it is done. Everything the loop touches lives in TShared, held by shared_ptr from
 * both sides, so the thread can outlast the connector.
 */
#include "fiaslink/FiasLinkConnectorUnit.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kLogConnectedPrefix = "FIAS 已连接到 PMS ";  // + peer
constexpr std::string_view kLogFailedBeforeInfix = "（此前 ";           // + count + suffix
constexpr std::string_view kLogFailedBeforeSuffix = " 次连接失败）";
constexpr std::string_view kLogNotConnectedPrefix = "FIAS 无法连接 PMS ";  // + peer + "：" + why
constexpr std::string_view kLogRetrySuffix = "，5 秒后重试";
constexpr std::string_view kLogReconnectPrefix = "FIAS 与 PMS ";  // + peer + suffix
constexpr std::string_view kLogReconnectSuffix = " 的连接已结束，5 秒后重新连接";

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

}  // namespace

struct TFiasLinkConnector::TShared {
  TShared(std::shared_ptr<TFiasLink> l, TDial d, std::string p, std::chrono::milliseconds delay)
      : link(std::move(l)), dial(std::move(d)), peer(std::move(p)), reconnectDelay(delay) {}

  void Log(std::string_view line) const {
    if (link->Setup().Log) link->Setup().Log(line);
  }

  // Waits for the reconnect delay; false when Stop came first.
  bool WaitBeforeNextAttempt() {
    const TFiasClock& clock = *link->Setup().Clock;
    const TFiasTime until = clock.Now() + reconnectDelay;
    // Stop sets the flag and notifies while holding mu, so a stop cannot fall between the check of
    // the flag and the start of the wait. The loop checks both conditions again after every
    // wake-up, because a wait may end early.
    std::unique_lock lock(mu);
    while (!stop.load() && clock.Now() < until) clock.WaitUntil(lock, changed, until);
    return !stop.load();
  }

  void Main() {
    int failures = 0;
    std::string lastError;
    while (!stop.load()) {
      std::unique_ptr<TFiasStream> stream;
      const TStatus dialled = dial(stop, &stream);
      if (dialled.IsOk() && stream != nullptr) {
        std::string line = Concat({kLogConnectedPrefix, peer});
        if (failures > 0) {
          // With three failures before it, the line ends in "（此前 3 次连接失败）".
          line += Concat({kLogFailedBeforeInfix, std::to_string(failures), kLogFailedBeforeSuffix});
        }
        Log(line);
        failures = 0;
        // Forgetting the last reason makes the first failure after a connection log again, even
        // when it reads the same as one from before.
        lastError.clear();
        link->Serve(*stream, peer);
        stream.reset();  // closes the connection
        if (stop.load() || link->Stopping()) break;
        Log(Concat({kLogReconnectPrefix, peer, kLogReconnectSuffix}));
      } else if (!stop.load()) {
        ++failures;
        const std::string& error = dialled.Message();
        if (error != lastError)
          Log(Concat({kLogNotConnectedPrefix, peer, "：", error, kLogRetrySuffix}));
        lastError = error;
      }
      if (!WaitBeforeNextAttempt()) break;
    }
    // Held until Main returns, so a Stop that sees done set finds a thread with nothing left to do
    // but end.
    std::scoped_lock lock(mu);
    done = true;
    changed.notify_all();
  }

  const std::shared_ptr<TFiasLink> link;
  const TDial dial;
  const std::string peer;
  const std::chrono::milliseconds reconnectDelay;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable changed;  // stop asked, or the thread done
  bool done = false;                // Guarded by mu.
};

TFiasLinkConnector::TFiasLinkConnector(std::shared_ptr<TFiasLink> link, TDial dial,
                                       std::string peer, std::chrono::milliseconds reconnectDelay)
    : shared_(std::make_shared<TShared>(std::move(link), std::move(dial), std::move(peer),
                                        reconnectDelay)) {}

TFiasLinkConnector::~TFiasLinkConnector() {
  // Destroying a std::thread that is still joinable ends the process, so Stop has to join or
  // detach it here. With the present moment as the deadline it does not wait, and a thread not yet
  // done is detached.
  if (thread_.joinable()) Stop(shared_->link->Setup().Clock->Now());
}

void TFiasLinkConnector::Start() {
  // The lambda holds its own reference to the shared state and not `this`, which is what lets a
  // detached thread run on after the connector is destroyed.
  thread_ = std::thread([shared = shared_] { shared->Main(); });
}

bool TFiasLinkConnector::Stop(TFiasTime deadline) {
  if (!thread_.joinable()) return true;
  const TFiasClock& clock = *shared_->link->Setup().Clock;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stop.store(true);
    shared_->changed.notify_all();
    while (!shared_->done && clock.Now() < deadline)
      clock.WaitUntil(lock, shared_->changed, deadline);
    if (!shared_->done) {
      // Still inside a connection whose job does not end: it co-owns what it
      // touches and ends by itself.
      thread_.detach();
      return false;
    }
  }
  // The lock is released by now, and done was seen under it, so the join lasts only as long as the
  // thread takes to exit.
  thread_.join();
  return true;
}
