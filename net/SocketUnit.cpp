/*
 * Wraps the Linux socket calls so that waits end at a steady-clock deadline and failures come back
 * as TStatus. WaitReady is the poll loop under connecting, accepting and sending;
 * WaitReadableOrWoken has its own loop because it watches a second descriptor. A new descriptor
 * stays in a local TUniqueFd until its set-up is finished and is then moved to the caller, so an
 * early return closes it and leaves the caller's untouched. No state is kept between calls.
 * Integer addresses and ports are in host byte order and are converted where a sockaddr is filled
 * or read.
 */
#include "net/SocketUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "access/PeerAddressListUnit.h"
#include "net/WakeEventUnit.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longest single wait inside ConnectWithin, so roughly how late a stop flag is noticed.
constexpr milliseconds kStopCheck{100};
constexpr size_t kReceiveChunk = 4096;

// errno arrives here as an argument, so its value is fixed before strerror or any clean-up can
// change it.
TStatus SystemError(int err) { return TStatus::Error(err, std::strerror(err)); }

// Milliseconds from now to `deadline` for poll, rounded up so a wake-up never
// comes a moment early; 0 once it has passed.
int MillisecondsUntil(TNetDeadline deadline) {
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  // The cast cuts off fractions, hence the 1 added: 2.3 ms left gives 3, and 0.4 ms left gives 1
  // rather than the 0 that WaitReady takes for a passed deadline.
  const auto ms = duration_cast<milliseconds>(left).count() + 1;
  // The cap of one day is 86,400,000 ms, which fits an int. Both wait loops measure the time again
  // after a timeout, so a farther deadline just takes several polls.
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// poll's timeout for `deadline`: -1 without one, else MillisecondsUntil.
int PollTimeout(std::optional<TNetDeadline> deadline) {
  return deadline ? MillisecondsUntil(*deadline) : -1;
}

// The result is dropped because a connection works without the option; small writes may merely be
// held back.
void SetNoDelay(int fd) {
  const int one = 1;
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
}

struct TAddrInfoDeleter {
  void operator()(addrinfo* found) const { ::freeaddrinfo(found); }
};

}  // namespace

TStatus WaitReady(int fd, short events, TNetDeadline deadline) {
  for (;;) {
    const int timeout = MillisecondsUntil(deadline);
    // Tested before poll, so a passed deadline gives ETIMEDOUT even when the descriptor is ready.
    // ReadableNow is the call for a look without waiting.
    if (timeout == 0) return SystemError(ETIMEDOUT);
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready > 0) return TStatus::Ok();
    // A signal or a timeout goes round again with the time left worked out anew, so interruptions
    // do not stretch the wait.
    if (ready < 0 && errno != EINTR) return SystemError(errno);
  }
}

TStatus ConnectWithin(const sockaddr* address, socklen_t length, TNetDeadline deadline,
                      const std::atomic<bool>* stop, TUniqueFd* socket) {
  TUniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return SystemError(errno);
  if (::connect(fd.Get(), address, length) != 0) {
    // After EINTR the kernel carries on connecting in the background, just as after EINPROGRESS,
    // so both are waited for instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return SystemError(errno);
    for (;;) {
      if (stop != nullptr && stop->load()) return SystemError(ECANCELED);
      // The wait is cut into steps so that `stop` is looked at between them: a deadline 250 ms
      // away gives steps of about 100, 100 and 50 ms.
      const TNetDeadline step = std::min(deadline, steady_clock::now() + kStopCheck);
      const TStatus ready = WaitReady(fd.Get(), POLLOUT, step);
      if (ready.IsOk()) break;
      if (ready.Code() != ETIMEDOUT) return ready;
      // ETIMEDOUT may mean just the end of a step; it is the caller's timeout only once the real
      // deadline has passed.
      if (steady_clock::now() >= deadline) return ready;
    }
    // poll reports a failed connect as ready too. SO_ERROR tells the two apart: 0 when connected,
    // otherwise the reason, such as ECONNREFUSED.
    int err = 0;
    socklen_t errLength = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errLength) != 0) err = errno;
    if (err != 0) return SystemError(err);
  }
  SetNoDelay(fd.Get());
  *socket = std::move(fd);
  return TStatus::Ok();
}

TStatus ConnectWithin(uint32_t address, uint16_t port, TNetDeadline deadline,
                      const std::atomic<bool>* stop, TUniqueFd* socket) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  return ConnectWithin(reinterpret_cast<const sockaddr*>(&to), sizeof to, deadline, stop, socket);
}

TStatus WaitReadable(int fd, TNetDeadline deadline) { return WaitReady(fd, POLLIN, deadline); }

TStatus WaitWritable(int fd, TNetDeadline deadline) { return WaitReady(fd, POLLOUT, deadline); }

TStatus WaitReadableOrWritable(int fd, TNetDeadline deadline) {
  return WaitReady(fd, POLLIN | POLLOUT, deadline);
}

TStatus ReadableNow(int fd) {
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, 0);
    if (ready > 0) return TStatus::Ok();
    if (ready == 0) return SystemError(EAGAIN);
    if (errno != EINTR) return SystemError(errno);
  }
}

