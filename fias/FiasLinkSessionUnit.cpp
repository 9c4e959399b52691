#include "fias/FiasLinkSessionUnit.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "fias/FiasAnswerUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "fias/FiasLogUnit.h"

namespace {

constexpr const char* kLinkConfiguration = "LC";

// The fields an answer carries back so the PMS can match it to its request.
constexpr std::string_view kMatchingFields[] = {"KC", "WS", "G#"};

// Answers to key records that are not run (fixed ASCII, as every CT).
constexpr std::string_view kUnable = "UR";
constexpr std::string_view kCtLinkNotStarted = "Link not started";
constexpr std::string_view kCtUnreadable = "Unreadable record";

// The interface family of a door-lock system, in IF of LD.
constexpr const char* kInterfaceFamily = "DL";
constexpr size_t kMaxVersionCharacters = 10;

// Our record lists: each record type we take or send, with the field IDs we
// use, run together. KR leaves out K# (the PMS then sends one KR per card) and
// $2 (track data is ours to return, not the PMS's to supply).
constexpr std::string_view kKeyRequestFields = "KCKTRNWSDATIG#GAGDDTGNKOSICTIDRT";
constexpr std::string_view kKeyAnswerFields = "ASCTKCWSDATIG#";
constexpr std::string_view kKeyAnswerCardIdField = "$2";
constexpr std::string_view kKeyDeleteFields = "KCRNWSDATIG#";
constexpr std::string_view kKeyReadFields = "ASCTKCRNWSDATIDTGNG#GDKOSI";

// Link event log lines.
constexpr std::string_view kLogSpeakFirst = "FIAS 连接后 3 秒内未收到 PMS 的 LS，发送 LS";
constexpr std::string_view kLogLinkStart = "FIAS 收到 PMS 的 LS，发送 LD/LR/LA，等待 PMS 的 LA";
constexpr std::string_view kLogLinkRestart =
    "FIAS 链路中收到 PMS 的 LS，重新发送 LD/LR/LA，等待 PMS 的 LA";
constexpr std::string_view kLogAlive = "FIAS 链路已建立";
constexpr std::string_view kLogNoAnswer = "FIAS 30 秒内未收到 PMS 的 LA，链路断开";
constexpr std::string_view kLogPmsEnded = "FIAS 收到 PMS 的 LE，回复 LE，链路断开";
constexpr std::string_view kLogKeepAlivePrefix = "FIAS ";  // + minutes
constexpr std::string_view kLogKeepAliveSuffix = " 分钟无通信，发送 LS 检查链路";
constexpr std::string_view kLogShutDown = "FIAS 接口关闭，发送 LE，等待 PMS 的 LE";
constexpr std::string_view kLogEndAnswered = "FIAS 收到 PMS 的 LE，链路关闭";
constexpr std::string_view kLogEndUnanswered = "FIAS 2 秒内未收到 PMS 的 LE，链路关闭";
constexpr std::string_view kLogNotAlivePrefix = "FIAS 链路未建立，忽略 ";  // + type
constexpr std::string_view kLogEndingPrefix = "FIAS 链路正在关闭，忽略 ";  // + type
constexpr std::string_view kLogIgnoredSuffix = " 记录";
constexpr std::string_view kLogNotSentPrefix = "FIAS 链路未建立，";  // + type
constexpr std::string_view kLogNotSentSuffix = " 记录未发送";
constexpr std::string_view kLogUnreadable = "FIAS 无法读取的记录已跳过：";  // + reason

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

// The first `count` characters of UTF-8 `text` (all of it when shorter).
std::string FirstCharacters(const std::string& text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && characters++ == count) return text.substr(0, i);
  }
  return text;
}

// What can still be read of a key record that cannot be read whole: its type,
// and KC, WS and G# from the fields closed by '|'. nullopt when the data does
// not begin with a key record's type (followed by '|', or nothing more).
std::optional<TFiasRecord> KeyRecordRemains(std::string_view data, TFiasEncoding encoding) {
  const std::string_view type = data.substr(0, 2);
  if (type.size() < 2 || !IsFiasKeyRecordType(type) || (data.size() > 2 && data[2] != '|')) {
    return std::nullopt;
  }
  TFiasRecord remains{std::string(type)};
  std::string_view rest = data.substr(std::min<size_t>(data.size(), 3));
  for (size_t bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
    const std::string_view piece = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    if (piece.size() < 2) continue;
    for (const std::string_view id : kMatchingFields) {
      if (piece.substr(0, 2) == id && remains.Find(id) == nullptr) {
        remains.Add(std::string(id), DecodeFiasText(piece.substr(2), encoding));
      }
    }
  }
  return remains;
}

}  // namespace

