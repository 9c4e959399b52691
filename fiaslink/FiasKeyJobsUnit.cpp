#include "fiaslink/FiasKeyJobsUnit.h"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cardjobs/CardJobServiceUnit.h"
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/VeskErrorUnit.h"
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
constexpr std::string_view kCtCopyNeedsStays = "Copy keys need stored stays";
constexpr std::string_view kCtInterfaceError = "Interface error";

// Log lines.
constexpr std::string_view kLogRefusedPrefix = "FIAS 拒绝 ";  // + type + infix + AS + "：" + why
constexpr std::string_view kLogNotDonePrefix = "FIAS 未完成 ";
constexpr std::string_view kLogAnswerInfix = "，回复 ";
constexpr std::string_view kLogReasonInfix = "：";
constexpr std::string_view kLogIgnoredPrefix = "FIAS 不处理 ";  // + type + suffix
constexpr std::string_view kLogIgnoredSuffix = " 记录，已忽略";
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

// An empty field counts as absent.
const std::string* Given(const TFiasRecord& record, std::string_view id) {
  const std::string* value = record.Find(id);
  return value == nullptr || value->empty() ? nullptr : value;
}

TRefusal BadField(std::string_view id, std::string_view value) {
  return {kUnable, kCtBadDate, Concat({id, kWhyBadFieldSuffix, value})};
}

// "0x30524050114" -> "30524050114": upper-case hexadecimal, no leading zeros.
std::string CardIdText(int64_t cardNo) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIX64, static_cast<uint64_t>(cardNo));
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

// A request naming another encoder than this desk's, when the desk has one.
std::optional<TRefusal> OtherKeyCoder(const TFiasRecord& request, const std::string& keyCoder) {
  const std::string* kc = Given(request, "KC");
  if (keyCoder.empty() || kc == nullptr || *kc == keyCoder) return std::nullopt;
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
    Log(Concat(
        {kLogRefusedPrefix, type, kLogAnswerInfix, kUnable, kLogReasonInfix, kWhyKeyChange}));
    return Answer(kKeyAnswer, request, kUnable, kCtKeyChange, true);
  }
  Log(Concat({kLogIgnoredPrefix, type, kLogIgnoredSuffix}));
  return std::nullopt;
}

