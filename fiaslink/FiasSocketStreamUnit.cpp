/*
 * Carries a byte stream over one file descriptor that stays the same from construction to
 * destruction. Connect dials first and builds the stream only around a finished connection. Read
 * waits for the socket or the wake event, then turns the helpers' error codes into TRead outcomes.
 * Shutdown ends the traffic but leaves the descriptor open; closing is left to the destructor.
 */
#include "fiaslink/FiasSocketStreamUnit.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "net/SocketUnit.h"
#include "net/UniqueFdUnit.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An idle peer that has vanished is noticed after about 10 + 3 × 3 = 19 s, close to the 20 s
// (20000 ms) allowed for unacknowledged data.
constexpr TKeepAlive kKeepAlive{
    TFiasSocketStream::kKeepAliveIdle, TFiasSocketStream::kKeepAliveInterval,
    TFiasSocketStream::kKeepAliveProbes,
    duration_cast<milliseconds>(TFiasSocketStream::kUnacknowledgedBound)};

}  // namespace

TFiasSocketStream::TFiasSocketStream(int fd, TOwnership ownership)
    : fd_(fd), ownership_(ownership) {
  if (const TStatus opened = wake_.Open(); !opened.IsOk()) {
    throw std::system_error(opened.Code(), std::generic_category(), "eventfd");
  }
  // Best effort, as TCP_NODELAY: a socket that refuses an option still carries
  // the link, only without that bound.
  if (fd_ >= 0) static_cast<void>(EnableKeepAlive(fd_, kKeepAlive));
}

TFiasSocketStream::~TFiasSocketStream() {
  if (ownership_ == TOwnership::kOwned && fd_ >= 0) ::close(fd_);
}

TStatus TFiasSocketStream::Connect(uint32_t address, uint16_t port, milliseconds timeout,
                                   const std::atomic<bool>& stop,
                                   std::unique_ptr<TFiasSocketStream>* stream) {
  TUniqueFd socket;
  const TStatus connected =
      ConnectWithin(address, port, steady_clock::now() + timeout, &stop, &socket);
  if (!connected.IsOk()) return connected;
  *stream = std::make_unique<TFiasSocketStream>(socket.Release(), TOwnership::kOwned);
  return TStatus::Ok();
}

TFiasStream::TReadResult TFiasSocketStream::Read(std::string* bytes,
                                                 std::optional<TFiasTime> deadline) {
  for (;;) {
    bool woken = false;
    // A wake wins over waiting bytes: they are not received in this call and stay in the socket
    // for the next Read.
    const TStatus ready = WaitReadableOrWoken(fd_, wake_, deadline, &woken);
    if (ready.Code() == ETIMEDOUT) return {TRead::kTimedOut};
    if (!ready.IsOk()) return {TRead::kFailed, ready};
    if (woken) return {TRead::kWoken};
    const TStatus received = ReceiveSome(fd_, bytes);
    // A receive that succeeds without bytes is the peer's end of stream, not an empty message.
    if (received.IsOk()) return {bytes->empty() ? TRead::kClosed : TRead::kBytes};
    // Nothing was there to take after all; the deadline is a point in time, so waiting again does
    // not extend it.
    if (received.Code() == EAGAIN) continue;
    return {TRead::kFailed, received};
  }
}

TStatus TFiasSocketStream::Write(std::string_view bytes) {
  // The deadline is set once per call, so all pieces of a long write share the same 10 s.
  return SendAllWithin(fd_, bytes, steady_clock::now() + kWriteBound);
}

void TFiasSocketStream::Wake() { wake_.Signal(); }

void TFiasSocketStream::Shutdown() { ShutdownBoth(fd_); }