TFiasLinkSession::TFiasLinkSession(TFiasLinkOptions options, const TClock& wallClock)
    : options_(std::move(options)), wallClock_(wallClock) {}

TFiasLinkState TFiasLinkSession::StateOf(TPhase phase) {
  switch (phase) {
    case TPhase::kAwaitingFirst:
    case TPhase::kAwaitingAnswer:
    case TPhase::kAwaitingLa:
      return TFiasLinkState::kStarting;
    case TPhase::kAlive:
      return TFiasLinkState::kAlive;
    case TPhase::kIdle:
    case TPhase::kEnding:
    case TPhase::kClosed:
      break;
  }
  return TFiasLinkState::kDown;
}

TFiasLinkState TFiasLinkSession::State() const { return StateOf(phase_); }

TFiasLinkStep TFiasLinkSession::Connected(TFiasTime now) {
  TFiasLinkStep step;
  phase_ = TPhase::kIdle;
  connectedAt_ = now;
  lastTraffic_ = now;
  keepAliveSent_ = false;
  MoveTo(TPhase::kAwaitingFirst, &step);
  return step;
}

TFiasLinkStep TFiasLinkSession::FrameReceived(TFiasTime now, const TFiasFrame& frame) {
  TFiasLinkStep step;
  if (phase_ == TPhase::kIdle || phase_ == TPhase::kClosed) return step;
  RunTimers(now, &step);
  // What arrived is logged even when a time limit has just ended the link.
  const bool dropped = frame.Kind == TFiasFrame::TKind::kDropped;
  if (dropped) {
    step.LogLines.push_back(FiasDropLine(frame, options_.Encoding));
  } else {
    step.LogLines.push_back(FiasLogLine(TFiasDirection::kReceived, frame.Data, options_.Encoding));
  }
  if (phase_ == TPhase::kClosed) return step;
  lastTraffic_ = now;
  // Whatever the PMS sends after our keep-alive LS shows that it is there,
  // whether or not it is the LA we asked for.
  keepAliveSent_ = false;
  if (dropped) {
    // A key record cut short still gets its answer, so the PMS need not wait
    // for its own time limit.
    if (frame.Reason == TFiasDropReason::kCutByStx || frame.Reason == TFiasDropReason::kTooLong) {
      AnswerUnreadable(now, frame.Data, &step);
    }
    return step;
  }

  TFiasRecord record{"??"};  // replaced by what the parser reads
  const TStatus read = ParseFiasRecord(frame.Data, options_.Encoding, &record);
  if (!read.IsOk()) {
    step.LogLines.push_back(Concat({kLogUnreadable, read.Message()}));
    AnswerUnreadable(now, frame.Data, &step);
    return step;
  }
  OnRecord(now, std::move(record), &step);
  return step;
}

