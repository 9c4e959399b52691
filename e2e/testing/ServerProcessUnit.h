#pragma once

// Test and benchmark support: an application folder holding a copy of the
// built programs, the VeskDoorLock process started from it, and a PMS client
// speaking the NUL-framed protocol over loopback. Test code only.

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <sstream>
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

#include "common/TextCodecUnit.h"
#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"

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

// How many times the day's logs in `appDir` hold the line the server writes
// when its listener cannot start (its port taken): "门锁接口监听服务器启动失败:"
// and the error.
inline size_t ListenerFailuresLogged(const fs::path& appDir) {
  static const std::string kFailedGbk = Utf8ToGbk("门锁接口监听服务器启动失败:");
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(appDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".LOG") continue;
    const std::string log = ReadFileQuietly(it->path().string()).value_or("");
    for (size_t at = log.find(kFailedGbk); at != std::string::npos;
         at = log.find(kFailedGbk, at + 1)) {
      ++count;
    }
  }
  return count;
}

// True when process `pid` itself holds a socket listening on TCP `port` (IPv4),
// from /proc/net/tcp and the process's descriptors: a listener of another
// program on the same port does not count.
inline bool ListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  std::istringstream table(ReadFileQuietly("/proc/net/tcp").value_or(""));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (linkError || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9)) > 0) return true;
  }
  return false;
}

// VeskDoorLock started from an application folder, offscreen.
class TServerProcess {
 public:
  enum class TStart {
    kListening,  // the process listens on the port and accepts a connection
    kPortTaken,  // its listener could not start (logged); the process was killed
    kFailed,     // it exited, or did not listen within the time
  };

  TServerProcess() = default;
  ~TServerProcess() { Kill(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts appDir/VeskDoorLock and waits until it listens on `port`; false at
  // once when its log says the port is taken, or when it exits first.
  // `extraEnv` entries are "NAME=value", or "NAME" to remove the variable.
  bool Start(const fs::path& appDir, uint16_t port, const std::vector<std::string>& extraEnv = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Launch(appDir, extraEnv);
    return WaitUntilListening(port, timeout) == TStart::kListening;
  }

  // Chooses a port with `choosePort` (FreePort unless told otherwise), lets
  // `configure(port)` write it where the server reads it (Option.ini) and
  // starts the server. A start whose port was taken meanwhile (by another
  // test's server, say) is undone, so the folder holds nothing of it, and made
  // again on another port, up to 5 times in all. Returns the port the server
  // listens on, or nothing when it did not start.
  std::optional<uint16_t> StartOnFreePort(
      const fs::path& appDir, const std::function<void(uint16_t)>& configure,
      const std::vector<std::string>& extraEnv = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      const std::function<uint16_t()>& choosePort = FreePort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = choosePort();
      const std::map<fs::path, std::string> before = SmallFiles(appDir);
      configure(port);
      Launch(appDir, extraEnv);
      const TStart started = WaitUntilListening(port, timeout);
      if (started == TStart::kListening) return port;
      if (started == TStart::kFailed) return std::nullopt;
      Restore(appDir, before);
    }
    return std::nullopt;
  }

  // Waits, after Launch, until the process listens on `port` and accepts a
  // connection there. Ends early with PortTaken (killing the process) when its
  // day's log gains the line of a listener that could not start, and with
  // Failed when the process exits.
  TStart WaitUntilListening(uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (HasExited()) return TStart::kFailed;
      if (ListenerFailuresLogged(appDir_) > failuresAtLaunch_) {
        Kill();
        return TStart::kPortTaken;
      }
      if (ListensOn(pid_, port) && TPmsClient(port).Connected()) return TStart::kListening;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return TStart::kFailed;
  }

  // Starts appDir/VeskDoorLock and returns at once. Its standard error goes to
  // `stderrFile` when one is named. An `extraEnv` entry without "=" removes
  // that variable.
  void Launch(const fs::path& appDir, const std::vector<std::string>& extraEnv = {},
              const fs::path& stderrFile = {}) {
    const std::string exe = (appDir / "VeskDoorLock").string();
    appDir_ = appDir;
    failuresAtLaunch_ = ListenerFailuresLogged(appDir);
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
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  // The files of `dir` small enough to be data (the programs are larger),
  // with their bytes.
  static std::map<fs::path, std::string> SmallFiles(const fs::path& dir) {
    std::map<fs::path, std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sizeError;
      if (!it->is_regular_file(sizeError) || it->file_size(sizeError) > (1u << 20)) continue;
      if (const auto bytes = ReadFileQuietly(it->path().string())) files[it->path()] = *bytes;
    }
    return files;
  }

  // Puts the small files of `dir` back as `before` holds them and removes the
  // ones made since: the folder is as it was before a start that failed.
  static void Restore(const fs::path& dir, const std::map<fs::path, std::string>& before) {
    std::error_code ec;
    std::vector<fs::path> made;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sizeError;
      if (!it->is_regular_file(sizeError) || it->file_size(sizeError) > (1u << 20)) continue;
      if (before.count(it->path()) == 0) made.push_back(it->path());
    }
    for (const fs::path& file : made) fs::remove(file, ec);
    for (const auto& [file, bytes] : before) {
      if (ReadFileQuietly(file.string()) != bytes) WriteFileBytes(file, bytes);
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  fs::path appDir_;              // of the last Launch
  size_t failuresAtLaunch_ = 0;  // ListenerFailuresLogged(appDir_) at the last Launch
};

}  // namespace vesk_testing
