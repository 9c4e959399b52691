#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <sys/socket.h>

#include "common/StatusUnit.h"
#include "net/UniqueFdUnit.h"

// The socket steps every TCP client of the program makes: waiting on a
// descriptor with a deadline, and connecting within one. Deadlines are on the
// steady clock. Failures come back as TStatus whose code is the errno value
// (ETIMEDOUT: the deadline passed; ECANCELED: `stop` was set) and whose
// message is the system's text for it. Safe from any thread; nothing throws.

using TNetDeadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT) or has an
// error or hang-up pending. Ok when it is; ETIMEDOUT once `deadline` passed.
[[nodiscard]] TStatus WaitReady(int fd, short events, TNetDeadline deadline);

// Opens a non-blocking TCP socket (close-on-exec, TCP_NODELAY) and connects it
// to `address`, giving up at `deadline` or, checked every 100 ms, as soon as
// `*stop` is set (`stop` may be null). On success *socket holds the connected
// socket, still non-blocking.
[[nodiscard]] TStatus ConnectWithin(const sockaddr* address, socklen_t length,
                                    TNetDeadline deadline, const std::atomic<bool>* stop,
                                    TUniqueFd* socket);

// The same for an IPv4 address and port, both in host byte order.
[[nodiscard]] TStatus ConnectWithin(uint32_t address, uint16_t port, TNetDeadline deadline,
                                    const std::atomic<bool>* stop, TUniqueFd* socket);

// Shuts both directions of the connected socket `fd` down without closing it:
// its owner's next read sees the end and its next write fails, so the owner
// closes it in its own time. A descriptor that is no socket is left alone.
void CutConnection(int fd) noexcept;
