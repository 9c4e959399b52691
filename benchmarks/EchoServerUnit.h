#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

// The floor of the load benchmark: a bare NUL-framed echo server over loopback
// with the door-lock listener's shape (blocking sockets, one detached thread
// per connection with the same stack size, TCP_NODELAY) and nothing else: no
// parsing, no files, no locks. Each frame, up to and including its NUL, is sent
// back in one write. With CloseAfterFrame the server closes the connection
// after the first answer, as the door-lock server does without keep-open.
//
// Threads: Start and Stop from one thread; an accept thread and one thread per
// connection, counted. Failures: Start returns false.
class TEchoServer {
 public:
  TEchoServer(bool closeAfterFrame, int backlog);
  ~TEchoServer();  // Stop()
  TEchoServer(const TEchoServer&) = delete;
  TEchoServer& operator=(const TEchoServer&) = delete;

  // Listens on 127.0.0.1 on a free port.
  [[nodiscard]] bool Start();
  // Stops accepting, shuts the open connections down and waits for their threads.
  void Stop();
  uint16_t Port() const { return port_; }

  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
  std::thread acceptThread_;
  uint16_t port_ = 0;
};
