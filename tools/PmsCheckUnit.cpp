#include "tools/PmsCheckUnit.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/SocketUnit.h"

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct TAddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using TAddresses = std::unique_ptr<addrinfo, TAddrInfoDeleter>;

std::string PeerText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string SecondsText(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

bool MeansClosedByPeer(int err) { return err == ECONNRESET || err == EPIPE; }

// One check, step by step: each step returns false once the result is final.
class TPmsCheck {
 public:
  explicit TPmsCheck(const TPmsCheckOptions& options) : options_(options) {
    result_.Peer = options.Host + ":" + options.Port;
  }

  TPmsCheckResult Run() && {
    TAddresses addresses;
    if (Resolve(&addresses) && Connect(addresses.get()) && SendRequest()) ReadResponse();
    return std::move(result_);
  }

 private:
  // The host's addresses; the name look-up does not count against the bound.
  bool Resolve(TAddresses* addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(options_.Host.c_str(), options_.Port.c_str(), &hints, &found);
        rc != 0) {
      result_.Error = result_.Peer + ": " + gai_strerror(rc);
      return false;
    }
    addresses->reset(found);
    return true;
  }

  // Tries each address in turn until one connects or the bound is spent.
  bool Connect(const addrinfo* addresses) {
    started_ = TClock::now();
    deadline_ = started_ + options_.Timeout;
    bool allRefused = true;
    int lastError = 0;
    for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
      result_.Peer = PeerText(ai->ai_addr);
      const TStatus connected =
          ConnectWithin(ai->ai_addr, ai->ai_addrlen, deadline_, nullptr, &socket_);
      if (connected.IsOk()) {
        result_.ConnectTime = duration_cast<microseconds>(TClock::now() - started_);
        return true;
      }
      lastError = connected.Code();
      if (lastError != ECONNREFUSED) allRefused = false;
      if (lastError == ETIMEDOUT) break;  // the bound is spent
    }
    if (lastError == ETIMEDOUT) {
      result_.Outcome = TPmsCheckOutcome::kTimedOut;
      result_.Error = result_.Peer + ": no connection within " + SecondsText(options_.Timeout);
    } else if (allRefused) {
      result_.Outcome = TPmsCheckOutcome::kRefused;
      result_.Error = result_.Peer + ": connection refused (nothing listens on this port)";
    } else {
      result_.Error = result_.Peer + ": cannot connect: " + std::strerror(lastError);
    }
    return false;
  }

  // The request frame: the request's bytes and one NUL, as one message.
  bool SendRequest() {
    std::string frame = options_.Request;
    frame.push_back('\0');
    sendStarted_ = TClock::now();
    for (std::size_t sent = 0; sent < frame.size();) {
      const ssize_t n =
          ::send(socket_.Get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // The server may already have closed on a request it could not read.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketFailed(errno);
      if (const TStatus ready = WaitReady(socket_.Get(), POLLOUT, deadline_); !ready.IsOk()) {
        return WaitFailed(ready);
      }
    }
    return true;
  }

  // Reads up to the first NUL of the answer.
  void ReadResponse() {
    std::string received;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.Get(), buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        const std::size_t nul = received.find('\0');
        if (nul != std::string::npos) {
          result_.RoundTrip = duration_cast<microseconds>(TClock::now() - sendStarted_);
          result_.Received = nul + 1;
          received.resize(nul);
          result_.Response = std::move(received);
          result_.Outcome = TPmsCheckOutcome::kAnswered;
          return;
        }
        result_.Received = received.size();
        continue;
      }
      if (n == 0) {
        Closed(0);
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SocketFailed(errno);
        return;
      }
      if (const TStatus ready = WaitReady(socket_.Get(), POLLIN, deadline_); !ready.IsOk()) {
        WaitFailed(ready);
        return;
      }
    }
  }

  bool SocketFailed(int err) {
    if (MeansClosedByPeer(err)) return Closed(err);
    result_.Outcome = TPmsCheckOutcome::kFailed;
    result_.Error = result_.Peer + ": " + std::strerror(err);
    return false;
  }

  bool WaitFailed(const TStatus& wait) {
    if (wait.Code() != ETIMEDOUT) return SocketFailed(wait.Code());
    result_.Outcome = TPmsCheckOutcome::kTimedOut;
    result_.Error = result_.Peer + ": no response within " + SecondsText(options_.Timeout) +
                    " (after " + std::to_string(result_.Received) + " bytes)";
    return false;
  }

  bool Closed(int err) {
    result_.Outcome = TPmsCheckOutcome::kClosedWithoutResponse;
    result_.Error = result_.Peer + ": the connection was " + (err == 0 ? "closed" : "reset") +
                    " without a response (after " + std::to_string(result_.Received) +
                    " bytes; the server answers nothing to a request it cannot read)";
    return false;
  }

  const TPmsCheckOptions& options_;
  TPmsCheckResult result_;
  TUniqueFd socket_;
  TClock::time_point started_{};
  TClock::time_point deadline_{};
  TClock::time_point sendStarted_{};
};

}  // namespace

TPmsCheckResult RunPmsCheck(const TPmsCheckOptions& options) {
  return TPmsCheck(options).Run();
}

int PmsCheckExitStatus(TPmsCheckOutcome outcome) {
  switch (outcome) {
    case TPmsCheckOutcome::kAnswered:
      return 0;
    case TPmsCheckOutcome::kRefused:
      return 3;
    case TPmsCheckOutcome::kTimedOut:
      return 4;
    case TPmsCheckOutcome::kClosedWithoutResponse:
      return 5;
    case TPmsCheckOutcome::kFailed:
      break;
  }
  return 1;
}
