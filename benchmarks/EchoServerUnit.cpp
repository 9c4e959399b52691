/*
 * Echoes NUL-ended frames over loopback TCP. The constructor binds and listens, Start runs an
 * accept loop on its own thread, and that loop hands each connection to a detached thread that
 * reads, echoes and closes. The listener, the stop flag, the set of open descriptors and the
 * thread count live in one shared block that the threads co-own. Stop relies on that count, since
 * detached threads cannot be joined.
 */
#include "benchmarks/EchoServerUnit.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/TcpServerUnit.h"

struct TEchoServer::TShared {
  bool closeAfterFrame = false;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> threads{0};
  std::mutex mu;
  std::set<int> openFds;  // Guarded by mu.
};

namespace {

struct TConnectionStart {
  std::shared_ptr<TEchoServer::TShared> shared;
  int fd;
};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Serve(int fd, bool closeAfterFrame) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(chunk, static_cast<size_t>(n));
    // One recv may bring several frames or part of one: "ab\0cd\0e" sends back "ab\0" and "cd\0"
    // and keeps "e" for the next round.
    for (size_t nul; (nul = pending.find('\0')) != std::string::npos;) {
      if (!SendAll(fd, pending.data(), nul + 1)) return;
      if (closeAfterFrame) return;
      pending.erase(0, nul + 1);
    }
  }
}

void* ConnectionMain(void* arg) {
  std::unique_ptr<TConnectionStart> start(static_cast<TConnectionStart*>(arg));
  Serve(start->fd, start->shared->closeAfterFrame);
  {
    // Taken out of the set before the close: once closed, the number can be given to a new
    // connection, and a later erase would drop that one's entry.
    std::scoped_lock lock(start->shared->mu);
    start->shared->openFds.erase(start->fd);
  }
  ::close(start->fd);
  start->shared->threads.fetch_sub(1);
  return nullptr;
}

}  // namespace

TEchoServer::TEchoServer(bool closeAfterFrame, int backlog) : shared_(std::make_shared<TShared>()) {
  shared_->closeAfterFrame = closeAfterFrame;
  shared_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(shared_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(shared_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(shared_->listenFd, backlog) != 0) {
    ::close(shared_->listenFd);
    shared_->listenFd = -1;
    return;
  }
  // The bind asked for port 0, so the kernel chose the port and it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(shared_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TEchoServer::~TEchoServer() {
  Stop();
  if (shared_->listenFd >= 0) ::close(shared_->listenFd);
}

bool TEchoServer::Start() {
  if (shared_->listenFd < 0) return false;
  acceptThread_ = std::thread([shared = shared_] {
    for (;;) {
      const int fd = ::accept4(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (shared->stopping.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::scoped_lock lock(shared->mu);
        shared->openFds.insert(fd);
      }
      // Counted before the thread exists, so that Stop, which reads the count after joining the
      // accept thread, cannot miss a connection that is just starting.
      shared->threads.fetch_add(1);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, TTcpServer::kConnectionStackBytes);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      auto start = std::make_unique<TConnectionStart>(TConnectionStart{shared, fd});
      // From here the new thread owns the start block; if it cannot be created, the block is taken
      // back below and the connection undone.
      TConnectionStart* raw = start.release();
      if (pthread_create(&thread, &attr, &ConnectionMain, raw) != 0) {
        start.reset(raw);
        {
          std::scoped_lock lock(shared->mu);
          shared->openFds.erase(fd);
        }
        ::close(fd);
        shared->threads.fetch_sub(1);
      }
      pthread_attr_destroy(&attr);
    }
  });
  return true;
}

void TEchoServer::Stop() {
  if (!acceptThread_.joinable()) return;
  // The flag goes up before the shutdown wakes accept, so the loop finds it set and returns
  // instead of retrying.
  shared_->stopping = true;
  ::shutdown(shared_->listenFd, SHUT_RDWR);
  acceptThread_.join();
  {
    std::scoped_lock lock(shared_->mu);
    // Wakes threads blocked in recv, which then end; each closes its own descriptor.
    for (const int fd : shared_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  while (shared_->threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
