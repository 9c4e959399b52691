#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include "common/StatusUnit.h"

class TAccessPolicy;

// One accepted TCP connection, used by its own thread only (the listener's Stop
// on another thread only shuts its reading side down).
class TTcpConnection {
 public:
  virtual ~TTcpConnection() = default;
  // Reads what has arrived into `buffer` (blocking until something does) and
  // sets *received to the number of bytes read: at least 1, or 0 when the peer
  // closed or the listener is stopping (once the bytes already received are
  // read). Returns ok in both cases, or the socket's failure with *received 0
  // (code: Asio's error value, for a socket error the system's errno, such as
  // ECONNRESET).
  [[nodiscard]] virtual TStatus Read(char* buffer, size_t size, size_t* received) = 0;
  // Sends all of `bytes`. Returns ok, or the socket's failure (code as for
  // Read, such as EPIPE).
  [[nodiscard]] virtual TStatus Write(std::string_view bytes) = 0;
  // True once the listener's Stop has begun: work already under way may finish
  // and answer, nothing new may start. Any thread.
  virtual bool ServerStopping() const = 0;
  // The connection's socket, for a handler that waits on it with a time limit
  // (poll) or reads and writes it directly; -1 when there is none. The
  // listener closes it after the handler returns.
  virtual int NativeHandle() const { return -1; }
};

// A TCP listener over IPv4 (the door-lock listener, and any other built on it):
// one thread per accepted connection for its whole life (threads are not
// pooled). Who may connect is the access policy's to say (access/): the
// listener binds the policy's listen address, and asks the policy about each
// connection it accepts before it reads a byte or starts a thread; a refused
// connection is closed at once with a reset (linger 0), which costs the accept
// thread one close and never a thread. Without a policy it listens on every
// local address and serves anyone, with no limit on connections. Each
// connection thread runs the handler and the connection is closed when the
// handler returns, gracefully: the sending side is ended first and what the
// peer still sends is read and dropped for a short while (kCloseDrainTime,
// kCloseDrainBytes), so unread bytes never turn the close into a reset that
// could discard the end of the answer.
//
// Threads: Start and Stop are called from one thread (the UI thread). The
// accept loop runs on a thread of its own; it alone asks the policy to admit a
// connection, so the refusal log's lines are written on it. Connection threads
// are plain POSIX threads with kConnectionStackBytes of stack, counted by the
// listener. What a connection thread touches of the listener (and its
// admission, and so the policy's counter) lives in shared state that the
// thread co-owns, so a thread still running after Stop gave up waiting never
// touches freed memory.
// Failures: Start returns the TCP layer's error; nothing else reports (a
// thread that cannot be started closes its connection and the listener goes on).
class TTcpServer {
 public:
  // A request needs a 16 KiB buffer and a parse; 256 KiB leaves ample room
  // while 1000 idle connections stay cheap (untouched stack is not resident).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t kConnectionStackBytes = 1024 * 1024;  // sanitizers grow frames
#else
  static constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif
  // Connections the kernel completes while the accept thread is busy. A short
  // queue (15, say) drops the SYNs of a burst of PMS connections beyond it,
  // and those clients wait a full second or more for a retransmission; a long
  // one only holds them until the accept thread takes them moments later. The
  // kernel caps it at net.core.somaxconn.
  static constexpr int kListenBacklog = SOMAXCONN;
  // How long and how much a closing connection reads and drops while waiting
  // for the peer's end of stream. A PMS closes as soon as it has the answer, so
  // this is usually over at once; a stopping listener ends it at once unless
  // the peer is still sending. Either way it stays well within Stop's bound.
  static constexpr std::chrono::milliseconds kCloseDrainTime{500};
  static constexpr size_t kCloseDrainBytes = 64 * 1024;

  using THandler = std::function<void(TTcpConnection&)>;

  // `access` decides who may connect (see TAccessPolicy); it may be shared
  // with other listeners. Null: every local address, anyone, no cap.
  explicit TTcpServer(THandler handler, std::shared_ptr<TAccessPolicy> access = nullptr);
  ~TTcpServer();  // Stop() with its bounds, unless already stopped
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Binds the policy's listen address (0.0.0.0 without one) on `port` and
  // starts accepting.
  [[nodiscard]] TStatus Start(uint16_t port);

  // Marks the listener as stopping (ServerStopping()), stops accepting, writes
  // the refusal log's pending count line (the policy's FlushRefusals), shuts
  // the reading side of every open connection down and waits for the
  // connection threads to end, checking every `poll` for at most `timeout`.
  // A thread waiting for bytes wakes at once; one inside a job may finish it
  // and send its answer within the bound. Connections still open when the
  // bound runs out are shut down for writing too, and their threads are left
  // behind. Returns how many threads were still running when it gave up (0:
  // all ended). Once stopped, further calls only return how many threads still run.
  int Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
           std::chrono::milliseconds poll = std::chrono::milliseconds(250));

  bool IsActive() const { return acceptThread_.joinable(); }
  // The port actually bound (useful when Start was given 0).
  uint16_t Port() const { return port_; }
  // Connection threads currently running.
  int ConnectionThreads() const;

  // The state the listener shares with its connection threads (internal).
  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
  std::thread acceptThread_;
  uint16_t port_ = 0;
};
