#include "fiaslink/FiasKeyJobsUnit.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cardjobs/CardJobObserverUnit.h"
#include "cardjobs/CardJobServiceUnit.h"
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/DigitsUnit.h"
#include "common/VeskErrorUnit.h"
#include "encoder/LockNumberUnit.h"
#include "fias/FiasAnswerUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

// Record types.
constexpr std::string_view kKeyRequest = "KR";
constexpr std::string_view kKeyDelete = "KD";
constexpr std::string_view kKeyChange = "KM";
constexpr std::string_view kKeyRead = "KZ";
constexpr const char* kKeyAnswer = "KA";

// Answer status codes.
constexpr std::string_view kOk = "OK";
constexpr std::string_view kRetry = "RY";
constexpr std::string_view kUnable = "UR";
constexpr std::string_view kBusy = "BY";

// Key types of KT.
constexpr std::string_view kNewKey = "N";
constexpr std::string_view kCopyKey = "D";
constexpr std::string_view kOneShotKey = "O";

// Clear texts (CT): fixed ASCII, at most 40 characters.
constexpr std::string_view kCtEncoded = "Card encoded";
constexpr std::string_view kCtCopyEncoded = "Copy card encoded";
constexpr std::string_view kCtDeleteNoted = "Key delete noted";
constexpr std::string_view kCtRead = "Card read";
constexpr std::string_view kCtLockPrefix = "Lock ";  // + lock number + one of the two below
constexpr std::string_view kCtLockNotMapped = " not in room map";
constexpr std::string_view kCtLockInSeveralRooms = " fits several rooms";
constexpr std::string_view kCtNotEncoded = "Card not encoded, retry";
constexpr std::string_view kCtNotRead = "Card not read, retry";
constexpr std::string_view kCtStayUnavailable = "Stored stay unavailable, retry";
constexpr std::string_view kCtClosing = "Interface closing, retry later";
constexpr std::string_view kCtNoEncoder = "No encoder";
constexpr std::string_view kCtPortNotOpen = "Encoder port not open";
constexpr std::string_view kCtCounterNotSaved = "Issue counter not saved";
constexpr std::string_view kCtBusy = "Encoder busy";
constexpr std::string_view kCtKeyChange = "Key change not supported";
constexpr std::string_view kCtOneShot = "One-shot keys not supported";
constexpr std::string_view kCtKeyType = "Unknown key type";
constexpr std::string_view kCtKeyCount = "One key per request";
constexpr std::string_view kCtBadKeyCount = "Unreadable key count";
constexpr std::string_view kCtNoRoom = "Room number missing";
constexpr std::string_view kCtNoDeparture = "Departure date missing";
constexpr std::string_view kCtBadDate = "Unreadable date or time";
constexpr std::string_view kCtStay = "Departure not after arrival";
constexpr std::string_view kCtUnknownRoom = "Room not in room map";
constexpr std::string_view kCtKeyCoder = "Other key coder";
constexpr std::string_view kCtLockNoTooLong = "Lock number too long";
constexpr std::string_view kCtCopyNeedsStays = "Copy keys need stored stays";
constexpr std::string_view kCtInterfaceError = "Interface error";

