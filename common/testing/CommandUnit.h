#pragma once

// Test support: small process and network helpers shared by test programs.
// Test code only.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace vesk_testing {

struct TCommandResult {
  int Status = -1;     // exit status, -1 when the command did not run or exit
  std::string Output;  // what it wrote on standard output
};

// Runs `command` through the shell and collects its standard output.
inline TCommandResult RunCommand(const std::string& command) {
  TCommandResult r;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.Output.append(buffer, n);
    const int status = pclose(pipe);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// The bytes of a file such as /proc/<pid>/stat, or nothing when it cannot be
// opened or read: a process may end between finding its /proc entry and
// reading it, and the read then fails (ESRCH), which std::ifstream reports by
// throwing. Never throws but for memory.
inline std::optional<std::string> ReadFileQuietly(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// The kernel's range of local ports for outgoing connections, first and last
// (/proc/sys/net/ipv4/ip_local_port_range; Linux's default when unreadable).
inline std::pair<uint16_t, uint16_t> EphemeralPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  unsigned last = 0;
  if (in >> first >> last && first >= 1 && first <= last && last <= 65535) {
    return {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
  }
  return {32768, 60999};
}

// True when a listener could bind `port` on every IPv4 address now (with
// SO_REUSEADDR, as VeskDoorLock binds it).
inline bool PortIsFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// A socket listening on 127.0.0.1:port (a backlog of 4), or -1 when the port
// cannot be had. The caller closes it.
inline int ListenOnLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port for a test's server to listen on, free a moment ago. It lies
// outside the ephemeral range, which every outgoing connection of the machine
// draws its local port from, so a busy machine cannot take it between the
// choice and the server's bind; it is drawn at random from the rest (10000 and
// above where the range leaves room), so tests running side by side rarely
// choose the same one. A start that finds it taken all the same should choose
// again (TServerProcess::StartOnFreePort does).
inline uint16_t FreePort() {
  const auto [first, last] = EphemeralPortRange();
  const unsigned low = first > 11000 ? 10000 : 1024;
  // Candidates: [low, first) and (last, 65535], counted as one range.
  const unsigned below = first > low ? first - low : 0;
  const unsigned above = 65535u - last;
  if (below + above == 0) throw std::runtime_error("no port outside the ephemeral range");
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(0, below + above - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned n = pick(random);
    const auto port = static_cast<uint16_t>(n < below ? low + n : last + 1 + (n - below));
    if (PortIsFree(port)) return port;
  }
  throw std::runtime_error("no free port outside the ephemeral range");
}

}  // namespace vesk_testing
