#include "net/SocketUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kStopCheck{100};

TStatus SystemError(int err) { return TStatus::Error(err, std::strerror(err)); }

// Milliseconds from now to `deadline` for poll, rounded up so a wake-up never
// comes a moment early; 0 once it has passed.
int MillisecondsUntil(TNetDeadline deadline) {
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = duration_cast<milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

}  // namespace

TStatus WaitReady(int fd, short events, TNetDeadline deadline) {
  for (;;) {
    const int timeout = MillisecondsUntil(deadline);
    if (timeout == 0) return SystemError(ETIMEDOUT);
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready > 0) return TStatus::Ok();
    if (ready < 0 && errno != EINTR) return SystemError(errno);
  }
}

TStatus ConnectWithin(const sockaddr* address, socklen_t length, TNetDeadline deadline,
                      const std::atomic<bool>* stop, TUniqueFd* socket) {
  TUniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return SystemError(errno);
  if (::connect(fd.Get(), address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return SystemError(errno);
    for (;;) {
      if (stop != nullptr && stop->load()) return SystemError(ECANCELED);
      const TNetDeadline step = std::min(deadline, steady_clock::now() + kStopCheck);
      const TStatus ready = WaitReady(fd.Get(), POLLOUT, step);
      if (ready.IsOk()) break;
      if (ready.Code() != ETIMEDOUT) return ready;
      if (steady_clock::now() >= deadline) return ready;
    }
    int err = 0;
    socklen_t errLength = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errLength) != 0) err = errno;
    if (err != 0) return SystemError(err);
  }
  const int one = 1;
  static_cast<void>(::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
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

void CutConnection(int fd) noexcept { (void)::shutdown(fd, SHUT_RDWR); }
