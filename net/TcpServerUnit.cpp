#include "net/TcpServerUnit.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>

#include <asio.hpp>
#include <sys/socket.h>

#include "access/AccessPolicyUnit.h"

namespace {

using asio::ip::tcp;

class TAsioConnection : public TTcpConnection {
 public:
  // `stopping` is the listener's flag; it outlives the connection (the thread
  // that owns the connection co-owns the listener's shared state).
  TAsioConnection(tcp::socket socket, const std::atomic<bool>& stopping)
      : socket_(std::move(socket)), fd_(socket_.native_handle()), stopping_(stopping) {}

  int Fd() const { return fd_; }
  int NativeHandle() const override { return fd_; }

  bool ServerStopping() const override { return stopping_.load(std::memory_order_acquire); }

  // Ends the sending side (the peer reads the answer, then the end of stream)
  // and reads and drops what the peer still sends until it closes, for at most
  // kCloseDrainTime and kCloseDrainBytes. Closing a socket with unread bytes
  // makes the kernel send a reset, and a reset may discard the part of the
  // answer the peer has not yet acknowledged. A listener that stops shuts the
  // reading side down, which ends the wait once nothing more is arriving.
  void FinishSending() {
    const int fd = Fd();
    if (::shutdown(fd, SHUT_WR) != 0) return;  // not connected any more: nothing to protect
    const auto deadline = std::chrono::steady_clock::now() + TTcpServer::kCloseDrainTime;
    size_t dropped = 0;
    char buffer[4096];
    while (dropped < TTcpServer::kCloseDrainBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd watched{fd, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;  // the peer's end of stream, or the connection failed
      dropped += static_cast<size_t>(n);
    }
  }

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
  const int fd_;  // socket_'s descriptor, for its whole life
  const std::atomic<bool>& stopping_;
};

}  // namespace

// What the listener and its connection threads share. Each connection thread
// holds a reference, so it stays valid for a thread left behind by Stop.
struct TTcpServer::TShared {
  TShared(THandler h, std::shared_ptr<TAccessPolicy> a)
      : handler(std::move(h)), access(std::move(a)) {}