void TFiasLinkSession::OnRecord(TFiasTime now, TFiasRecord record, TFiasLinkStep* step) {
  const std::string& type = record.Type();
  if (type == kFiasLinkStart) {
    if (phase_ == TPhase::kEnding) return;
    step->LogLines.emplace_back(phase_ == TPhase::kAlive ? kLogLinkRestart : kLogLinkStart);
    EmitLinkDescription(now, step);
    keepAliveSent_ = false;
    waitingSince_ = now;
    MoveTo(TPhase::kAwaitingLa, step);
  } else if (type == kFiasLinkAlive) {
    if (phase_ == TPhase::kAwaitingAnswer) {
      // The PMS still knows the link: it is alive now, and the PMS gets our
      // record lists once. The LA it may send back is not answered.
      step->LogLines.emplace_back(kLogAlive);
      MoveTo(TPhase::kAlive, step);
      EmitLinkDescription(now, step);
    } else if (phase_ == TPhase::kAwaitingLa) {
      step->LogLines.emplace_back(kLogAlive);
      MoveTo(TPhase::kAlive, step);
    } else if (phase_ == TPhase::kAlive) {
      keepAliveSent_ = false;
    }
    // Before any LS (AwaitingFirst) an LA starts nothing: our LS follows
    // kFirstRecordWait after connecting. While Ending it is too late.
  } else if (type == kFiasLinkEnd) {
    if (phase_ == TPhase::kEnding) {
      step->LogLines.emplace_back(kLogEndAnswered);
    } else {
      step->LogLines.emplace_back(kLogPmsEnded);
      EmitLinkControl(now, kFiasLinkEnd, step);
    }
    Close(step);
  } else if (type == kFiasLinkDescription || type == kFiasLinkRecord || type == kLinkConfiguration) {
    // The PMS's description of itself asks nothing of a key system.
  } else if (phase_ == TPhase::kAlive) {
    step->Record = std::move(record);
  } else {
    const std::string_view prefix =
        phase_ == TPhase::kEnding ? kLogEndingPrefix : kLogNotAlivePrefix;
    step->LogLines.push_back(Concat({prefix, type, kLogIgnoredSuffix}));
    // A PMS that skipped the handshake must not take our LS for an answer.
    if (phase_ != TPhase::kEnding && IsFiasKeyRecordType(type)) {
      Emit(now, FiasRefusal(record, kUnable, kCtLinkNotStarted, wallClock_.Now()), step);
    }
  }
}

void TFiasLinkSession::AnswerUnreadable(TFiasTime now, std::string_view data, TFiasLinkStep* step) {
  if (phase_ == TPhase::kEnding || phase_ == TPhase::kClosed) return;
  const std::optional<TFiasRecord> remains = KeyRecordRemains(data, options_.Encoding);
  if (!remains) return;
  Emit(now, FiasRefusal(*remains, kUnable, kCtUnreadable, wallClock_.Now()), step);
}

TFiasLinkStep TFiasLinkSession::Tick(TFiasTime now) {
  TFiasLinkStep step;
  RunTimers(now, &step);
  return step;
}

TFiasLinkStep TFiasLinkSession::Send(TFiasTime now, const TFiasRecord& record) {
  TFiasLinkStep step;
  RunTimers(now, &step);
  if (phase_ != TPhase::kAlive) {
    step.LogLines.push_back(Concat({kLogNotSentPrefix, record.Type(), kLogNotSentSuffix}));
    return step;
  }
  Emit(now, record, &step);
  return step;
}

TFiasLinkStep TFiasLinkSession::Relay(TFiasTime now, std::string_view data) {
  TFiasLinkStep step;
  RunTimers(now, &step);
  if (phase_ != TPhase::kAlive) {
    step.LogLines.push_back(Concat({kLogNotSentPrefix, data.substr(0, 2), kLogNotSentSuffix}));
    return step;
  }
  step.LogLines.push_back(FiasLogLine(TFiasDirection::kSent, data, options_.Encoding));
  std::string frame;
  frame.reserve(data.size() + 2);
  frame += TFiasFramer::kStx;
  frame += data;
  frame += TFiasFramer::kEtx;
  step.Frames.push_back(std::move(frame));
  lastTraffic_ = now;
  return step;
}

TFiasLinkStep TFiasLinkSession::ConnectionLost(TFiasTime /*now*/) {
  TFiasLinkStep step;
  if (phase_ != TPhase::kIdle) MoveTo(TPhase::kClosed, &step);
  return step;
}

TFiasLinkStep TFiasLinkSession::ShutDown(TFiasTime now) {
  TFiasLinkStep step;
  if (phase_ == TPhase::kIdle || phase_ == TPhase::kEnding || phase_ == TPhase::kClosed) {
    return step;
  }
  RunTimers(now, &step);
  if (phase_ == TPhase::kClosed) return step;
  step.LogLines.emplace_back(kLogShutDown);
  EmitLinkControl(now, kFiasLinkEnd, &step);
  waitingSince_ = now;
  MoveTo(TPhase::kEnding, &step);
  return step;
}

