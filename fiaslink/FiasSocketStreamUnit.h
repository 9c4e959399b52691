#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/StatusUnit.h"
#include "fiaslink/FiasStreamUnit.h"
#include "net/WakeEventUnit.h"

// A FIAS connection over a TCP socket, on the steady clock (SteadyFiasClock):
// reads wait on the socket and on a wake event (TWakeEvent) that Wake signals;
// writes send in pieces, waiting at most kWriteBound for room in the socket's
// buffer. TCP keep-alive runs on every connection it is given (both modes):
// after kKeepAliveIdle without a byte either way the system probes the peer
// kKeepAliveProbes times kKeepAliveInterval apart, and data unacknowledged for
// kUnacknowledgedBound fails too, so a PMS that vanished without closing the
// connection (a crashed or rebooted host, a firewall that forgot the
// connection) fails the read within about 20 s. Threads as TFiasStream says.
// Failures come back as values; nothing throws but the constructor, when no
// wake event can be made (std::system_error).
class TFiasSocketStream : public TFiasStream {
 public:
  // A PMS that reads nothing for this long fails the write, and the connection.
  static constexpr std::chrono::seconds kWriteBound{10};
  static constexpr std::chrono::seconds kKeepAliveIdle{10};
  static constexpr std::chrono::seconds kKeepAliveInterval{3};
  static constexpr int kKeepAliveProbes = 3;
  static constexpr std::chrono::seconds kUnacknowledgedBound{20};

  enum class TOwnership { kBorrowed, kOwned };

  // `fd` is a connected TCP socket; Owned: closed by the destructor. Turns on
  // the socket's keep-alive as above.
  TFiasSocketStream(int fd, TOwnership ownership);
  ~TFiasSocketStream() override;
  TFiasSocketStream(const TFiasSocketStream&) = delete;
  TFiasSocketStream& operator=(const TFiasSocketStream&) = delete;

  // Connects to `address`:`port` (IPv4, host byte order), giving up after
  // `timeout` or as soon as `stop` is set (checked every 100 ms). On success
  // *stream owns the connected socket; otherwise the failure (code: the errno
  // value, message: English, from the system) and *stream is left alone.
  [[nodiscard]] static TStatus Connect(uint32_t address, uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       const std::atomic<bool>& stop,
                                       std::unique_ptr<TFiasSocketStream>* stream);

  TReadResult Read(std::string* bytes, std::optional<TFiasTime> deadline) override;
  [[nodiscard]] TStatus Write(std::string_view bytes) override;
  void Wake() override;
  void Shutdown() override;

 private:
  const int fd_;
  const TOwnership ownership_;
  TWakeEvent wake_;
};
