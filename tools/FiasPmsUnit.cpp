#include "tools/FiasPmsUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/ClockUnit.h"
#include "fias/FiasFieldFormatUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct TAddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

std::string PeerText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready,
// 0 timed out, -1 failed (errno set).
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd watched{fd, events, 0};
    const int rc = ::poll(&watched, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
  }
}

// The LS, LA or LE a PMS sends, with the local clock in DA and TI.
TFiasRecord LinkRecord(const char* type) {
  const TDateTime now = SystemClock().Now();
  TFiasRecord record{type};
  record.Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  return record;
}

}  // namespace

TFiasPms::TFiasPms(TFiasEncoding encoding) : encoding_(encoding) {}

TFiasPms::~TFiasPms() {
  Close();
  if (listenFd_ >= 0) ::close(listenFd_);
}

TFiasPms::TOutcome TFiasPms::Fail(TOutcome outcome, std::string error) {
  last_ = outcome;
  error_ = std::move(error);
  return outcome;
}

TFiasPms::TOutcome TFiasPms::Connect(const std::string& host, const std::string& port,
                                     milliseconds timeout) {
  Close();
  peer_ = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(TOutcome::kFailed, peer_ + ": " + gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, TAddrInfoDeleter> addresses(found);
  const auto deadline = Clock::now() + timeout;
  const auto* to = reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
  peer_ = PeerText(*to);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return Fail(TOutcome::kFailed, peer_ + ": " + std::strerror(errno));
  int err = 0;
  if (::connect(fd_, addresses->ai_addr, addresses->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      const int ready = WaitFor(fd_, POLLOUT, deadline);
      if (ready == 0) {
        Close();
        return Fail(TOutcome::kTimedOut, peer_ + ": no connection within the time");
      }
      socklen_t length = sizeof err;
      err = ready < 0 ? errno : 0;
      if (ready > 0 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    }
  }
  if (err != 0) {
    Close();
    if (err == ECONNREFUSED) {
      return Fail(TOutcome::kRefused,
                  peer_ + ": connection refused (nothing listens on this port)");
    }
    return Fail(TOutcome::kFailed, peer_ + ": cannot connect: " + std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  last_ = TOutcome::kDone;
  return last_;
}

TFiasPms::TOutcome TFiasPms::Listen(const std::string& address, uint16_t port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  const int one = 1;
  if (listenFd_ < 0 || inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    return Fail(TOutcome::kFailed,
                address + ":" + std::to_string(port) + ": cannot listen: " + std::strerror(errno));
  }
  socklen_t length = sizeof at;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&at), &length);
  listenPort_ = ntohs(at.sin_port);
  last_ = TOutcome::kDone;
  return last_;
}

TFiasPms::TOutcome TFiasPms::Accept(milliseconds timeout) {
  Close();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = WaitFor(listenFd_, POLLIN, deadline);
    if (ready == 0) return Fail(TOutcome::kTimedOut, "no desk connected within the time");
    if (ready < 0) return Fail(TOutcome::kFailed, std::strerror(errno));
    sockaddr_in from{};
    socklen_t length = sizeof from;
    fd_ = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length,
                    SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd_ >= 0) {
      peer_ = PeerText(from);
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      last_ = TOutcome::kDone;
      return last_;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return Fail(TOutcome::kFailed, std::strerror(errno));
    }
  }
}

TFiasPms::TOutcome TFiasPms::Send(std::string_view data) {
  std::string frame(1, TFiasFramer::kStx);
  frame.append(data);
  frame += TFiasFramer::kEtx;
  return SendBytes(frame);
}

TFiasPms::TOutcome TFiasPms::Send(const TFiasRecord& record) {
  return SendBytes(WriteFiasRecord(record, encoding_));
}

