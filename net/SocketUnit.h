#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "common/StatusUnit.h"
#include "net/UniqueFdUnit.h"

class TWakeEvent;

// The socket steps of the program and its tools outside the listener
// (TTcpServer): waiting on a descriptor with a deadline, connecting, listening
// and accepting within one, receiving and sending on non-blocking sockets,
// keep-alive, name look-up. Deadlines are on the steady clock. Failures come
// back as TStatus whose code is the errno value (ETIMEDOUT: the deadline
// passed; ECANCELED: `stop` was set; EAGAIN: nothing to take yet) and whose
// message is the system's text for it; ResolveStreamAddresses alone reports
// the name look-up's own codes. Safe from any thread on distinct descriptors;
// nothing throws.

using TNetDeadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT) or has an
// error or hang-up pending. Ok when it is; ETIMEDOUT once `deadline` passed.
[[nodiscard]] TStatus WaitReady(int fd, short events, TNetDeadline deadline);

// WaitReady for reading, for writing, and for either.
[[nodiscard]] TStatus WaitReadable(int fd, TNetDeadline deadline);
[[nodiscard]] TStatus WaitWritable(int fd, TNetDeadline deadline);
[[nodiscard]] TStatus WaitReadableOrWritable(int fd, TNetDeadline deadline);

// Ok when `fd` is readable this moment (or has an error or hang-up pending),
// without waiting; EAGAIN when it is not.
[[nodiscard]] TStatus ReadableNow(int fd);

// Waits until `fd` is readable (or has an error or hang-up pending) or `wake`
// is signalled, until `deadline` (nullopt: no limit). Ok with *woken telling
// which; a signal wins over bytes and is taken. A deadline already passed still
// reports what is ready at once; ETIMEDOUT when nothing is.
[[nodiscard]] TStatus WaitReadableOrWoken(int fd, TWakeEvent& wake,
                                          std::optional<TNetDeadline> deadline, bool* woken);

// Takes what has arrived on `fd` (at most 4096 bytes) without waiting. Ok with
// *bytes replaced by it, or emptied when the peer ended the connection;
// EAGAIN when nothing has arrived; otherwise the socket's failure (ECONNRESET).
[[nodiscard]] TStatus ReceiveSome(int fd, std::string* bytes);

// Sends all of `bytes` on `fd`, waiting for room in the socket's buffer until
// `deadline`, never blocking past it and never raising SIGPIPE. Ok; ETIMEDOUT
// when the peer read too little in time; otherwise the socket's failure
// (EPIPE, ECONNRESET).
[[nodiscard]] TStatus SendAllWithin(int fd, std::string_view bytes, TNetDeadline deadline);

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

// Ends the connection on `fd` both ways at once (the peer sees its end) and
// ends a wait on it, without closing the descriptor.
void ShutdownBoth(int fd);

// TCP keep-alive of a connection: after Idle without a byte either way the
// system probes the peer Probes times Interval apart, and data unacknowledged
// for Unacknowledged fails the connection too.
struct TKeepAlive {
  std::chrono::seconds Idle{};
  std::chrono::seconds Interval{};
  int Probes = 0;
  std::chrono::milliseconds Unacknowledged{};
};

// Turns keep-alive on for `fd` as `keepAlive` says. Every option is tried; ok,
// or the first that the socket refused.
[[nodiscard]] TStatus EnableKeepAlive(int fd, const TKeepAlive& keepAlive);

// Opens a non-blocking TCP socket (close-on-exec, SO_REUSEADDR) listening on
// `address` (dotted IPv4; EINVAL otherwise) and `port` (0: any free port) with
// `backlog`. On success *socket holds it and *boundPort the port it took.
[[nodiscard]] TStatus ListenOn(const std::string& address, uint16_t port, int backlog,
                               TUniqueFd* socket, uint16_t* boundPort);

// Takes the next connection of listening socket `listener` (non-blocking),
// waiting until `deadline`; connections that end before they are taken are
// passed over. On success *socket holds it: non-blocking, close-on-exec,
// TCP_NODELAY.
[[nodiscard]] TStatus AcceptWithin(int listener, TNetDeadline deadline, TUniqueFd* socket);

// "a.b.c.d:port" of the peer of a connected IPv4 socket; "?" when unknown.
std::string PeerAddressText(int fd);

// One address of a name look-up: what connect takes, and its text.
struct TNetAddress {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  std::string Text;  // SocketAddressText of Address
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Address); }
};

enum class TNetFamily {
  kIPv4,  // IPv4 addresses only
  kAny,   // IPv4 and IPv6, each only when this host has an address of that family
};

// Looks `host` (a name or a numeric address) and `port` (a number or a service
// name) up for a TCP connection and gives its addresses in the resolver's
// order (at least one). Ok, or the look-up's failure: code the resolver's EAI_
// value (negative, so never an errno value), message its text.
[[nodiscard]] TStatus ResolveStreamAddresses(const std::string& host, const std::string& port,
                                             TNetFamily family, std::vector<TNetAddress>* found);

// "a.b.c.d:port" of an IPv4 address, "[v6]:port" of an IPv6 one, "?" for any
// other family.
std::string SocketAddressText(const sockaddr* address);

// The socket address of IPv4 `address`:`port` (host byte order), as bind takes it.
TNetAddress IPv4SocketAddress(uint32_t address, uint16_t port);
// The IPv4 address (host byte order) of a socket address of `length` bytes;
// nullopt for another family or a cut address.
std::optional<uint32_t> IPv4AddressOf(const sockaddr* address, socklen_t length);