// Log lines.
constexpr std::string_view kLogRefusedPrefix = "FIAS 拒绝 ";  // + type + infix + AS + "：" + why
constexpr std::string_view kLogNotDonePrefix = "FIAS 未完成 ";
constexpr std::string_view kLogAnswerInfix = "，回复 ";
constexpr std::string_view kLogReasonInfix = "：";
constexpr std::string_view kLogIgnoredPrefix = "FIAS 不处理 ";  // + type + suffix
constexpr std::string_view kLogIgnoredSuffix = " 记录，已忽略";
constexpr std::string_view kLogIgnoredFieldPrefix = "FIAS ";  // + type + "：" + field + why
constexpr std::string_view kLogIgnoredFieldSuffix = "，已忽略（制卡只用本机时钟）";
constexpr std::string_view kLogDeletePrefix = "FIAS KD：房间 ";  // + RN + suffix
constexpr std::string_view kLogDeleteSuffix = " 的钥匙删除已确认，编码器无需写卡";
constexpr std::string_view kWhyKeyChange = "不支持 KM（离线门锁的卡无法修改）";
constexpr std::string_view kWhyOneShot = "不支持一次性钥匙 KTO";
constexpr std::string_view kWhyKeyTypePrefix = "钥匙类型 KT";  // + value
constexpr std::string_view kWhyKeyTypeSuffix = " 无法识别";
constexpr std::string_view kWhyKeyCountPrefix = "K# 为 ";  // + value
constexpr std::string_view kWhyKeyCountSuffix = "，每个请求只制一张卡";
constexpr std::string_view kWhyNoRoom = "缺少房号 RN";
constexpr std::string_view kWhyNoDeparture = "缺少离店日期 GD";
constexpr std::string_view kWhyBadFieldSuffix = " 的值无法识别：";  // field + suffix + value
constexpr std::string_view kWhyStay = "离店时间不晚于入住时间（含 DelayMinutes 调整）";
constexpr std::string_view kWhyUnknownRoomPrefix = "房号 ";  // + RN + suffix
constexpr std::string_view kWhyUnknownRoomSuffix = " 不在 RoomMap.csv 中";
constexpr std::string_view kWhyKeyCoderPrefix = "KC";  // + KC + infix + KeyCoder + "）"
constexpr std::string_view kWhyKeyCoderInfix = " 不是本机编码器（KeyCoder=";
constexpr std::string_view kWhyLockNoTooLong = "锁号超过编码器可写的 192 字节（GBK）";
constexpr std::string_view kWhyCopyNeedsStays = "复制卡 KTD 需要 UseNativeDoorlockDb=1";
constexpr std::string_view kWhyNoDevice = "没有门锁设备";
constexpr std::string_view kWhyPortNotOpen = "编码器串口未打开";
constexpr std::string_view kWhyBusyPrefix = "编码器 ";  // + seconds + suffix
constexpr std::string_view kWhyBusySuffix = " 秒内未空闲";
constexpr std::string_view kWhyClosing = "接口正在关闭";

// A request that is answered without a job: what the PMS is told and why.
struct TRefusal {
  std::string_view As;
  std::string_view Ct;
  std::string Why;  // Chinese, for the log
};

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

void LogLine(const TLogFile* log, const std::string& text) {
  if (log != nullptr) log->WriteLine(text);
}

// An empty field counts as absent.
const std::string* Given(const TFiasRecord& record, std::string_view id) {
  const std::string* value = record.Find(id);
  return value == nullptr || value->empty() ? nullptr : value;
}

TRefusal BadField(std::string_view id, std::string_view value) {
  return {kUnable, kCtBadDate, Concat({id, kWhyBadFieldSuffix, value})};
}

// True for a text of ASCII digits only (not empty).
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The $2 of a written card: its card number in upper-case hexadecimal without
// leading zeros, then the issue number within its hour as two upper-case
// hexadecimal digits, so a copy card (which shares the new card's number) has
// its own: 0x10124010113 and 5 -> "1012401011305". At most 18 characters. A
// device that cannot tell the issue number gives the card number alone.
std::string CardIdText(int64_t cardNo, std::optional<int32_t> issueNumber) {
  char text[24];
  if (!issueNumber) {
    std::snprintf(text, sizeof text, "%" PRIX64, static_cast<uint64_t>(cardNo));
    return text;
  }
  // Invariant: the encoder's issue numbers are 0-62, two hexadecimal digits.
  assert(*issueNumber >= 0 && *issueNumber <= 0xFF);
  std::snprintf(text, sizeof text, "%" PRIX64 "%02X", static_cast<uint64_t>(cardNo),
                static_cast<unsigned>(*issueNumber) & 0xFFu);
  return text;
}

// The lock number as read, made printable ASCII for CT.
std::string AsciiLockNo(std::string_view lockNo) {
  std::string out;
  for (const char c : lockNo) {
    const auto b = static_cast<unsigned char>(c);
    out += (b >= 0x20 && b < 0x7F) ? c : '?';
  }
  return out;
}

