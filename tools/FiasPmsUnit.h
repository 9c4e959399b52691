#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fias/FiasCodecUnit.h"
#include "fias/FiasFramerUnit.h"
#include "net/UniqueFdUnit.h"

// A PMS of our own that speaks the FIAS record protocol over TCP, in either
// role: it connects to a desk whose link listens, or listens for a desk whose
// link connects. It sends records, waits for records, and makes the link's
// handshake as a PMS does. vesk-pms-check and the tests use it. The socket
// steps of net/, one connection at a time; not synchronised (one thread).
// Failures come back as a TFiasPms::TOutcome with a text in English.
class TFiasPms {
 public:
  enum class TOutcome {
    kDone,
    kRefused,   // nothing listens there
    kTimedOut,  // no connection, or no record, within the time
    kClosed,    // the other side closed (or reset) the connection first
    kFailed,    // anything else: unknown host, unreachable network, ...
  };

  explicit TFiasPms(TFiasEncoding encoding = TFiasEncoding::kUtf8);
  ~TFiasPms();
  TFiasPms(const TFiasPms&) = delete;
  TFiasPms& operator=(const TFiasPms&) = delete;

  // Connects to `host` (a name or an IPv4 address) and `port`.
  TOutcome Connect(const std::string& host, const std::string& port,
                   std::chrono::milliseconds timeout);
  // Listens on `address`:`port` (port 0: any free one; ListenPort tells).
  TOutcome Listen(const std::string& address, uint16_t port);
  uint16_t ListenPort() const { return listenPort_; }
  // Takes the next connection to the listening socket (the desk dialling in);
  // a connection already open is closed first.
  TOutcome Accept(std::chrono::milliseconds timeout);

  // Sends one record given as its data between STX and ETX ("LS|DA250601|"),
  // as it is (no encoding applied).
  TOutcome Send(std::string_view data);
  // Sends one record, its values encoded in the link's encoding.
  TOutcome Send(const TFiasRecord& record);
  // Sends bytes as they are (garbage, half records).
  TOutcome SendBytes(std::string_view bytes);

  // The data of the next whole record (between STX and ETX, in the link's
  // encoding); nullopt when none came within `timeout` (LastOutcome says why).
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // The next record of `type`; records of other types on the way are skipped
  // (they stay in Received()).
  std::optional<std::string> NextOfType(std::string_view type, std::chrono::milliseconds timeout);
  // Reads whole records until `type` arrives or `timeout` passes, and reads
  // it as a record. nullopt when none came or it cannot be read.
  std::optional<TFiasRecord> NextRecordOfType(std::string_view type,
                                              std::chrono::milliseconds timeout);
  // True when the other side ends the connection within `timeout` (records
  // still arriving are kept in Received()).
  bool WaitClosed(std::chrono::milliseconds timeout);

  // The handshake as the PMS makes it: sends LS (at once, or only after
  // waiting up to `timeout` for the desk's own LS when `deskFirst`), reads the
  // desk's LD and LR records until its LA, and answers LA. *description gets
  // the data of the desk's records from LD to LA. Done, or why not.
  TOutcome Handshake(bool deskFirst, std::chrono::milliseconds timeout,
                     std::vector<std::string>* description = nullptr);

  // Ends the connection (the listening socket stays).
  void Close();

  // Every record received so far, in order.
  const std::vector<std::string>& Received() const { return received_; }
  TOutcome LastOutcome() const { return last_; }
  // What went wrong last, for the operator.
  const std::string& Error() const { return error_; }
  // "a.b.c.d:port" of the other side.
  const std::string& Peer() const { return peer_; }

 private:
  TOutcome Fail(TOutcome outcome, std::string error);
  // Reads once, waiting until `deadline`; false with LastOutcome set.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  const TFiasEncoding encoding_;
  TUniqueFd fd_;
  TUniqueFd listenFd_;
  uint16_t listenPort_ = 0;
  TFiasFramer framer_;
  std::vector<std::string> received_;
  size_t taken_ = 0;  // records of received_ handed out by Next
  TOutcome last_ = TOutcome::kDone;
  std::string error_;
  std::string peer_;
};

// The exit status of vesk-pms-check for an outcome, as for the XML check:
// 0 done, 3 refused, 4 timed out, 5 closed without an answer, 1 any other
// failure.
int FiasPmsExitStatus(TFiasPms::TOutcome outcome);
