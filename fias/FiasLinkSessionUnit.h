#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClockUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasRecordUnit.h"

// A moment on the monotonic clock; the caller passes "now" into every input,
// so tests drive time by hand.
using TFiasTime = std::chrono::steady_clock::time_point;

// What a session is told by its owner when it is made.
struct TFiasLinkOptions {
  // Our version, sent in V# of LD; at most its first 10 characters are sent.
  std::string Version;
  // The LR of KA lists $2 (the card number in the answer) when true.
  bool CardIdInAnswer = true;
  // Minutes without traffic, either way, after which we send LS to check the
  // link; 0 never. The caller refuses 1-4 (a PMS wants at most one LS in 5).
  int KeepAliveMinutes = 0;
  // The encoding of the link's text values.
  TFiasEncoding Encoding = TFiasEncoding::kUtf8;
};

// The link as the rest of the program sees it.
enum class TFiasLinkState {
  kDown,      // no connection, or the link has ended and carries no more records
  kStarting,  // connected, the handshake not (or no longer) complete
  kAlive,     // the PMS has answered our link description: records flow
};

// What one input asks of the owner, to be done in this order: write LogLines
// to the log, write Frames to the connection, run Record (an application
// record such as KR, KD, KZ or KM) and answer it with Send, then, when Close
// is set, close the connection.
struct TFiasLinkStep {
  std::vector<std::string> LogLines;       // UTF-8, one log line each
  std::vector<std::string> Frames;         // whole records, STX to ETX, in the link's encoding
  std::optional<TFiasRecord> Record;       // only ever handed while the link is alive
  std::optional<TFiasLinkState> NewState;  // set when the state changed in this step
  bool Close = false;                      // the connection is to be closed now
};

// The link protocol of one FIAS connection as a state machine free of I/O: the
// handshake (LS/LD/LR/LA), keep-alive, the end (LE) and the time limits. We are
// the key system; the PMS is the other end. The rules it keeps, and the log
// lines it writes, are in docs/reference.md ("The FIAS link session").
//
// The owner calls Connected, hands each frame of its TFiasFramer to
// FrameReceived, calls Tick at NextDeadline() (a late Tick acts as of its own
// time; every input checks the time limits too) and ConnectionLost once the
// connection has gone, and does what each returned step asks, in its order.
// Time is the TFiasTime passed in; the wall clock given at construction only
// fills the DA and TI fields.
//
// Not synchronised: one input at a time (one connection thread, or under one
// lock). Nothing throws; a record that cannot be read is logged and skipped
// (a key record is answered) and the link goes on.
class TFiasLinkSession {
 public:
  static constexpr std::chrono::seconds kFirstRecordWait{3};
  static constexpr std::chrono::seconds kAnswerWait{30};
  static constexpr std::chrono::seconds kEndWait{2};

  // `wallClock` must outlive the session.
  TFiasLinkSession(TFiasLinkOptions options, const TClock& wallClock);
  TFiasLinkSession(const TFiasLinkSession&) = delete;
  TFiasLinkSession& operator=(const TFiasLinkSession&) = delete;

  // A connection has been made: the session starts afresh (Starting),
  // forgetting any earlier connection.
  TFiasLinkStep Connected(TFiasTime now);

  // A frame from TFiasFramer: a record is logged, read and acted on; a drop is
  // logged. Ignored before Connected and after Close.
  TFiasLinkStep FrameReceived(TFiasTime now, const TFiasFrame& frame);

  // Time has passed: acts on any time limit reached by `now`.
  TFiasLinkStep Tick(TFiasTime now);

  // Sends an application record (KA, KZ, ...) while the link is Alive; at any
  // other time it is not sent and a log line says so (Frames stays empty).
  TFiasLinkStep Send(TFiasTime now, const TFiasRecord& record);
  // Send for a record another party wrote: `data` is its bytes between STX
  // and ETX in the link's encoding, sent as they are (a record a desk wrote
  // reaches the PMS byte for byte).
  TFiasLinkStep Relay(TFiasTime now, std::string_view data);

  // The connection has gone (closed by the PMS, or a read or write failed):
  // Down, and nothing more happens until Connected. Logs nothing: the owner
  // knows why and says so.
  TFiasLinkStep ConnectionLost(TFiasTime now);

  // The program is closing (the owner has answered any job in flight): sends
  // LE and waits at most kEndWait for the PMS's LE. Nothing before Connected,
  // after Close, or a second time.
  TFiasLinkStep ShutDown(TFiasTime now);

  TFiasLinkState State() const;

  // When Tick is next due; nullopt while no time limit runs.
  std::optional<TFiasTime> NextDeadline() const;

 private:
  enum class TPhase {
    kIdle,            // before Connected
    kAwaitingFirst,   // connected, no LS from the PMS yet, ours not sent
    kAwaitingAnswer,  // we sent LS; the PMS answers LS or LA
    kAwaitingLa,      // we sent LD/LR/LA; the PMS answers LA
    kAlive,           // the PMS answered LA
    kEnding,          // we sent LE at shut-down; the PMS answers LE
    kClosed,          // the connection is to be closed; nothing more happens
  };

  static TFiasLinkState StateOf(TPhase phase);

  void RunTimers(TFiasTime now, TFiasLinkStep* step);
  void OnRecord(TFiasTime now, TFiasRecord record, TFiasLinkStep* step);
  // Answers a key record that cannot be read (whole, or cut short) with UR
  // "Unreadable record"; bytes without a key record's type get nothing.
  void AnswerUnreadable(TFiasTime now, std::string_view data, TFiasLinkStep* step);
  void Emit(TFiasTime now, const TFiasRecord& record, TFiasLinkStep* step);
  void EmitLinkControl(TFiasTime now, const char* type, TFiasLinkStep* step);
  void EmitLinkDescription(TFiasTime now, TFiasLinkStep* step);
  void MoveTo(TPhase phase, TFiasLinkStep* step);
  void Close(TFiasLinkStep* step);

  const TFiasLinkOptions options_;
  const TClock& wallClock_;
  TPhase phase_ = TPhase::kIdle;
  TFiasTime connectedAt_{};     // AwaitingFirst: when the connection was made
  TFiasTime waitingSince_{};    // AwaitingAnswer, AwaitingLa, Ending: when we sent
  TFiasTime lastTraffic_{};     // the last frame received or sent
  bool keepAliveSent_ = false;  // Alive: our keep-alive LS awaits its LA
  TFiasTime keepAliveSentAt_{};
};
