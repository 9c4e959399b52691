#include "tools/PmsCheckUnit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

class TSocket {
 public:
  explicit TSocket(int fd) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

struct TAddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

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

// Waits until `fd` is ready for `events` or the deadline passes.
// Returns 1 ready, 0 timed out, -1 error (errno set).
int WaitFor(int fd, short events, TClock::time_point deadline) {
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return 0;
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left < 1 ? 1 : left));
    if (rc < 0 && errno == EINTR) continue;
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

// Connects to one address without blocking past the deadline. Returns 0, or
// the errno of the failure (ETIMEDOUT when the deadline passed).
int ConnectOne(int fd, const addrinfo* ai, TClock::time_point deadline) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const int ready = WaitFor(fd, POLLOUT, deadline);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool MeansClosedByPeer(int err) { return err == ECONNRESET || err == EPIPE; }

}  // namespace

TPmsCheckResult RunPmsCheck(const TPmsCheckOptions& options) {
  TPmsCheckResult result;
  result.Peer = options.Host + ":" + options.Port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(options.Host.c_str(), options.Port.c_str(), &hints, &found);
      rc != 0) {
    result.Error = result.Peer + ": " + gai_strerror(rc);
    return result;
  }
  const std::unique_ptr<addrinfo, TAddrInfoDeleter> addresses(found);

  const auto started = TClock::now();
  const auto deadline = started + options.Timeout;
  std::unique_ptr<TSocket> sock;
  bool allRefused = true;
  int lastError = 0;
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    auto candidate = std::make_unique<TSocket>(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (candidate->Fd() < 0) {
      lastError = errno;
      allRefused = false;
      continue;
    }
    result.Peer = PeerText(ai->ai_addr);
    const int err = ConnectOne(candidate->Fd(), ai, deadline);
    if (err == 0) {
      sock = std::move(candidate);
      break;
    }
    lastError = err;
    if (err != ECONNREFUSED) allRefused = false;
    if (err == ETIMEDOUT) break;  // the bound is spent
  }
  if (sock == nullptr) {
    if (lastError == ETIMEDOUT) {
      result.Outcome = TPmsCheckOutcome::TimedOut;
      result.Error = result.Peer + ": no connection within " + SecondsText(options.Timeout);
    } else if (allRefused) {
      result.Outcome = TPmsCheckOutcome::Refused;
      result.Error = result.Peer + ": connection refused (nothing listens on this port)";
    } else {
      result.Error = result.Peer + ": cannot connect: " + std::strerror(lastError);
    }
    return result;
  }
  const auto connected = TClock::now();
  result.ConnectTime = duration_cast<microseconds>(connected - started);
  const int one = 1;
  ::setsockopt(sock->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto closed = [&](int err) {
    result.Outcome = TPmsCheckOutcome::ClosedWithoutResponse;
    result.Error = result.Peer + ": the connection was " + (err == 0 ? "closed" : "reset") +
                   " without a response (after " + std::to_string(result.Received) +
                   " bytes; the server answers nothing to a request it cannot read)";
    return result;
  };
  const auto timedOut = [&] {
    result.Outcome = TPmsCheckOutcome::TimedOut;
    result.Error = result.Peer + ": no response within " + SecondsText(options.Timeout) +
                   " (after " + std::to_string(result.Received) + " bytes)";
    return result;
  };
  const auto failed = [&](int err) {
    result.Outcome = TPmsCheckOutcome::Failed;
    result.Error = result.Peer + ": " + std::strerror(err);
    return result;
  };

  // The request frame: the request's bytes and one NUL, as one message.
  std::string frame = options.Request;
  frame.push_back('\0');
  const auto sendStarted = TClock::now();
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::send(sock->Fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The server may already have closed on a request it could not read.
      return MeansClosedByPeer(errno) ? closed(errno) : failed(errno);
    }
    const int ready = WaitFor(sock->Fd(), POLLOUT, deadline);
    if (ready == 0) return timedOut();
    if (ready < 0) return failed(errno);
  }

  std::string received;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(sock->Fd(), buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      const std::size_t nul = received.find('\0');
      if (nul != std::string::npos) {
        result.RoundTrip = duration_cast<microseconds>(TClock::now() - sendStarted);
        result.Received = nul + 1;
        received.resize(nul);
        result.Response = std::move(received);
        result.Outcome = TPmsCheckOutcome::Answered;
        return result;
      }
      result.Received = received.size();
      continue;
    }
    if (n == 0) return closed(0);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return MeansClosedByPeer(errno) ? closed(errno) : failed(errno);
    }
    const int ready = WaitFor(sock->Fd(), POLLIN, deadline);
    if (ready == 0) return timedOut();
    if (ready < 0) return failed(errno);
  }
}

int PmsCheckExitStatus(TPmsCheckOutcome outcome) {
  switch (outcome) {
    case TPmsCheckOutcome::Answered:
      return 0;
    case TPmsCheckOutcome::Refused:
      return 3;
    case TPmsCheckOutcome::TimedOut:
      return 4;
    case TPmsCheckOutcome::ClosedWithoutResponse:
      return 5;
    case TPmsCheckOutcome::Failed:
      break;
  }
  return 1;
}
