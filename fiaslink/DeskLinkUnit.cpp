/*
 * Keeps one connection to a desk in service on a thread of its own and passes single requests over
 * it. Main dials, Serve makes the handshake and then repeats ServeIdle until the connection has to
 * be closed. A caller meets the thread in one slot guarded by mu_: Forward fills it and wakes the
 * stream, ServeRequest marks it sent, Finish stores the result, and Forward empties it again.
 * Reads, writes and log calls are made without mu_, so a slow desk does not block the other
 * methods.
 */
#include "fiaslink/DeskLinkUnit.h"

#include <initializer_list>
#include <utility>

#include "fias/FiasFieldFormatUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fias/FiasLogUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"

namespace {

// Desk link event lines: "编码器 " + KeyCoder + "（" + Name + "，" + address + "）" + what.
constexpr std::string_view kLogCoderPrefix = "编码器 ";
constexpr std::string_view kLogNamesOpen = "（";
constexpr std::string_view kLogNamesSeparator = "，";
constexpr std::string_view kLogNamesClose = "）";
constexpr std::string_view kLogConnected = "已连接";
constexpr std::string_view kLogDisconnected = "已断开";
constexpr std::string_view kLogNotConnected = "无法连接：";  // + why + kLogRetry
constexpr std::string_view kLogRetry = "，5 秒后重试";
// Why a connection did not become a link: logged + kLogRetry when it differs
// from the reason before, so a desk that refuses us adds one line, not one every 5 s.
constexpr std::string_view kWhyNoHandshake = "10 秒内未完成握手";
constexpr std::string_view kWhyClosedInHandshake = "握手完成前连接已关闭";
constexpr std::string_view kWhyStrayInHandshake = "握手时发来了意外的记录";
constexpr std::string_view kLogNoCheckAnswer = "10 秒内未回答 LS，断开后重新连接";
constexpr std::string_view kLogNoAnswerPrefix = "未在时限内回答 ";  // + type + kLogRedial
constexpr std::string_view kLogUnfitPrefix = "的回答与 ";           // + type + kLogUnfitSuffix
constexpr std::string_view kLogUnfitSuffix = " 请求不符，断开后重新连接";
constexpr std::string_view kLogStray = "发来了未请求的记录，断开后重新连接";
constexpr std::string_view kLogUnreadablePrefix = "发来了无法读取的记录，断开后重新连接：";
constexpr std::string_view kLogRedial = " 请求，断开后重新连接";
constexpr std::string_view kLogSendFailed = "发送失败：";  // + why

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

// The answer of a forwarded request is a KA (KZ for a KZ) carrying the
// request's KC and WS, and for a KA its G#: anything else is not its answer.
bool Fits(const TFiasRecord& request, const TFiasRecord& answer) {
  const std::string_view type = request.Type() == "KZ" ? "KZ" : "KA";
  if (answer.Type() != type) return false;
  // Value gives an empty text for an absent field, so a request without WS fits an answer without
  // WS or with an empty one.
  if (answer.Value("KC") != request.Value("KC") || answer.Value("WS") != request.Value("WS")) {
    return false;
  }
  // A KA for G# 102 does not fit a request for G# 101, even when KC and WS agree.
  return type == "KZ" || answer.Value("G#") == request.Value("G#");
}

}  // namespace

// What the link's thread holds of one connection.
struct TDeskLink::TConnection {
  explicit TConnection(TFiasStream& s) : stream(s) {}

  // Main owns the stream and keeps it until Serve has returned.
  TFiasStream& stream;
  TFiasFramer framer;
  // When a record was last sent or a frame last came in; ServeIdle counts the idle time from here.
  TFiasTime lastTraffic{};
};