// The answer record of `type` with the fields every answer carries, at the
// desk's clock.
TFiasRecord Answer(const char* type, const TFiasRecord& request, std::string_view as,
                   std::string_view ct, bool withReservation) {
  return FiasAnswer(type, request, as, ct, withReservation, ProcessClock().Now());
}

// True when a request's KC names the encoder `keyCoder`: by their value when
// both are all digits (PMSs write the same coder as "1" and "01"), otherwise
// exactly.
bool SameKeyCoder(std::string_view kc, std::string_view keyCoder) {
  if (!IsDigits(kc) || !IsDigits(keyCoder)) return kc == keyCoder;
  const auto significant = [](std::string_view digits) {
    return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  };
  return significant(kc) == significant(keyCoder);
}

// A request naming another encoder than this desk's, when the desk has one.
std::optional<TRefusal> OtherKeyCoder(const TFiasRecord& request, const std::string& keyCoder) {
  const std::string* kc = Given(request, "KC");
  if (keyCoder.empty() || kc == nullptr || SameKeyCoder(*kc, keyCoder)) return std::nullopt;
  return TRefusal{kUnable, kCtKeyCoder,
                  Concat({kWhyKeyCoderPrefix, *kc, kWhyKeyCoderInfix, keyCoder, "）"})};
}

// A job that did not start for a reason of the device or of the interface.
std::optional<TRefusal> NotStarted(TCardJobFailure failure, int busyWaitSeconds) {
  switch (failure) {
    case TCardJobFailure::kBusy:
      return TRefusal{kBusy, kCtBusy,
                      Concat({kWhyBusyPrefix, std::to_string(busyWaitSeconds), kWhyBusySuffix})};
    case TCardJobFailure::kNoDevice:
      return TRefusal{kUnable, kCtNoEncoder, std::string(kWhyNoDevice)};
    case TCardJobFailure::kPortNotOpen:
      return TRefusal{kUnable, kCtPortNotOpen, std::string(kWhyPortNotOpen)};
    case TCardJobFailure::kShutDown:
      return TRefusal{kRetry, kCtClosing, std::string(kWhyClosing)};
    case TCardJobFailure::kNone:
    case TCardJobFailure::kDeviceRefused:
    case TCardJobFailure::kStartTimeNotLookedUp:
      break;
  }
  return std::nullopt;
}

// Logs the refusal of `request` and answers it.
TFiasRecord Refuse(const TLogFile* log, const TFiasRecord& request, const TRefusal& refusal) {
  LogLine(log, Concat({kLogRefusedPrefix, request.Type(), kLogAnswerInfix, refusal.As,
                       kLogReasonInfix, refusal.Why}));
  return Answer(kKeyAnswer, request, refusal.As, refusal.Ct, true);
}

// Logs a KR whose job stopped on an exception, and answers it UR.
TFiasRecord NotDone(const TLogFile* log, const TFiasRecord& request, std::string_view ct,
                    std::string_view why) {
  LogLine(log, Concat({kLogNotDonePrefix, request.Type(), kLogAnswerInfix, kUnable, kLogReasonInfix,
                       why}));
  return Answer(kKeyAnswer, request, kUnable, ct, true);
}

// KT and K#: whether this desk makes the kind of key asked for.
std::optional<TRefusal> KeyKindRefusal(const TFiasRecord& request, bool useNativeDoorlockDb) {
  const std::string_view keyType = request.Value("KT");
  if (keyType == kOneShotKey) return TRefusal{kUnable, kCtOneShot, std::string(kWhyOneShot)};
  if (keyType != kNewKey && keyType != kCopyKey) {
    return TRefusal{kUnable, kCtKeyType, Concat({kWhyKeyTypePrefix, keyType, kWhyKeyTypeSuffix})};
  }
  if (keyType == kCopyKey && !useNativeDoorlockDb) {
    return TRefusal{kUnable, kCtCopyNeedsStays, std::string(kWhyCopyNeedsStays)};
  }
  const std::string* count = Given(request, "K#");
  if (count == nullptr) return std::nullopt;
  const std::optional<uint64_t> keys = ParseDigits(*count, {.MaxDigits = 9});
  if (!keys) {
    return TRefusal{kUnable, kCtBadKeyCount, Concat({"K#", kWhyBadFieldSuffix, *count})};
  }
  if (*keys > 1) {
    return TRefusal{kUnable, kCtKeyCount, Concat({kWhyKeyCountPrefix, *count, kWhyKeyCountSuffix})};
  }
  return std::nullopt;
}

