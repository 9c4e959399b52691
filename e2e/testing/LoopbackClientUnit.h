#pragma once

// Test support: a plain blocking client of a listener on 127.0.0.1, for the
// tests of the listener and of the door-lock intake. Test code only.

#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vesk_testing {

// A connection to 127.0.0.1:port; no read waits more than 20 s.
class TLoopbackClient {
 public:
  explicit TLoopbackClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // No read waits for ever: a server that never closes fails the test instead.
    const timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TLoopbackClient() { close(fd_); }
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        endError_ = n == 0 ? 0 : errno;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // How the stream ended for ReadAll: 0 for an orderly end (the server's FIN),
  // otherwise the error (ECONNRESET when the server's close became a reset).
  int EndError() const { return endError_; }

 private:
  int fd_;
  bool connected_ = false;
  int endError_ = -1;
};

}  // namespace vesk_testing