  const THandler handler;
  // Null: anyone. Co-owned here, so admissions of threads left behind by Stop
  // and the policy's log sink stay valid.
  const std::shared_ptr<TAccessPolicy> access;
  uint16_t port = 0;  // the bound port; set by Start before the accept thread starts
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
  TAdmission admission;  // counts the connection against its peer's cap until it closes
};

// Asks the policy about a connection just accepted from `peer`. A failure
// inside the policy (out of memory) refuses the connection: the listener
// goes on.
bool AdmitPeer(TAccessPolicy& access, const tcp::endpoint& peer, uint16_t port,
               TAdmission* admission) {
  if (!peer.address().is_v4()) return false;
  try {
    *admission = access.Admit(peer.address().to_v4().to_uint(), port);
  } catch (...) {
    return false;
  }
  return admission->Admitted();
}

// A refused connection is closed before any byte of it is read, with a reset:
// nothing it sent is looked at, and no TIME_WAIT entry is left behind for it.
void CloseRefused(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

// A connection thread's whole life: serve, end sending, unregister, close, uncount.
static void* ConnectionThreadMain(void* arg) {
  std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(arg));
  try {
    start->shared->handler(*start->connection);
  } catch (...) {
    // An error ends this connection only.
  }
  // Still registered here, so a Stop that begins meanwhile cuts the wait short.
  start->connection->FinishSending();
  {
    // Unregistered before the socket is closed, so Stop never shuts down a
    // descriptor number that has meanwhile been reused.
    std::scoped_lock lock(start->shared->mu);
    start->shared->openFds.erase(start->fd);
  }
  start->connection.reset();
  // Uncounted once closed, so a peer at its cap may connect again at once.
  start->admission = TAdmission();
  auto shared = std::move(start->shared);
  start.reset();
  shared->threads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

TTcpServer::TTcpServer(THandler handler, std::shared_ptr<TAccessPolicy> access)
    : shared_(std::make_shared<TShared>(std::move(handler), std::move(access))) {}

TTcpServer::~TTcpServer() { Stop(); }

namespace {

// Serves one admitted connection on a detached POSIX thread of its own with
// kConnectionStackBytes of stack, registered and counted before it starts.
// Without a thread the connection is closed and the listener goes on.
void StartConnectionThread(const std::shared_ptr<TTcpServer::TShared>& shared, tcp::socket socket,
                           TAdmission admission) {
  asio::error_code optionError;
  socket.set_option(tcp::no_delay(true), optionError);
  auto start = std::make_unique<TThreadStart>();
  start->admission = std::move(admission);
  start->connection = std::make_unique<TAsioConnection>(std::move(socket), shared->stopping);
  start->fd = start->connection->Fd();
  start->shared = shared;
  {
    std::scoped_lock lock(shared->mu);
    shared->openFds.insert(start->fd);
  }
  shared->threads.fetch_add(1, std::memory_order_acq_rel);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TTcpServer::kConnectionStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  TThreadStart* raw = start.release();
  const int rc = pthread_create(&thread, &attr, &ConnectionThreadMain, raw);
  pthread_attr_destroy(&attr);
  if (rc == 0) return;
  start.reset(raw);
  {
    std::scoped_lock lock(shared->mu);
    shared->openFds.erase(start->fd);
  }
  start.reset();
  shared->threads.fetch_sub(1, std::memory_order_acq_rel);
}

// The accept thread: takes each connection, asks the policy about it and
// refuses it or starts its thread, until Stop.
void AcceptLoop(const std::shared_ptr<TTcpServer::TShared>& shared) {
  for (;;) {
    tcp::socket socket(shared->io);
    tcp::endpoint peer;
    asio::error_code acceptError;
    shared->acceptor.accept(socket, peer, acceptError);
    if (shared->stopping.load()) return;
    if (acceptError) {
      // Out of descriptors or a connection reset before it was taken: wait a
      // moment and go on; the listener itself stays up.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    TAdmission admission;
    if (shared->access && !AdmitPeer(*shared->access, peer, shared->port, &admission)) {
      CloseRefused(socket);
      continue;
    }
    StartConnectionThread(shared, std::move(socket), std::move(admission));
  }
}

}  // namespace

TStatus TTcpServer::Start(uint16_t port) {
  if (IsActive()) return TStatus::Error(EALREADY, "The listener is already active");
  asio::error_code ec;
  tcp::acceptor& acceptor = shared_->acceptor;
  const uint32_t address = shared_->access ? shared_->access->ListenAddress() : 0;
  const tcp::endpoint endpoint(asio::ip::address_v4(address), port);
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
  shared_->port = port_;
  shared_->listenFd = acceptor.native_handle();
  shared_->stopping = false;
  acceptThread_ = std::thread([shared = shared_] { AcceptLoop(shared); });
  return TStatus::Ok();
}

int TTcpServer::Stop(std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  if (!acceptThread_.joinable()) {
    // Never started, or already stopped: no second wait for threads left behind.
    return ConnectionThreads();
  }
  {
    // Set before any connection is shut down, so a connection thread woken by
    // the shut-down sees it, and a request that gets the job lock after this
    // point is not started.
    shared_->stopping.store(true, std::memory_order_release);
    // Shutting the listening socket down wakes the blocked accept.
    ::shutdown(shared_->listenFd, SHUT_RDWR);
    acceptThread_.join();
    asio::error_code ignored;
    shared_->acceptor.close(ignored);
    // No refusal comes after this one; its count is not left waiting for one.
    if (shared_->access) shared_->access->FlushRefusals();
  }
  {
    // Reading side only: a thread waiting for bytes (idle, or with half a
    // request) or for the peer's end of stream wakes at once and ends, while a
    // thread inside a job can still send its answer. The answer of a written
    // card must reach the PMS, or it counts the card as failed and issues again.
    std::scoped_lock lock(shared_->mu);
    for (const int fd : shared_->openFds) ::shutdown(fd, SHUT_RD);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int running = shared_->threads.load(std::memory_order_acquire);
    const auto now = std::chrono::steady_clock::now();
    if (running == 0) return 0;
    if (now >= deadline) {
      // Left behind: a write of theirs, even one blocked on a peer that does
      // not read, fails from now on.
      std::scoped_lock lock(shared_->mu);
      for (const int fd : shared_->openFds) ::shutdown(fd, SHUT_RDWR);
      return running;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

int TTcpServer::ConnectionThreads() const {
  return shared_->threads.load(std::memory_order_acquire);
}
