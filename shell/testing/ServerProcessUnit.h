#pragma once

// Test and benchmark support: an application folder holding a copy of the
// built programs, the VeskDoorLock process started from it, and a PMS client
// speaking the NUL-framed protocol over loopback. Test code only.

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "common/testing/CommandUnit.h"

namespace vesk_testing {

namespace fs = std::filesystem;

// The build's bin/ folder, from VESK_BIN_DIR (set by CTest).
inline fs::path BinDir() {
  const char* dir = std::getenv("VESK_BIN_DIR");
  if (dir == nullptr) throw std::runtime_error("VESK_BIN_DIR is not set");
  return dir;
}

// Copies the programs and the encoder library (never data a run left in bin/).
inline void InstallPrograms(const fs::path& appDir) {
  for (const char* name : {"VeskDoorLock", "libveskcom32.so", "vesk-set-password", "veskcom-sim"}) {
    const fs::path from = BinDir() / name;
    if (fs::exists(from)) fs::copy_file(from, appDir / name, fs::copy_options::overwrite_existing);
  }
}

// A PMS connection to 127.0.0.1:port.
class TPmsClient {
 public:
  explicit TPmsClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TPmsClient() {
    if (fd_ >= 0) close(fd_);
  }
  TPmsClient(const TPmsClient&) = delete;
  TPmsClient& operator=(const TPmsClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `nuls` NUL bytes arrived, the server closed, or the timeout.
  std::string Receive(int nuls = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    char buf[4096];
    while (seen < nuls) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeval tv{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = n == 0;
        break;
      }
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\0';
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // True when the server closes the connection within the timeout.
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (closedByPeer_) return true;
    const std::string extra = Receive(1 << 30, timeout);
    return closedByPeer_ && extra.empty();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// VeskDoorLock started from an application folder, offscreen.
class TServerProcess {
 public:
  TServerProcess() = default;
  ~TServerProcess() { Kill(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts appDir/VeskDoorLock and waits until `port` accepts connections.
  // `extraEnv` entries are "NAME=value", or "NAME" to remove the variable.
  bool Start(const fs::path& appDir, uint16_t port, const std::vector<std::string>& extraEnv = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Launch(appDir, extraEnv);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (HasExited()) return false;
      if (TPmsClient(port).Connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts appDir/VeskDoorLock and returns at once. Its standard error goes to
  // `stderrFile` when one is named. An `extraEnv` entry without "=" removes
  // that variable.
  void Launch(const fs::path& appDir, const std::vector<std::string>& extraEnv = {},
              const fs::path& stderrFile = {}) {
    const std::string exe = (appDir / "VeskDoorLock").string();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      for (const std::string& e : extraEnv) {
        if (e.find('=') == std::string::npos) {
          unsetenv(e.c_str());
        } else {
          putenv(const_cast<char*>(e.c_str()));
        }
      }
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      if (std::getenv("VESK_E2E_VERBOSE") == nullptr) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      if (!stderrFile.empty()) {
        const int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
      }
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  pid_t Pid() const { return pid_; }

  bool HasExited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Sends `sig` and waits for the exit; returns the wait status, or nothing on timeout.
  std::optional<int> Signal(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (pid_ > 0) kill(pid_, sig);
    return WaitExit(timeout);
  }

  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (HasExited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace vesk_testing