// RN -> the lock of the card: the room map's row, or RN itself without a map.
std::optional<TRefusal> ReadRoom(const TFiasRecord& request, const TFiasLinkOption& option,
                                 TCardIssue* card) {
  const std::string* room = Given(request, "RN");
  if (room == nullptr) return TRefusal{kUnable, kCtNoRoom, std::string(kWhyNoRoom)};
  card->RoomNo = *room;
  if (option.HasRoomMap) {
    const TRoomMapEntry* entry = option.RoomMap.Find(*room);
    if (entry == nullptr) {
      return TRefusal{kUnable, kCtUnknownRoom,
                      Concat({kWhyUnknownRoomPrefix, *room, kWhyUnknownRoomSuffix})};
    }
    card->RoomNo = entry->LockNo;
    card->BuildingCode = entry->BuildingCode;
    card->FloorCode = entry->FloorCode;
  }
  // Refused here rather than by the encoder: such a card can never be written,
  // so "retry" would only repeat the failure.
  if (!LockNoFitsEncoder(card->RoomNo)) {
    return TRefusal{kUnable, kCtLockNoTooLong, std::string(kWhyLockNoTooLong)};
  }
  return std::nullopt;
}

// GA, GD and DT -> the stay of the card. The request's own DA and TI are read
// only for the log: the desk's clock makes the card, so a DA or TI that does
// not read refuses nothing and leaves one line in *notes.
std::optional<TRefusal> ReadStay(const TFiasRecord& request, const TFiasLinkOption& option,
                                 const TSysOption* settings, TCardIssue* card,
                                 std::vector<std::string>* notes) {
  TDateTime day = 0;
  TFiasTimeOfDay time;
  if (const std::string* text = Given(request, "DA"); text && !TryParseFiasDate(*text, &day)) {
    notes->push_back(Concat({kLogIgnoredFieldPrefix, request.Type(), "：", "DA", kWhyBadFieldSuffix,
                             *text, kLogIgnoredFieldSuffix}));
  }
  if (const std::string* text = Given(request, "TI"); text && !TryParseFiasTime(*text, &time)) {
    notes->push_back(Concat({kLogIgnoredFieldPrefix, request.Type(), "：", "TI", kWhyBadFieldSuffix,
                             *text, kLogIgnoredFieldSuffix}));
  }
  TDateTime arrivalDay = 0;
  const std::string* arrival = Given(request, "GA");
  if (arrival != nullptr && !TryParseFiasDate(*arrival, &arrivalDay)) {
    return BadField("GA", *arrival);
  }
  const std::string* departure = Given(request, "GD");
  if (departure == nullptr) {
    return TRefusal{kUnable, kCtNoDeparture, std::string(kWhyNoDeparture)};
  }
  TDateTime departureDay = 0;
  if (!TryParseFiasDate(*departure, &departureDay)) return BadField("GD", *departure);
  TFiasTimeOfDay departureTime = option.DefaultCheckOutTime;
  if (const std::string* text = Given(request, "DT");
      text && !TryParseFiasDepartureTime(*text, &departureTime)) {
    return BadField("DT", *text);
  }

  // Check-in: now, or the arrival day at 00:00 for a card made ahead of it.
  const TDateTime now = ProcessClock().Now();
  card->CheckInTime = arrival != nullptr && arrivalDay > std::floor(now) ? arrivalDay : now;
  card->CheckOutTime = FiasDateAt(departureDay, departureTime);
  const int64_t delayIn = settings != nullptr ? settings->DelayMinutes : 0;
  const int64_t delayOut = settings != nullptr ? settings->DelayMinutes2 : 0;
  if (IncMinute(card->CheckOutTime, delayOut) <= IncMinute(card->CheckInTime, -delayIn)) {
    return TRefusal{kUnable, kCtStay, std::string(kWhyStay)};
  }
  return std::nullopt;
}

