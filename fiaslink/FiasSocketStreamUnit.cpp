#include "fiaslink/FiasSocketStreamUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "net/SocketUnit.h"
#include "net/UniqueFdUnit.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;

// Milliseconds from now until `deadline` for poll: -1 without one, at least 0.
int PollTimeout(std::optional<TFiasTime> deadline) {
  if (!deadline) return -1;
  const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  // Rounded up, so a wake-up never comes a moment before the deadline.
  return static_cast<int>(std::min<long long>(left + 1, 24LL * 3600 * 1000));
}

int MakeEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

std::string SystemText(int err) { return std::strerror(err); }

// Best effort, as TCP_NODELAY: a socket that refuses an option still carries
// the link, only without that bound.
void EnableKeepAlive(int fd) {
  if (fd < 0) return;
  const auto set = [fd](int level, int name, int value) {
    static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(TFiasSocketStream::kKeepAliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(TFiasSocketStream::kKeepAliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, TFiasSocketStream::kKeepAliveProbes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT,
      static_cast<int>(duration_cast<milliseconds>(TFiasSocketStream::kUnacknowledgedBound).count()));
}

}  // namespace

TFiasSocketStream::TFiasSocketStream(int fd, TOwnership ownership)
    : fd_(fd), ownership_(ownership), wakeFd_(MakeEventFd()) {
  EnableKeepAlive(fd_);
}

TFiasSocketStream::~TFiasSocketStream() {
  ::close(wakeFd_);
  if (ownership_ == TOwnership::kOwned && fd_ >= 0) ::close(fd_);
}

TStatus TFiasSocketStream::Connect(uint32_t address, uint16_t port, milliseconds timeout,
                                   const std::atomic<bool>& stop,
                                   std::unique_ptr<TFiasSocketStream>* stream) {
  TUniqueFd socket;
  const TStatus connected =
      ConnectWithin(address, port, steady_clock::now() + timeout, &stop, &socket);
  if (!connected.IsOk()) return connected;
  *stream = std::make_unique<TFiasSocketStream>(socket.Release(), TOwnership::kOwned);
  return TStatus::Ok();
}

TFiasStream::TReadResult TFiasSocketStream::Read(std::string* bytes,
                                                 std::optional<TFiasTime> deadline) {
  for (;;) {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {TRead::kFailed, TStatus::Error(errno, SystemText(errno))};
    }
    if (ready == 0) {
      if (deadline && steady_clock::now() < *deadline) continue;
      return {TRead::kTimedOut};
    }
    if (watched[1].revents != 0) {
      uint64_t count = 0;
      const ssize_t drained = ::read(wakeFd_, &count, sizeof count);  // resets the counter
      static_cast<void>(drained);
      return {TRead::kWoken};
    }
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      bytes->assign(chunk, static_cast<size_t>(n));
      return {TRead::kBytes};
    }
    if (n == 0) return {TRead::kClosed};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {TRead::kFailed, TStatus::Error(errno, SystemText(errno))};
  }
}

TStatus TFiasSocketStream::Write(std::string_view bytes) {
  const auto deadline = steady_clock::now() + kWriteBound;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return TStatus::Error(errno, SystemText(errno));
    }
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) return TStatus::Error(ETIMEDOUT, SystemText(ETIMEDOUT));
    pollfd watched{fd_, POLLOUT, 0};
    if (::poll(&watched, 1, timeout) < 0 && errno != EINTR) {
      return TStatus::Error(errno, SystemText(errno));
    }
  }
  return TStatus::Ok();
}

void TFiasSocketStream::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is full, which leaves it signalled anyway.
  const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  static_cast<void>(written);
}

void TFiasSocketStream::Shutdown() { static_cast<void>(::shutdown(fd_, SHUT_RDWR)); }