TFiasPms::TOutcome TFiasPms::SendBytes(std::string_view bytes) {
  if (fd_ < 0) return Fail(TOutcome::kClosed, peer_ + ": not connected");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFor(fd_, POLLOUT, deadline) <= 0) {
        return Fail(TOutcome::kTimedOut, peer_ + ": the desk reads nothing");
      }
      continue;
    }
    const int err = errno;
    return Fail(err == EPIPE || err == ECONNRESET ? TOutcome::kClosed : TOutcome::kFailed,
                peer_ + ": " + std::strerror(err));
  }
  last_ = TOutcome::kDone;
  return last_;
}

bool TFiasPms::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0) {
    Fail(TOutcome::kClosed, peer_ + ": not connected");
    return false;
  }
  for (;;) {
    const int ready = WaitFor(fd_, POLLIN, deadline);
    if (ready == 0) {
      Fail(TOutcome::kTimedOut, peer_ + ": nothing came within the time");
      return false;
    }
    if (ready < 0) {
      Fail(TOutcome::kFailed, peer_ + ": " + std::strerror(errno));
      return false;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      framer_.Append(std::string_view(chunk, static_cast<size_t>(n)));
      TFiasFrame frame;
      while (framer_.Next(&frame)) {
        if (frame.Kind == TFiasFrame::TKind::kRecord) received_.push_back(std::move(frame.Data));
      }
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0) {
      Fail(TOutcome::kClosed, peer_ + ": the connection was closed");
    } else if (errno == ECONNRESET) {
      Fail(TOutcome::kClosed, peer_ + ": the connection was reset");
    } else {
      Fail(TOutcome::kFailed, peer_ + ": " + std::strerror(errno));
    }
    return false;
  }
}

std::optional<std::string> TFiasPms::Next(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (taken_ == received_.size()) {
    if (!ReadSome(deadline)) return std::nullopt;
  }
  last_ = TOutcome::kDone;
  return received_[taken_++];
}

std::optional<std::string> TFiasPms::NextOfType(std::string_view type, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - Clock::now());
    std::optional<std::string> data = Next(std::max(left, milliseconds(0)));
    if (!data) return std::nullopt;
    if (data->substr(0, 2) == type) return data;
  }
}

std::optional<TFiasRecord> TFiasPms::NextRecordOfType(std::string_view type, milliseconds timeout) {
  const std::optional<std::string> data = NextOfType(type, timeout);
  if (!data) return std::nullopt;
  TFiasRecord record{std::string(type)};
  if (!ParseFiasRecord(*data, encoding_, &record).IsOk()) {
    Fail(TOutcome::kFailed, peer_ + ": a " + std::string(type) + " record that cannot be read");
    return std::nullopt;
  }
  return record;
}

bool TFiasPms::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (ReadSome(deadline)) {
  }
  return last_ == TOutcome::kClosed;
}

TFiasPms::TOutcome TFiasPms::Handshake(bool deskFirst, milliseconds timeout,
                                       std::vector<std::string>* description) {
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::max(duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
  };
  if (deskFirst && !NextOfType("LS", left())) return last_;
  if (Send(LinkRecord("LS")) != TOutcome::kDone) return last_;
  std::vector<std::string> records;
  for (;;) {
    const std::optional<std::string> data = Next(left());
    if (!data) return last_;
    const std::string type = data->substr(0, 2);
    if (type == "LD" || type == "LR" || type == "LA") records.push_back(*data);
    if (type == "LA" && !records.empty() && records.front().starts_with("LD")) break;
  }
  if (description != nullptr) *description = std::move(records);
  return Send(LinkRecord("LA"));
}

void TFiasPms::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  framer_ = TFiasFramer();
  taken_ = received_.size();  // what the old connection left is not the next one's
}

int FiasPmsExitStatus(TFiasPms::TOutcome outcome) {
  switch (outcome) {
    case TFiasPms::TOutcome::kDone:
      return 0;
    case TFiasPms::TOutcome::kRefused:
      return 3;
    case TFiasPms::TOutcome::kTimedOut:
      return 4;
    case TFiasPms::TOutcome::kClosed:
      return 5;
    case TFiasPms::TOutcome::kFailed:
      break;
  }
  return 1;
}
