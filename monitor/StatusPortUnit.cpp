/*
 * Answers metrics and health requests over HTTP with libmicrohttpd, whose polling thread runs the
 * callbacks, while a second thread cuts connections that take too long over their headers. A peer
 * passes the address check first, then gets an entry with a deadline in open_; the deadline is
 * lifted while a request is answered and set again when it ends. Both threads work on open_ under
 * mu_, so no callback may hold mu_ while it builds an answer. Start launches the library before
 * the cutting thread, and Stop ends them in the reverse order.
 */
#include "monitor/StatusPortUnit.h"

#include <cerrno>
#include <exception>
#include <microhttpd.h>
#include <string_view>
#include <utility>


#include "access/AccessPolicyUnit.h"
#include "common/ClockUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "monitor/DeskStateUnit.h"
#include "monitor/HealthReportUnit.h"
#include "monitor/StatusMetricsUnit.h"
#include "net/SocketUnit.h"

namespace {

constexpr std::string_view kNotInStatusPeers = "该地址不在 StatusPeers 之列";
constexpr std::string_view kStartFailed = "状态端口启动失败：";  // + address:port
// The version is that of the Prometheus text format, by which a scraper picks its parser.
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kHealthType = "application/json; charset=utf-8";
constexpr const char* kPlainType = "text/plain; charset=utf-8";
// How often the cut-off thread looks at the open connections.
constexpr std::chrono::milliseconds kCutCheck{500};
// The connection's idle bound in the library: well past kHeaderTime, which
// is enforced from the connection's start.
constexpr unsigned kIdleSeconds = 60;

// A request's first call: the library calls the handler again for its body.
int firstCallMarker = 0;

// Later than any real time, so the cutter's comparison with now needs no special case for a
// connection without a deadline.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

}  // namespace

// Static functions, because the library takes plain function pointers; each gets the port back
// through its self argument. As a friend of TStatusPort the struct reaches the private members.
struct TStatusPortCallbacks {
  static MHD_Result Accept(void* self, const sockaddr* address, socklen_t length) {
    auto* port = static_cast<TStatusPort*>(self);
    const std::optional<uint32_t> peer = IPv4AddressOf(address, length);
    // A peer without an IPv4 address is turned away before the counting and logging below.
    if (!peer) return MHD_NO;
    const uint32_t from = *peer;
    if (port->option_.Peers.Allows(from)) return MHD_YES;
    port->refused_.fetch_add(1);
    if (port->sources_.Access != nullptr) {
      try {
        port->sources_.Access->LogRefusal(from, port->port_.load(), kNotInStatusPeers);
      } catch (...) {  // the line is lost; the refusal stands
      }
    }
    return MHD_NO;
  }

  static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* uploadSize,
                           void** context) {
    auto* port = static_cast<TStatusPort*>(self);
    if (*context == nullptr) {
      // The headers are whole: the connection's cut-off no longer applies.
      *context = &firstCallMarker;
      // The lock ends with this block, before Respond: for /metrics that call takes mu_ again, and
      // std::mutex can't be locked twice by one thread.
      std::scoped_lock lock(port->mu_);
      const auto it = port->open_.find(connection);
      if (it != port->open_.end()) it->second.Deadline = kNoDeadline;
    }
    *uploadSize = 0;  // a body, which no GET has, is read past
    try {
      // Respond returns int, as the header does without microhttpd.h; this turns the value back
      // into the library's type.
      return port->Respond(connection, url, method) == MHD_YES ? MHD_YES : MHD_NO;
    } catch (const std::exception&) {
      return MHD_NO;  // the library closes the connection
    }
  }

  static void Notice(void* self, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto* port = static_cast<TStatusPort*>(self);
    std::scoped_lock lock(port->mu_);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // The entry goes while the descriptor is still open. Once closed, its number may be given to
      // another connection, which the cutter would then hit.
      port->open_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
      // An Fd of -1 marks a connection the cutter passes over.
      port->open_[connection] = {
          .Fd = info != nullptr ? info->connect_fd : -1,
          .Deadline = std::chrono::steady_clock::now() + TStatusPort::kHeaderTime};
    } catch (...) {  // out of memory: this connection is left to the idle bound
    }
  }

  static void Ended(void* self, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto* port = static_cast<TStatusPort*>(self);
    // The next request on a kept-alive connection has kHeaderTime from now.
    std::scoped_lock lock(port->mu_);
    const auto it = port->open_.find(connection);
    if (it != port->open_.end()) {
      it->second.Deadline = std::chrono::steady_clock::now() + TStatusPort::kHeaderTime;
    }
  }
};

TStatusPort::TStatusPort(TStatusPortOption option, TStatusPortSources sources)
    : option_(std::move(option)), sources_(std::move(sources)) {}

// The cutter uses the members and a joinable std::thread must not be destroyed, so both threads
// end before the members go.
TStatusPort::~TStatusPort() { Stop(); }