// A KR read into the card it asks for, or the refusal that answers it.
struct TKeyRequestRead {
  TCardIssue Card;
  std::optional<TRefusal> Refusal;
  std::vector<std::string> Notes;  // log lines of fields read past
};

// Tells the card-job observer of a FIAS request answered without a card job.
void TellAnsweredWithoutJob(TCardJobKind kind, bool done) {
  TellCardJobObserver({.FrontEnd = TCardJobFrontEnd::kFias, .Kind = kind, .Done = done});
}

TKeyRequestRead ReadKeyRequest(const TFiasRecord& request, const TFiasLinkOption& option,
                               const TSysOption* settings) {
  TKeyRequestRead read;
  read.Card = TCardIssue{.RegisterId = std::string(request.Value("G#")),
                         .GuestName = std::string(request.Value("GN")),
                         .IsCopy = request.Value("KT") == kCopyKey,
                         .Margins = TStayMargins::kDelayMinutes};
  read.Refusal = OtherKeyCoder(request, option.KeyCoder);
  if (!read.Refusal) {
    read.Refusal = KeyKindRefusal(request, settings != nullptr && settings->UseNativeDoorlockDb);
  }
  if (!read.Refusal) read.Refusal = ReadRoom(request, option, &read.Card);
  if (!read.Refusal) read.Refusal = ReadStay(request, option, settings, &read.Card, &read.Notes);
  return read;
}

// The KA of a KR whose job ran: OK with the card's $2, or why it is not done.
TFiasRecord IssueAnswer(const TFiasRecord& request, bool isCopy, const TCardIssueResult& issued,
                        const TFiasLinkOption& option, const TLogFile* log) {
  if (issued.Written) {
    TFiasRecord answer =
        Answer(kKeyAnswer, request, kOk, isCopy ? kCtCopyEncoded : kCtEncoded, true);
    if (option.CardIdInAnswer && request.Find("$2") == nullptr) {
      answer.Add("$2", CardIdText(issued.CardNo, issued.IssueNumber));
    }
    return answer;
  }
  if (const std::optional<TRefusal> notStarted =
          NotStarted(issued.Failure, option.BusyWaitSeconds)) {
    return Refuse(log, request, *notStarted);
  }
  // The encoder refused the write, or the copy card's start could not be
  // looked up: the card-job service's lines say why.
  return Answer(
      kKeyAnswer, request, kRetry,
      issued.Failure == TCardJobFailure::kStartTimeNotLookedUp ? kCtStayUnavailable : kCtNotEncoded,
      true);
}

}  // namespace

TFiasKeyJobs::TFiasKeyJobs(const TFiasLinkOption& option, TBaseDoorlock* device,
                           TDoorlockRecordManager* store, const TLogFile* log,
                           const TSysOption* settings)
    : option_(option), device_(device), store_(store), log_(log), settings_(settings) {}

std::optional<TFiasRecord> TFiasKeyJobs::Handle(const TFiasRecord& request,
                                                const std::function<bool()>& stopping) const {
  const std::string& type = request.Type();
  if (type == kKeyRequest) return KeyRequest(request, stopping);
  if (type == kKeyDelete) return KeyDelete(request);
  if (type == kKeyRead) return KeyRead(request, stopping);
  if (type == kKeyChange) {
    TellAnsweredWithoutJob(TCardJobKind::kRefused, false);
    return Refuse(log_, request, {kUnable, kCtKeyChange, std::string(kWhyKeyChange)});
  }
  Log(Concat({kLogIgnoredPrefix, type, kLogIgnoredSuffix}));
  return std::nullopt;
}