TStatus WaitReadableOrWoken(int fd, TWakeEvent& wake, std::optional<TNetDeadline> deadline,
                            bool* woken) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake.Handle(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (ready == 0) {
      // A poll shortened by the one-day cap can end before the deadline. With a deadline already
      // passed, poll has still looked once with timeout 0 before this point.
      if (deadline && steady_clock::now() < *deadline) continue;
      return SystemError(ETIMEDOUT);
    }
    *woken = watched[1].revents != 0;
    // Taking the signal keeps it from ending the next wait as well. Bytes that arrived together
    // with it stay in the socket for a later call.
    if (*woken) static_cast<void>(wake.Take());
    return TStatus::Ok();
  }
}

TStatus ReceiveSome(int fd, std::string* bytes) {
  for (;;) {
    char chunk[kReceiveChunk];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n >= 0) {
      // A count of 0 is the peer's end of stream and leaves *bytes empty. On a failure *bytes
      // keeps its old content, as nothing is written to it before this point.
      bytes->assign(chunk, static_cast<size_t>(n));
      return TStatus::Ok();
    }
    if (errno == EINTR) continue;
    return SystemError(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

TStatus SendAllWithin(int fd, std::string_view bytes, TNetDeadline deadline) {
  // The view shrinks by what the kernel took: 3000 of 10000 bytes sent leaves 7000. After a
  // failure some bytes may already be on their way, so sending the whole again would repeat them.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    // Reached when the socket's buffer has no room. The deadline counts only here, so bytes that
    // fit at once go out without a look at the clock.
    const TStatus room = WaitWritable(fd, deadline);
    if (!room.IsOk()) return room;
  }
  return TStatus::Ok();
}

void ShutdownBoth(int fd) { static_cast<void>(::shutdown(fd, SHUT_RDWR)); }

TStatus EnableKeepAlive(int fd, const TKeepAlive& keepAlive) {
  TStatus first = TStatus::Ok();
  // Keeps the first error and lets later options be tried; `first` is captured by reference for
  // that.
  const auto set = [fd, &first](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0 && first.IsOk()) {
      first = SystemError(errno);
    }
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAlive.Idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAlive.Interval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, keepAlive.Probes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepAlive.Unacknowledged.count()));
  return first;
}

TStatus ListenOn(const std::string& address, uint16_t port, int backlog, TUniqueFd* socket,
                 uint16_t* boundPort) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return SystemError(EINVAL);
  TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return SystemError(errno);
  const int one = 1;
  socklen_t length = sizeof at;
  // SO_REUSEADDR has to be set before bind to have an effect on it. getsockname then overwrites
  // `at`, which turns a requested port 0 into the one the kernel picked.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.Get(), backlog) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return SystemError(errno);
  }
  *boundPort = ntohs(at.sin_port);
  *socket = std::move(fd);
  return TStatus::Ok();
}

TStatus AcceptWithin(int listener, TNetDeadline deadline, TUniqueFd* socket) {
  for (;;) {
    if (const TStatus ready = WaitReadable(listener, deadline); !ready.IsOk()) return ready;
    // The connection may vanish between the wait and this call; a non-blocking listener then gives
    // an error instead of blocking past the deadline.
    TUniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.Valid()) {
      SetNoDelay(fd.Get());
      *socket = std::move(fd);
      return TStatus::Ok();
    }
    // These errors mean no connection was taken this time, so the loop waits again under the same
    // deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return SystemError(errno);
    }
  }
}

std::string PeerAddressText(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.ss_family != AF_INET) {
    return "?";
  }
  return SocketAddressText(reinterpret_cast<const sockaddr*>(&peer));
}

std::string SocketAddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return IPv4AddressText(ntohl(in->sin_addr.s_addr)) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

TNetAddress IPv4SocketAddress(uint32_t address, uint16_t port) {
  TNetAddress result;
  auto* in = reinterpret_cast<sockaddr_in*>(&result.Address);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(address);
  result.Length = sizeof(sockaddr_in);
  result.Text = SocketAddressText(result.Get());
  return result;
}

std::optional<uint32_t> IPv4AddressOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr || address->sa_family != AF_INET ||
      length < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return std::nullopt;
  }
  sockaddr_in in{};
  // Copied out rather than read through a cast pointer, so the caller's bytes need no particular
  // alignment.
  std::memcpy(&in, address, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

TStatus ResolveStreamAddresses(const std::string& host, const std::string& port, TNetFamily family,
                               std::vector<TNetAddress>* found) {
  addrinfo hints{};
  hints.ai_family = family == TNetFamily::kIPv4 ? AF_INET : AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (family == TNetFamily::kAny) hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return TStatus::Error(rc, ::gai_strerror(rc));
  }
  // Frees the resolver's list on every way out below; the entries are copied, so *found does not
  // point into it.
  const std::unique_ptr<addrinfo, TAddrInfoDeleter> owned(list);
  found->clear();
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // An address too long for TNetAddress is skipped, since the copy below would overrun it.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TNetAddress address;
    std::memcpy(&address.Address, ai->ai_addr, ai->ai_addrlen);
    address.Length = ai->ai_addrlen;
    address.Text = SocketAddressText(ai->ai_addr);
    found->push_back(std::move(address));
  }
  if (found->empty()) return TStatus::Error(EAI_NONAME, ::gai_strerror(EAI_NONAME));
  return TStatus::Ok();
}