TStatus TStatusPort::Start() {
  const TNetAddress address = IPv4SocketAddress(option_.Address, option_.Port);
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  port_.store(option_.Port);  // what a refusal names until the bound port is known
  // Callbacks may run before this call returns, so what they read is set beforehand. The options
  // are variadic and get no conversion to the expected type: the limit and the timeout must be
  // unsigned, the memory limit size_t.
  daemon_ = MHD_start_daemon(
      flags, option_.Port, &TStatusPortCallbacks::Accept, this, &TStatusPortCallbacks::Answer, this,
      MHD_OPTION_SOCK_ADDR, address.Get(),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxHeaderBytes, MHD_OPTION_NOTIFY_CONNECTION,
      &TStatusPortCallbacks::Notice, this, MHD_OPTION_NOTIFY_COMPLETED,
      &TStatusPortCallbacks::Ended, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    // Copied before building the message can change errno. If the library failed without setting
    // it, EADDRINUSE is reported instead.
    const int error = errno;
    return TStatus::Error(error != 0 ? error : EADDRINUSE,
                          std::string(kStartFailed)
                              .append(IPv4AddressText(option_.Address))
                              .append(":")
                              .append(std::to_string(option_.Port)));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // With a configured port of 0 the system picks one, so the real number has to be asked for.
  port_.store(info != nullptr ? info->port : option_.Port);
  {
    std::scoped_lock lock(mu_);
    // Stop leaves this true; without the reset, a cutter started afterwards would end at once.
    stopping_ = false;
  }
  cutter_ = std::thread([this] { CutLateConnections(); });
  return TStatus::Ok();
}

// Does nothing if the port isn't running, so a second call is harmless. mu_ is released before
// both waits: the cutter needs it to leave its wait, and the library's closing of connections
// calls Notice, which takes it.
void TStatusPort::Stop() {
  if (daemon_ == nullptr) return;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (cutter_.joinable()) cutter_.join();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void TStatusPort::CutLateConnections() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // A spurious wake only brings a check forward. With 30 s for the headers and a look each 500
    // ms, a late connection is cut at about 30 to 30.5 s.
    wake_.wait_for(lock, kCutCheck);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [connection, open] : open_) {
      // Under mu_ the library has not yet closed the descriptor: it tells
      // Notice (which waits for mu_) before it does.
      if (open.Deadline <= now && open.Fd >= 0) {
        ShutdownBoth(open.Fd);
        // The entry stays until Notice removes it, so without this the same connection would be
        // cut again at each check.
        open.Deadline = kNoDeadline;
      }
    }
  }
}

namespace {

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type, bool allowHeader) {
  // The library sends after this function has returned, when the body may be gone, so it must take
  // its own copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  // HTTP requires a 405 answer to name the permitted methods.
  if (allowHeader) (void)MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response is kept by the library until it is
  // sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

// The library splits off the query string, so "/metrics?a=1" matches "/metrics" too. HEAD takes
// the same path as GET, and the library leaves out the body.
int TStatusPort::Respond(MHD_Connection* connection, const std::string& url,
                         const std::string& method) {
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
    return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", kPlainType, true);
  }
  if (url == "/metrics") {
    return Send(connection, MHD_HTTP_OK, MetricsText(), kMetricsType, false);
  }
  if (url == "/health") {
    const THealthInputs inputs{.Desk = sources_.Desk->Snapshot(),
                               .Started = sources_.Started,
                               .HasEncoder = sources_.HasEncoder,
                               .StoreUsed = sources_.StoreUsed,
                               .StoreLastStep = sources_.Metrics->StoreLastStep(),
                               .FiasConfigured = sources_.FiasConfigured,
                               .KeepAliveMinutes = sources_.KeepAliveMinutes};
    const THealthReport report = MakeHealthReport(inputs, ProcessClock().Now());
    return Send(connection, report.Ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                HealthJson(report), kHealthType, false);
  }
  return Send(connection, MHD_HTTP_NOT_FOUND, "not found\n", kPlainType, false);
}

// The parts are read one after another, each under its own lock, so the figures may be moments
// apart.
std::string TStatusPort::MetricsText() {
  TMetricsSample sample{.Desk = sources_.Desk->Snapshot(),
                        .FiasConfigured = sources_.FiasConfigured,
                        .Started = sources_.Started,
                        .StatusPort = port_.load(),
                        .StatusRefused = refused_.load()};
  if (sources_.Access != nullptr) sample.Access = sources_.Access->Counts();
  {
    std::scoped_lock lock(mu_);
    // The connection this scrape came on has its entry too and is counted.
    sample.StatusConnections = static_cast<int>(open_.size());
  }
  // Taken from the desk snapshot above, so both show the same moment.
  sample.KeyCoders = sample.Desk.KeyCoders;
  return sources_.Metrics->Text(sample, ProcessClock().Now());
}