TFiasRecord TFiasKeyJobs::KeyRequest(const TFiasRecord& request,
                                     const std::function<bool()>& stopping) const {
  const TKeyRequestRead read = ReadKeyRequest(request, option_, settings_);
  for (const std::string& note : read.Notes) Log(note);
  if (read.Refusal) {
    TellAnsweredWithoutJob(TCardJobKind::kRefused, false);
    return Refuse(log_, request, *read.Refusal);
  }
  const TCardJobPolicy policy{.MaxWait = std::chrono::seconds(option_.BusyWaitSeconds),
                              .Stopping = stopping,
                              .RequireOpenPort = true,
                              .FrontEnd = TCardJobFrontEnd::kFias};
  TCardJobService jobs(device_, store_, log_, settings_, policy);
  TCardIssueResult issued;
  try {
    issued = jobs.Issue(read.Card);
  } catch (const TVeskError& e) {
    // The issue counter could not be saved: nothing was written or recorded.
    return NotDone(log_, request, kCtCounterNotSaved, e.what());
  } catch (const std::exception& e) {
    return NotDone(log_, request, kCtInterfaceError, e.what());
  }
  return IssueAnswer(request, read.Card.IsCopy, issued, option_, log_);
}

TFiasRecord TFiasKeyJobs::KeyDelete(const TFiasRecord& request) const {
  if (const std::optional<TRefusal> other = OtherKeyCoder(request, option_.KeyCoder)) {
    TellAnsweredWithoutJob(TCardJobKind::kRefused, false);
    return Refuse(log_, request, *other);
  }
  TellAnsweredWithoutJob(TCardJobKind::kKeyDelete, true);
  Log(Concat({kLogDeletePrefix, request.Value("RN"), kLogDeleteSuffix}));
  return Answer(kKeyAnswer, request, kOk, kCtDeleteNoted, true);
}

TFiasRecord TFiasKeyJobs::KeyRead(const TFiasRecord& request,
                                  const std::function<bool()>& stopping) const {
  const auto refuse = [&](const TRefusal& refusal) {
    Log(Concat({kLogRefusedPrefix, request.Type(), kLogAnswerInfix, refusal.As, kLogReasonInfix,
                refusal.Why}));
    return FiasRefusal(request, refusal.As, refusal.Ct, ProcessClock().Now());
  };
  if (const std::optional<TRefusal> other = OtherKeyCoder(request, option_.KeyCoder)) {
    TellAnsweredWithoutJob(TCardJobKind::kRefused, false);
    return refuse(*other);
  }
  const TCardJobPolicy policy{.MaxWait = std::chrono::seconds(option_.BusyWaitSeconds),
                              .Stopping = stopping,
                              .RequireOpenPort = true,
                              .FrontEnd = TCardJobFrontEnd::kFias};
  TCardJobService jobs(device_, store_, log_, settings_, policy);
  TCardReadResult read;
  try {
    read = jobs.Read();
  } catch (const std::exception& e) {
    return refuse({kUnable, kCtInterfaceError, e.what()});
  }
  if (!read.Read) {
    if (const std::optional<TRefusal> notStarted =
            NotStarted(read.Failure, option_.BusyWaitSeconds)) {
      return refuse(*notStarted);
    }
    return FiasRefusal(request, kRetry, kCtNotRead, ProcessClock().Now());
  }

  const std::string lockNo = read.LockNo.value_or("");
  std::string roomNo = lockNo;
  std::string ct(kCtRead);
  if (option_.HasRoomMap) {
    const std::vector<const TRoomMapEntry*> rooms = option_.RoomMap.RoomsOfLock(lockNo);
    roomNo = rooms.size() == 1 ? rooms[0]->PmsRoom : std::string();
    if (rooms.empty()) ct = Concat({kCtLockPrefix, AsciiLockNo(lockNo), kCtLockNotMapped});
    if (rooms.size() > 1) ct = Concat({kCtLockPrefix, AsciiLockNo(lockNo), kCtLockInSeveralRooms});
  }
  return Answer(request.Type().c_str(), request, kOk, ct, false).Add("RN", roomNo);
}

void TFiasKeyJobs::Log(const std::string& text) const {
  if (log_ != nullptr) log_->WriteLine(text);
}