// What Read came to.
struct TDeskLink::TIncoming {
  enum class TWhat {
    kRecord,    // Record and Data hold it
    kTimedOut,  // the deadline came first
    kWoken,     // a request or stop may be waiting
    kGone,      // the connection ended or failed
    kUnfit,     // bytes that are no record (logged): the link is in doubt
  };
  TWhat What = TWhat::kGone;
  std::optional<TFiasRecord> Record;
  std::string Data;
};

TDeskLink::TDeskLink(TDeskLinkSetup setup) : setup_(std::move(setup)) {}

TDeskLink::~TDeskLink() {
  // The thread co-owns the link: it is either done or this runs on it.
  if (thread_.joinable()) {
    // The thread's own reference may be the last one. The destructor then runs on that thread,
    // which cannot join itself, so it lets go of the handle instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void TDeskLink::Start() {
  {
    std::scoped_lock lock(mu_);
    // Cleared before the thread exists: a thread that ended at once would set it to true, and
    // clearing it afterwards would hide that from Stop.
    ended_ = false;
  }
  try {
    // The captured shared_ptr is the thread's share in the link. If the link has no shared_ptr
    // owner, shared_from_this throws here, and the handler sets ended_ back.
    thread_ = std::thread([self = shared_from_this()] { self->Main(); });
  } catch (...) {
    std::scoped_lock lock(mu_);
    ended_ = true;
    throw;
  }
}

bool TDeskLink::Alive() const {
  std::scoped_lock lock(mu_);
  return alive_;
}

bool TDeskLink::Ended() const {
  std::scoped_lock lock(mu_);
  return ended_;
}

TDeskLink::TForwarded TDeskLink::Forward(const TFiasRecord& request, std::string_view data,
                                         TFiasTime deadline) {
  std::unique_lock lock(mu_);
  // Tested before alive_, so a caller hears of the shut-down even when the link is also offline.
  if (stopDeadline_) return TForwarded{TOutcome::kClosing, {}, {}};
  if (!alive_ || stream_ == nullptr) return TForwarded{TOutcome::kOffline, {}, {}};
  slot_ = TSlot::kWaiting;
  request_ = request;
  requestData_ = std::string(data);
  requestDeadline_ = deadline;
  // Ends a Read in which ServeIdle may be blocked, so the request need not wait for the idle
  // check.
  stream_->Wake();
  // The link's thread settles every request it was given, on every path.
  while (slot_ != TSlot::kDone) setup_.Clock->WaitUntil(lock, changed_, std::nullopt);
  TForwarded result = std::move(result_);
  // Moving from an optional leaves it engaged, so the result is reset to keep an old answer from
  // lingering.
  result_ = {};
  slot_ = TSlot::kEmpty;
  request_.reset();
  requestData_.clear();
  return result;
}

void TDeskLink::BeginStop(TFiasTime deadline) {
  std::scoped_lock lock(mu_);
  // The first deadline stands for the request at the desk. A later Stop with another deadline
  // changes only how long Stop itself waits.
  if (!stopDeadline_) stopDeadline_ = deadline;
  // Set under mu_, so WaitBeforeNextAttempt cannot test stop_, miss the notification and then
  // sleep its full delay.
  stop_.store(true);
  if (stream_ != nullptr) stream_->Wake();
  changed_.notify_all();
}

bool TDeskLink::Stop(TFiasTime deadline) {
  BeginStop(deadline);
  {
    std::unique_lock lock(mu_);
    // changed_ also signals results and stop requests, so each wake-up tests ended_ again.
    while (!ended_ && setup_.Clock->Now() < deadline) {
      setup_.Clock->WaitUntil(lock, changed_, deadline);
    }
    if (!ended_) {
      // Still in a write to a desk that does not read: it ends by itself.
      if (thread_.joinable()) thread_.detach();
      return false;
    }
  }
  // ended_ is set before OnEnded runs, so the join also waits for that callback. mu_ is free by
  // now, which lets the callback ask Ended. A link that was never started has nothing to join and
  // gives true at once.
  if (thread_.joinable()) thread_.join();
  return true;
}

void TDeskLink::Main() {
  std::string lastError;
  while (!stop_.load()) {
    std::unique_ptr<TFiasStream> stream;
    const TStatus dialled =
        setup_.Dial ? setup_.Dial(stop_, &stream) : TStatus::Error(-1, "no dialler");
    if (dialled.IsOk() && stream != nullptr) {
      {
        std::scoped_lock lock(mu_);
        // From here Forward and BeginStop can wake the connection.
        stream_ = stream.get();
      }
      const std::string_view notLinked = Serve(*stream);
      {
        std::scoped_lock lock(mu_);
        // Withdrawn under mu_ before the stream is destroyed at the end of this pass, so no Wake
        // can reach a freed stream.
        stream_ = nullptr;
      }
      stream->Shutdown();
      if (!notLinked.empty() && !stop_.load() && notLinked != lastError) {
        Log(Concat({Names(), notLinked, kLogRetry}));
      }
      // Empty after a link that was up, which makes the next failure count as new. Two refusals in
      // a row log one line; a refusal, a working link and the same refusal log it twice.
      lastError = std::string(notLinked);
    } else if (!stop_.load()) {
      if (dialled.Message() != lastError) {
        Log(Concat({Names(), kLogNotConnected, dialled.Message(), kLogRetry}));
      }
      lastError = dialled.Message();
    }
    if (!WaitBeforeNextAttempt()) break;
  }
  {
    std::scoped_lock lock(mu_);
    // Forward waits without a time limit, so a request still in the slot has to be settled before
    // the thread ends.
    if (slot_ == TSlot::kWaiting || slot_ == TSlot::kSent) {
      result_ = TForwarded{TOutcome::kClosing, {}, {}};
      slot_ = TSlot::kDone;
    }
    ended_ = true;
    changed_.notify_all();
  }
  // Called without mu_, so that the callback can use methods that lock it.
  if (setup_.OnEnded) setup_.OnEnded();
}

bool TDeskLink::WaitBeforeNextAttempt() {
  // Fixed once, so early wake-ups do not lengthen the delay.
  const TFiasTime until = setup_.Clock->Now() + setup_.ReconnectDelay;
  std::unique_lock lock(mu_);
  while (!stop_.load() && setup_.Clock->Now() < until) {
    setup_.Clock->WaitUntil(lock, changed_, until);
  }
  return !stop_.load();
}

// The reasons returned are views of constants, so Main can use them after the connection has gone.
std::string_view TDeskLink::Serve(TFiasStream& stream) {
  TConnection c(stream);
  c.lastTraffic = setup_.Clock->Now();
  const std::string_view notLinked = Handshake(c);
  if (!notLinked.empty()) return notLinked;
  SetAlive(true);
  while (ServeIdle(c)) {
  }
  SetAlive(false);
  return {};
}

void TDeskLink::SetAlive(bool alive) {
  {
    std::scoped_lock lock(mu_);
    // Only a change is logged and reported. The calls below come after the lock is released, since
    // they run code from outside the link.
    if (alive_ == alive) return;
    alive_ = alive;
  }
  Log(Concat({Names(), alive ? kLogConnected : kLogDisconnected}));
  if (setup_.Status) setup_.Status->SetOnline(setup_.KeyCoder, alive);
}

void TDeskLink::Finish(TOutcome outcome, std::optional<TFiasRecord> answer, std::string data) {
  std::scoped_lock lock(mu_);
  result_ = TForwarded{outcome, std::move(answer), std::move(data)};
  slot_ = TSlot::kDone;
  changed_.notify_all();
}

// KeyCoder "1", Name "A" and Address "h:1" give "编码器 1（A，h:1）"; with an empty Name the separator
// goes too: "编码器 1（h:1）".
std::string TDeskLink::Names() const {
  std::string names = Concat({kLogCoderPrefix, setup_.KeyCoder, kLogNamesOpen});
  if (!setup_.Name.empty()) names += Concat({setup_.Name, kLogNamesSeparator});
  return names + Concat({setup_.Address, kLogNamesClose});
}

void TDeskLink::Log(std::string_view line) const {
  if (setup_.Log) setup_.Log(line);
}

TDeskLink::TIncoming TDeskLink::Read(TConnection& c, std::optional<TFiasTime> deadline) {
  using TWhat = TIncoming::TWhat;
  std::string bytes;
  for (;;) {
    TFiasFrame frame;
    // Frames already held come before the stream: one read can bring two records, and the second
    // would otherwise lie unseen until more bytes arrived.
    if (c.framer.Next(&frame)) {
      c.lastTraffic = setup_.Clock->Now();
      if (frame.Kind == TFiasFrame::TKind::kDropped) {
        Log(Tagged(FiasDropLine(frame, setup_.Encoding)));
        return {TWhat::kUnfit, {}, {}};
      }
      Log(Tagged(FiasLogLine(TFiasDirection::kReceived, frame.Data, setup_.Encoding)));
      TFiasRecord record{"??"};  // replaced by what the parser reads
      const TStatus read = ParseFiasRecord(frame.Data, setup_.Encoding, &record);
      if (!read.IsOk()) {
        Log(Concat({Names(), kLogUnreadablePrefix, read.Message()}));
        return {TWhat::kUnfit, {}, {}};
      }
      return {TWhat::kRecord, std::move(record), std::move(frame.Data)};
    }
    const TFiasStream::TReadResult read = c.stream.Read(&bytes, deadline);
    switch (read.What) {
      case TFiasStream::TRead::kBytes:
        // Bytes that do not complete a frame leave lastTraffic alone, and the deadline is a point
        // in time, so a desk that sends slowly cannot stretch the wait.
        c.framer.Append(bytes);
        break;
      case TFiasStream::TRead::kTimedOut:
        return {TWhat::kTimedOut, {}, {}};
      case TFiasStream::TRead::kWoken:
        return {TWhat::kWoken, {}, {}};
      case TFiasStream::TRead::kClosed:
      case TFiasStream::TRead::kFailed:
        return {TWhat::kGone, {}, {}};
    }
  }
}

bool TDeskLink::Send(TConnection& c, std::string_view data) {
  // Logged before the write, so the record appears in the log even when sending it fails.
  Log(Tagged(FiasLogLine(TFiasDirection::kSent, data, setup_.Encoding)));
  std::string frame;
  frame.reserve(data.size() + 2);
  frame += TFiasFramer::kStx;
  frame += data;
  frame += TFiasFramer::kEtx;
  c.lastTraffic = setup_.Clock->Now();
  const TStatus sent = c.stream.Write(frame);
  if (!sent.IsOk()) Log(Concat({Names(), kLogSendFailed, sent.Message()}));
  return sent.IsOk();
}

bool TDeskLink::SendControl(TConnection& c, const char* type) {
  const TDateTime now = setup_.WallClock->Now();
  TFiasRecord record{type};
  record.Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  const std::string frame = WriteFiasRecord(record, setup_.Encoding);
  // The written frame includes its STX and ETX, and Send adds its own. A frame of 20 bytes is
  // passed on as the 18 between them.
  return Send(c, std::string_view(frame).substr(1, frame.size() - 2));
}

std::string_view TDeskLink::Handshake(TConnection& c) {
  if (!SendControl(c, kFiasLinkStart)) return kWhyClosedInHandshake;
  // One limit for the whole handshake: the records that arrive on the way do not extend it.
  const TFiasTime deadline = setup_.Clock->Now() + kCheckWait;
  for (;;) {
    TIncoming in = Read(c, deadline);
    switch (in.What) {
      case TIncoming::TWhat::kRecord:
        // The desk's LA completes the handshake whether or not LD and LR came before it; our own
        // LA is the last step.
        if (in.Record->Type() == kFiasLinkAlive) {
          return SendControl(c, kFiasLinkAlive) ? std::string_view{} : kWhyClosedInHandshake;
        }
        if (in.Record->Type() != kFiasLinkDescription && in.Record->Type() != kFiasLinkRecord &&
            in.Record->Type() != kFiasLinkStart) {
          return kWhyStrayInHandshake;
        }
        break;
      case TIncoming::TWhat::kTimedOut:
        // The link's clock decides: when Read returns before the deadline, the wait goes on.
        if (setup_.Clock->Now() < deadline) break;
        return kWhyNoHandshake;
      case TIncoming::TWhat::kWoken:
        // Main does not log this reason once stop_ is set, so a shut-down adds no failure line.
        if (stop_.load()) return kWhyClosedInHandshake;
        break;
      case TIncoming::TWhat::kGone:
        return kWhyClosedInHandshake;
      case TIncoming::TWhat::kUnfit:
        return kWhyStrayInHandshake;
    }
  }
}

bool TDeskLink::Check(TConnection& c) {
  if (!SendControl(c, kFiasLinkStart)) return false;
  const TFiasTime deadline = setup_.Clock->Now() + kCheckWait;
  for (;;) {
    TIncoming in = Read(c, deadline);
    switch (in.What) {
      case TIncoming::TWhat::kRecord:
        // Our LA closes the exchange as in the handshake, and a failed write of it ends the
        // connection. LD and LR before the desk's LA are passed over.
        if (in.Record->Type() == kFiasLinkAlive) return SendControl(c, kFiasLinkAlive);
        if (in.Record->Type() != kFiasLinkDescription && in.Record->Type() != kFiasLinkRecord) {
          Log(Concat({Names(), kLogStray}));
          return false;
        }
        break;
      case TIncoming::TWhat::kTimedOut:
        if (setup_.Clock->Now() < deadline) break;
        Log(Concat({Names(), kLogNoCheckAnswer}));
        return false;
      case TIncoming::TWhat::kWoken:
        break;  // a request waits until the desk has answered
      case TIncoming::TWhat::kGone:
      case TIncoming::TWhat::kUnfit:
        return false;
    }
  }
}

bool TDeskLink::ServeIdle(TConnection& c) {
  bool request = false;
  bool stopping = false;
  {
    std::scoped_lock lock(mu_);
    request = slot_ == TSlot::kWaiting;
    stopping = stopDeadline_.has_value();
  }
  // A waiting request goes first even during shut-down. ServeRequest then settles it as kClosing
  // and returns true, and the next pass, finding nothing waiting, reaches End.
  if (request) return ServeRequest(c);
  if (stopping) {
    End(c);
    return false;
  }
  // Traffic at second 100 puts the check at second 115, and each record sent or received moves it
  // on.
  const TFiasTime checkAt = c.lastTraffic + kIdleCheck;
  if (setup_.Clock->Now() >= checkAt) return Check(c);
  TIncoming in = Read(c, checkAt);
  switch (in.What) {
    case TIncoming::TWhat::kRecord:
      // The desk's own keep-alive LS is answered; nothing else is asked for.
      if (in.Record->Type() == kFiasLinkStart) return SendControl(c, kFiasLinkAlive);
      if (in.Record->Type() == kFiasLinkAlive) return true;
      Log(Concat({Names(), kLogStray}));
      return false;
    case TIncoming::TWhat::kTimedOut:
    case TIncoming::TWhat::kWoken:
      // Nothing is decided here: the next pass looks at the slot, the stop and the idle time
      // afresh.
      return true;
    case TIncoming::TWhat::kGone:
    case TIncoming::TWhat::kUnfit:
      return false;
  }
  return false;
}

bool TDeskLink::ServeRequest(TConnection& c) {
  TFiasRecord request{"??"};
  std::string data;
  TFiasTime deadline{};
  {
    std::scoped_lock lock(mu_);
    // Tested again because BeginStop may have come since ServeIdle looked. The test and the change
    // to kSent share one lock, so a stop cannot fall between them.
    if (stopDeadline_) {
      // No request goes to a desk once shut-down has begun.
      result_ = TForwarded{TOutcome::kClosing, {}, {}};
      slot_ = TSlot::kDone;
      changed_.notify_all();
      return true;
    }
    // Copied, because sending and reading go on after mu_ is released.
    request = *request_;
    data = requestData_;
    deadline = requestDeadline_;
    slot_ = TSlot::kSent;
  }
  if (!Send(c, data)) {
    // A failed write may still have delivered some bytes, so the outcome is kLost and not
    // kOffline.
    Finish(TOutcome::kLost);
    return false;
  }
  if (setup_.Status) setup_.Status->CountForwarded(setup_.KeyCoder);
  for (;;) {
    TFiasTime limit = deadline;
    {
      std::scoped_lock lock(mu_);
      // Worked out again on each pass, because a stop may begin during the wait; its Wake ends the
      // Read and leads back here. With 60 s left for the request and 20 s for the stop, the limit
      // is 20 s.
      if (stopDeadline_ && *stopDeadline_ < limit) limit = *stopDeadline_;
    }
    TIncoming in = Read(c, limit);
    switch (in.What) {
      case TIncoming::TWhat::kRecord: {
        const std::string& type = in.Record->Type();
        if (type == kFiasLinkStart) {
          // This break leaves only the switch and so ends in kLost below, while continue goes back
          // to wait for the answer.
          if (!SendControl(c, kFiasLinkAlive)) break;
          continue;
        }
        if (type == kFiasLinkAlive || type == kFiasLinkDescription || type == kFiasLinkRecord) continue;
        if (Fits(request, *in.Record)) {
          Finish(TOutcome::kAnswered, std::move(in.Record), std::move(in.Data));
          return true;
        }
        Log(Concat({Names(), kLogUnfitPrefix, request.Type(), kLogUnfitSuffix}));
        break;
      }
      case TIncoming::TWhat::kTimedOut:
        if (setup_.Clock->Now() < limit) continue;
        Log(Concat({Names(), kLogNoAnswerPrefix, request.Type(), kLogRedial}));
        break;
      case TIncoming::TWhat::kWoken:
        continue;
      case TIncoming::TWhat::kGone:
      case TIncoming::TWhat::kUnfit:
        break;
    }
    // Each break above arrives here. Forward gets its result, and false makes Serve drop the
    // connection.
    Finish(TOutcome::kLost);
    return false;
  }
}

void TDeskLink::End(TConnection& c) {
  if (!SendControl(c, kFiasLinkEnd)) return;
  // The wait starts once LE is written. Other records and wake-ups in this time are ignored, and
  // the limit still holds.
  const TFiasTime deadline = setup_.Clock->Now() + kEndWait;
  for (;;) {
    TIncoming in = Read(c, deadline);
    if (in.What == TIncoming::TWhat::kRecord && in.Record->Type() == kFiasLinkEnd) return;
    if (in.What == TIncoming::TWhat::kGone || in.What == TIncoming::TWhat::kUnfit) return;
    if (in.What == TIncoming::TWhat::kTimedOut && setup_.Clock->Now() >= deadline) return;
  }
}

std::string TDeskLink::Tagged(const std::string& line) const {
  constexpr std::string_view kFias = "FIAS";
  // A line without the prefix is returned unchanged. With KeyCoder "1", "FIAS abc" becomes "FIAS 1
  // abc", the blank before abc coming from the line itself.
  if (line.compare(0, kFias.size(), kFias) != 0) return line;
  return Concat({kFias, " ", setup_.KeyCoder, std::string_view(line).substr(kFias.size())});
}
