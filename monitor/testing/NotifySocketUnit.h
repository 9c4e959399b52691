#pragma once

// A stand-in for the service manager's notify socket: an AF_UNIX datagram
// socket bound to a path in a temporary folder, and the messages sent to it.
// Test code only.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "common/testing/TempDirUnit.h"

namespace vesk_testing {

class TNotifySocket {
 public:
  TNotifySocket() : path_((dir_ / "notify").string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("no notify socket");
    }
    path_.copy(addr.sun_path, path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~TNotifySocket() { close(fd_); }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }

  // The next message, or "" when none came within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Every message that comes until `done` is true of the latest one or the
  // time is up, in order.
  template <typename TDone>
  std::vector<std::string> ReceiveUntil(TDone done, std::chrono::milliseconds timeout) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::string message = Receive(left);
      if (message.empty()) break;
      messages.push_back(std::move(message));
      if (done(messages.back())) break;
    }
    return messages;
  }

 private:
  TTempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ~TScopedEnv() { Apply(old_); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vesk_testing
