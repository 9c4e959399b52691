#include "shell/TcpServerUnit.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <set>

#include <asio.hpp>
#include <sys/socket.h>

namespace {

using asio::ip::tcp;

class TAsioConnection : public TTcpConnection {
 public:
  explicit TAsioConnection(tcp::socket socket) : socket_(std::move(socket)) {}

  int Fd() { return socket_.native_handle(); }

  TStatus Read(char* buffer, size_t size, size_t* received) override {
    asio::error_code ec;
    *received = socket_.read_some(asio::buffer(buffer, size), ec);
    if (ec == asio::error::eof) {
      *received = 0;
      return TStatus::Ok();
    }
    if (ec) return TStatus::Error(ec.value() == 0 ? -1 : ec.value(), ec.message());
    return TStatus::Ok();
  }

  TStatus Write(std::string_view bytes) override {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return TStatus::Error(ec.value() == 0 ? -1 : ec.value(), ec.message());
    return TStatus::Ok();
  }

 private:
  tcp::socket socket_;
};

}  // namespace

// What the listener and its connection threads share. Each connection thread
// holds a reference, so it stays valid for a thread left behind by Stop.
struct TTcpServer::TShared {
  explicit TShared(THandler h) : handler(std::move(h)) {}

  const THandler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> threads{0};
  std::mutex mu;
  std::set<int> openFds;  // Guarded by mu. Sockets of running connection threads.
};

namespace {

struct TThreadStart {
  std::shared_ptr<TTcpServer::TShared> shared;
  std::unique_ptr<TAsioConnection> connection;
  int fd;
};

}  // namespace

// A connection thread's whole life: serve, unregister, close, uncount.
static void* ConnectionThreadMain(void* arg) {
  std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(arg));
  try {
    start->shared->handler(*start->connection);
  } catch (...) {
    // An error ends this connection only.
  }
  {
    // Unregistered before the socket is closed, so Stop never shuts down a
    // descriptor number that has meanwhile been reused.
    std::scoped_lock lock(start->shared->mu);
    start->shared->openFds.erase(start->fd);
  }
  start->connection.reset();
  auto shared = std::move(start->shared);
  start.reset();
  shared->threads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

TTcpServer::TTcpServer(THandler handler) : shared_(std::make_shared<TShared>(std::move(handler))) {}

TTcpServer::~TTcpServer() { Stop(); }

TStatus TTcpServer::Start(uint16_t port) {
  if (IsActive()) return TStatus::Error(EALREADY, "The listener is already active");
  asio::error_code ec;
  tcp::acceptor& acceptor = shared_->acceptor;
  const tcp::endpoint endpoint(tcp::v4(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return TStatus::Error(ec.value() == 0 ? -1 : ec.value(), ec.message());
  }
  port_ = acceptor.local_endpoint(ec).port();
  shared_->listenFd = acceptor.native_handle();
  shared_->stopping = false;

  acceptThread_ = std::thread([shared = shared_] {
    for (;;) {
      tcp::socket socket(shared->io);
      asio::error_code acceptError;
      shared->acceptor.accept(socket, acceptError);
      if (shared->stopping.load()) return;
      if (acceptError) {
        // Out of descriptors or a connection reset before it was taken: wait a
        // moment and go on; the listener itself stays up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      asio::error_code optionError;
      socket.set_option(tcp::no_delay(true), optionError);
      auto start = std::make_unique<TThreadStart>();
      start->connection = std::make_unique<TAsioConnection>(std::move(socket));
      start->fd = start->connection->Fd();
      start->shared = shared;
      {
        std::scoped_lock lock(shared->mu);
        shared->openFds.insert(start->fd);
      }
      shared->threads.fetch_add(1, std::memory_order_acq_rel);

      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kConnectionStackBytes);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      TThreadStart* raw = start.release();
      const int rc = pthread_create(&thread, &attr, &ConnectionThreadMain, raw);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
        // No thread for this connection: close it and keep serving the others.
        start.reset(raw);
        {
          std::scoped_lock lock(shared->mu);
          shared->openFds.erase(start->fd);
        }
        start.reset();
        shared->threads.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
  });
  return TStatus::Ok();
}

int TTcpServer::Stop(std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  if (!acceptThread_.joinable()) {
    // Never started, or already stopped: no second wait for threads left behind.
    return ConnectionThreads();
  }
  {
    shared_->stopping = true;
    // Shutting the listening socket down wakes the blocked accept.
    ::shutdown(shared_->listenFd, SHUT_RDWR);
    acceptThread_.join();
    asio::error_code ignored;
    shared_->acceptor.close(ignored);
  }
  {
    // Wakes every connection thread waiting for bytes; a thread inside a job
    // finds its response write failing and ends after it.
    std::scoped_lock lock(shared_->mu);
    for (const int fd : shared_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int running = shared_->threads.load(std::memory_order_acquire);
    const auto now = std::chrono::steady_clock::now();
    if (running == 0 || now >= deadline) return running;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

int TTcpServer::ConnectionThreads() const {
  return shared_->threads.load(std::memory_order_acquire);
}
