#pragma once

// Test support: a TCP client from a chosen loopback source address (127.0.0.2,
// 127.0.0.3, ...: Linux routes all of 127.0.0.0/8 to the loopback device
// without any set-up), so one test can be several peers. Only loopback
// addresses are ever connected to. Test code only.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vesk_testing {

class TPeerClient {
 public:
  // Binds to `source` and connects to `destination`:`port` (blocking). The
  // source port is left to connect() (IP_BIND_ADDRESS_NO_PORT), which needs
  // only the whole address pair to be unused; a port taken at bind() must be
  // free of every socket on the address, and thousands of connections a test
  // makes, beside what other tests leave behind, draw from one port range.
  TPeerClient(const char* source, const char* destination, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd_ < 0 || inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        inet_pton(AF_INET, destination, &to.sin_addr) != 1 ||
        (ntohl(to.sin_addr.s_addr) >> 24) != 127) {
      connectErrno_ = EINVAL;  // loopback only
      return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    connectErrno_ = connected_ ? 0 : errno;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TPeerClient() {
    if (fd_ >= 0) close(fd_);
  }
  TPeerClient(const TPeerClient&) = delete;
  TPeerClient& operator=(const TPeerClient&) = delete;

  // Closing will send a reset instead of an orderly end, so the client's
  // port is not held in TIME_WAIT afterwards: a test that opens thousands of
  // connections leaves no ports behind that a later listener could trip on.
  void ResetOnClose() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

  bool Connected() const { return connected_; }
  int ConnectErrno() const { return connectErrno_; }
  int Fd() const { return fd_; }

  // Sends all of `bytes`; false when the connection is gone (a reset that
  // arrived before is reported here, and then by Reset()).
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        reset_ = reset_ || (n < 0 && errno == ECONNRESET);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // What arrives until `want` bytes came, the server ended the connection, or
  // `timeout` passed. Ended() and Reset() then tell whether and how the server
  // ended it (a reset, or an orderly end of stream).
  std::string Receive(size_t want = SIZE_MAX,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want && !ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ended_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
      }
    }
    return out;
  }
  bool Ended() const { return ended_; }
  bool Reset() const { return reset_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
  bool ended_ = false;
  bool reset_ = false;
};

}  // namespace vesk_testing
