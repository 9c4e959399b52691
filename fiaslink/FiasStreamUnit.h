#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/StatusUnit.h"
#include "fias/FiasLinkSessionUnit.h"

// One connection of the FIAS link as its driver sees it: bytes in with a time
// limit, bytes out with a bound, and a way for another thread to wake the
// reader. The connection is closed by whoever made it, after the driver is
// done with it.
//
// Threads: Read and Write are called by the one thread that drives the
// connection; Wake may be called from any thread while the stream exists.
class TFiasStream {
 public:
  enum class TRead {
    kBytes,     // *bytes holds what arrived (at least one byte)
    kTimedOut,  // the deadline passed first
    kWoken,     // Wake was called (since the last Read that returned Woken)
    kClosed,    // the peer ended the connection (its bytes before the end were read)
    kFailed,    // the connection failed; Failure says how
  };

  // What a Read came to; Failure is ok unless What is kFailed.
  struct TReadResult {
    TRead What = TRead::kBytes;
    TStatus Failure{};
  };

  virtual ~TFiasStream() = default;

  // Waits for bytes until `deadline` (nullopt: no limit) on the clock the
  // stream was made for, or until woken, and replaces *bytes with what
  // arrived. A Wake made while nobody reads is kept for the next Read.
  virtual TReadResult Read(std::string* bytes, std::optional<TFiasTime> deadline) = 0;

  // Sends all of `bytes`, within the stream's own bound (a PMS that stops
  // reading cannot hold the link for ever). Ok, or the failure.
  [[nodiscard]] virtual TStatus Write(std::string_view bytes) = 0;

  // Makes the current or next Read return Woken. Any thread.
  virtual void Wake() = 0;

  // Ends the connection both ways at once (the peer sees its end), without
  // releasing what the stream holds. By the reader, once it is done.
  virtual void Shutdown() = 0;
};