std::optional<TFiasTime> TFiasLinkSession::NextDeadline() const {
  switch (phase_) {
    case TPhase::kAwaitingFirst:
      return connectedAt_ + kFirstRecordWait;
    case TPhase::kAwaitingAnswer:
    case TPhase::kAwaitingLa:
      return waitingSince_ + kAnswerWait;
    case TPhase::kAlive:
      if (keepAliveSent_) return keepAliveSentAt_ + kAnswerWait;
      if (options_.KeepAliveMinutes > 0) {
        return lastTraffic_ + std::chrono::minutes(options_.KeepAliveMinutes);
      }
      return std::nullopt;
    case TPhase::kEnding:
      return waitingSince_ + kEndWait;
    case TPhase::kIdle:
    case TPhase::kClosed:
      break;
  }
  return std::nullopt;
}

void TFiasLinkSession::RunTimers(TFiasTime now, TFiasLinkStep* step) {
  const std::optional<TFiasTime> deadline = NextDeadline();
  if (!deadline || now < *deadline) return;
  switch (phase_) {
    case TPhase::kAwaitingFirst:
      step->LogLines.emplace_back(kLogSpeakFirst);
      EmitLinkControl(now, kFiasLinkStart, step);
      waitingSince_ = now;
      MoveTo(TPhase::kAwaitingAnswer, step);
      return;
    case TPhase::kAwaitingAnswer:
    case TPhase::kAwaitingLa:
      step->LogLines.emplace_back(kLogNoAnswer);
      Close(step);
      return;
    case TPhase::kAlive:
      if (keepAliveSent_) {
        step->LogLines.emplace_back(kLogNoAnswer);
        Close(step);
        return;
      }
      step->LogLines.push_back(Concat(
          {kLogKeepAlivePrefix, std::to_string(options_.KeepAliveMinutes), kLogKeepAliveSuffix}));
      EmitLinkControl(now, kFiasLinkStart, step);
      keepAliveSent_ = true;
      keepAliveSentAt_ = now;
      return;
    case TPhase::kEnding:
      step->LogLines.emplace_back(kLogEndUnanswered);
      Close(step);
      return;
    case TPhase::kIdle:
    case TPhase::kClosed:
      return;
  }
}

void TFiasLinkSession::Emit(TFiasTime now, const TFiasRecord& record, TFiasLinkStep* step) {
  std::string frame = WriteFiasRecord(record, options_.Encoding);
  const std::string_view data = std::string_view(frame).substr(1, frame.size() - 2);
  step->LogLines.push_back(FiasLogLine(TFiasDirection::kSent, data, options_.Encoding));
  step->Frames.push_back(std::move(frame));
  lastTraffic_ = now;
}

void TFiasLinkSession::EmitLinkControl(TFiasTime now, const char* type, TFiasLinkStep* step) {
  const TDateTime wallNow = wallClock_.Now();
  TFiasRecord record{type};
  record.Add("DA", FormatFiasDate(wallNow)).Add("TI", FormatFiasTime(wallNow));
  Emit(now, record, step);
}

void TFiasLinkSession::EmitLinkDescription(TFiasTime now, TFiasLinkStep* step) {
  const TDateTime wallNow = wallClock_.Now();
  TFiasRecord description{kFiasLinkDescription};
  description.Add("DA", FormatFiasDate(wallNow))
      .Add("TI", FormatFiasTime(wallNow))
      .Add("V#", FirstCharacters(options_.Version, kMaxVersionCharacters))
      .Add("IF", kInterfaceFamily);
  Emit(now, description, step);

  std::string answerFields(kKeyAnswerFields);
  if (options_.CardIdInAnswer) answerFields += kKeyAnswerCardIdField;
  const std::pair<std::string_view, std::string> lists[] = {
      {"KR", std::string(kKeyRequestFields)},
      {"KA", answerFields},
      {"KD", std::string(kKeyDeleteFields)},
      {"KZ", std::string(kKeyReadFields)},
  };
  for (const auto& [recordType, fields] : lists) {
    TFiasRecord list{kFiasLinkRecord};
    list.Add("RI", std::string(recordType)).Add("FL", fields);
    Emit(now, list, step);
  }
  EmitLinkControl(now, kFiasLinkAlive, step);
}

void TFiasLinkSession::MoveTo(TPhase phase, TFiasLinkStep* step) {
  const TFiasLinkState before = StateOf(phase_);
  phase_ = phase;
  const TFiasLinkState after = StateOf(phase_);
  if (after != before) step->NewState = after;
}

void TFiasLinkSession::Close(TFiasLinkStep* step) {
  MoveTo(TPhase::kClosed, step);
  step->Close = true;
}