TFiasRecord TFiasKeyJobs::KeyRequest(const TFiasRecord& request,
                                     const std::function<bool()>& stopping) const {
  const auto refuse = [&](const TRefusal& refusal) {
    Log(Concat({kLogRefusedPrefix, request.Type(), kLogAnswerInfix, refusal.As, kLogReasonInfix,
                refusal.Why}));
    return Answer(kKeyAnswer, request, refusal.As, refusal.Ct, true);
  };
  if (const std::optional<TRefusal> other = OtherKeyCoder(request, option_.KeyCoder)) {
    return refuse(*other);
  }
  const bool useNativeDoorlockDb = settings_ != nullptr && settings_->UseNativeDoorlockDb;
  const std::string_view keyType = request.Value("KT");
  if (keyType == kOneShotKey) return refuse({kUnable, kCtOneShot, std::string(kWhyOneShot)});
  if (keyType != kNewKey && keyType != kCopyKey) {
    return refuse({kUnable, kCtKeyType, Concat({kWhyKeyTypePrefix, keyType, kWhyKeyTypeSuffix})});
  }
  const bool isCopy = keyType == kCopyKey;
  if (isCopy && !useNativeDoorlockDb) {
    return refuse({kUnable, kCtCopyNeedsStays, std::string(kWhyCopyNeedsStays)});
  }
  if (const std::string* count = Given(request, "K#")) {
    int32_t keys = 0;
    bool digits = count->size() <= 9;
    for (const char c : *count) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) keys = keys * 10 + (c - '0');
    }
    if (!digits) {
      return refuse({kUnable, kCtBadKeyCount, Concat({"K#", kWhyBadFieldSuffix, *count})});
    }
    if (keys > 1) {
      return refuse(
          {kUnable, kCtKeyCount, Concat({kWhyKeyCountPrefix, *count, kWhyKeyCountSuffix})});
    }
  }

  const std::string* room = Given(request, "RN");
  if (room == nullptr) return refuse({kUnable, kCtNoRoom, std::string(kWhyNoRoom)});
  TCardIssue card{.RegisterId = std::string(request.Value("G#")),
                  .RoomNo = *room,
                  .GuestName = std::string(request.Value("GN")),
                  .IsCopy = isCopy,
                  .Margins = TStayMargins::kDelayMinutes};
  if (option_.HasRoomMap) {
    const TRoomMapEntry* entry = option_.RoomMap.Find(*room);
    if (entry == nullptr) {
      return refuse(
          {kUnable, kCtUnknownRoom, Concat({kWhyUnknownRoomPrefix, *room, kWhyUnknownRoomSuffix})});
    }
    card.RoomNo = entry->LockNo;
    card.BuildingCode = entry->BuildingCode;
    card.FloorCode = entry->FloorCode;
  }

  // The request's own date and time are checked, never used as the clock.
  TDateTime day = 0;
  TFiasTimeOfDay time;
  for (const std::string_view id : {"DA", "GA"}) {
    const std::string* text = Given(request, id);
    if (text != nullptr && !TryParseFiasDate(*text, &day)) return refuse(BadField(id, *text));
  }
  if (const std::string* text = Given(request, "TI"); text && !TryParseFiasTime(*text, &time)) {
    return refuse(BadField("TI", *text));
  }
  const std::string* departure = Given(request, "GD");
  if (departure == nullptr) {
    return refuse({kUnable, kCtNoDeparture, std::string(kWhyNoDeparture)});
  }
  TDateTime departureDay = 0;
  if (!TryParseFiasDate(*departure, &departureDay)) return refuse(BadField("GD", *departure));
  TFiasTimeOfDay departureTime = option_.DefaultCheckOutTime;
  if (const std::string* text = Given(request, "DT");
      text && !TryParseFiasDepartureTime(*text, &departureTime)) {
    return refuse(BadField("DT", *text));
  }

  // Check-in: now, or the arrival day at 00:00 for a card made ahead of it.
  const TDateTime now = ProcessClock().Now();
  card.CheckInTime = now;
  TDateTime arrivalDay = 0;
  if (const std::string* arrival = Given(request, "GA");
      arrival && TryParseFiasDate(*arrival, &arrivalDay) && arrivalDay > std::floor(now)) {
    card.CheckInTime = arrivalDay;
  }
  card.CheckOutTime = FiasDateAt(departureDay, departureTime);
  const int64_t delayIn = settings_ != nullptr ? settings_->DelayMinutes : 0;
  const int64_t delayOut = settings_ != nullptr ? settings_->DelayMinutes2 : 0;
  if (IncMinute(card.CheckOutTime, delayOut) <= IncMinute(card.CheckInTime, -delayIn)) {
    return refuse({kUnable, kCtStay, std::string(kWhyStay)});
  }

  const TCardJobPolicy policy{.MaxWait = std::chrono::seconds(option_.BusyWaitSeconds),
                              .Stopping = stopping,
                              .RequireOpenPort = true};
  TCardJobService jobs(device_, store_, log_, settings_, policy);
  TCardIssueResult issued;
  try {
    issued = jobs.Issue(card);
  } catch (const TVeskError& e) {
    // The issue counter could not be saved: nothing was written or recorded.
    Log(Concat(
        {kLogNotDonePrefix, request.Type(), kLogAnswerInfix, kUnable, kLogReasonInfix, e.what()}));
    return Answer(kKeyAnswer, request, kUnable, kCtCounterNotSaved, true);
  } catch (const std::exception& e) {
    Log(Concat(
        {kLogNotDonePrefix, request.Type(), kLogAnswerInfix, kUnable, kLogReasonInfix, e.what()}));
    return Answer(kKeyAnswer, request, kUnable, kCtInterfaceError, true);
  }
  if (issued.Written) {
    TFiasRecord answer =
        Answer(kKeyAnswer, request, kOk, isCopy ? kCtCopyEncoded : kCtEncoded, true);
    if (option_.CardIdInAnswer && request.Find("$2") == nullptr) {
      answer.Add("$2", CardIdText(issued.CardNo));
    }
    return answer;
  }
  if (const std::optional<TRefusal> notStarted =
          NotStarted(issued.Failure, option_.BusyWaitSeconds)) {
    return refuse(*notStarted);
  }
  // The encoder refused the write, or the copy card's start could not be
  // looked up: the card-job service's lines say why.
  return Answer(
      kKeyAnswer, request, kRetry,
      issued.Failure == TCardJobFailure::kStartTimeNotLookedUp ? kCtStayUnavailable : kCtNotEncoded,
      true);
}

TFiasRecord TFiasKeyJobs::KeyDelete(const TFiasRecord& request) const {
  if (const std::optional<TRefusal> other = OtherKeyCoder(request, option_.KeyCoder)) {
    Log(Concat({kLogRefusedPrefix, request.Type(), kLogAnswerInfix, other->As, kLogReasonInfix,
                other->Why}));
    return Answer(kKeyAnswer, request, other->As, other->Ct, true);
  }
  Log(Concat({kLogDeletePrefix, request.Value("RN"), kLogDeleteSuffix}));
  return Answer(kKeyAnswer, request, kOk, kCtDeleteNoted, true);
}

TFiasRecord TFiasKeyJobs::KeyRead(const TFiasRecord& request,
                                  const std::function<bool()>& stopping) const {
  const auto refuse = [&](const TRefusal& refusal) {
    Log(Concat({kLogRefusedPrefix, request.Type(), kLogAnswerInfix, refusal.As, kLogReasonInfix,
                refusal.Why}));
    return Answer(request.Type().c_str(), request, refusal.As, refusal.Ct, false).Add("RN", "");
  };
  if (const std::optional<TRefusal> other = OtherKeyCoder(request, option_.KeyCoder)) {
    return refuse(*other);
  }
  const TCardJobPolicy policy{.MaxWait = std::chrono::seconds(option_.BusyWaitSeconds),
                              .Stopping = stopping,
                              .RequireOpenPort = true};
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
    return Answer(request.Type().c_str(), request, kRetry, kCtNotRead, false).Add("RN", "");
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
