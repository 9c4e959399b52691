#include "protocol/DoorlockMessageHandlerUnit.h"

#include <exception>
#include <mutex>
#include <optional>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/VeskErrorUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "protocol/DoorlockRequestUnit.h"
#include "records/CardStartTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

// Job names, compared exactly after the request's `type` is trimmed.
constexpr std::string_view kIssueCardJob = "IssueCard";
constexpr std::string_view kReadCardJob = "ReadCard";
constexpr std::string_view kEraseCardJob = "EraseCard";

// Result codes and messages of the response.
constexpr std::string_view kSuccessCode = "200";
constexpr std::string_view kFailureCode = "500";
constexpr std::string_view kIssuedMessage = "发卡成功";
constexpr std::string_view kNotIssuedMessage = "发卡失败";
constexpr std::string_view kReadMessage = "读卡成功";
constexpr std::string_view kNotReadMessage = "读卡失败";
constexpr std::string_view kErasedMessage = "注销卡成功 ";
constexpr std::string_view kNotErasedMessage = "注销卡失败 ";

// Log lines.
constexpr std::string_view kReceivedLine = "收到消息: \r\n";  // + request text
constexpr std::string_view kDispatchLine = "执行操作->";
constexpr std::string_view kRoomLinePrefix = "房间(";  // + RoomNo + one of the two below
constexpr std::string_view kIssuedLineSuffix = ")发卡成功";
constexpr std::string_view kNotIssuedLineSuffix = ")发卡失败";
constexpr std::string_view kReadLinePrefix = "读卡成功，卡号为：";  // + CardNo
constexpr std::string_view kNotReadLine = "读卡失败";
constexpr std::string_view kErasedLine = "注销卡成功";
constexpr std::string_view kNotErasedLine = "注销卡失败";
constexpr std::string_view kResponseLinePrefix = "返回数据:";  // + response document
constexpr std::string_view kDoneLine = "完成一次操作";
constexpr std::string_view kNotStartedLine = "接口监听服务器正在停止，本次操作未执行";

// Positions of an issue request's fields.
constexpr int kRegisterIdPosition = 1;
constexpr int kBuildingCodePosition = 2;
constexpr int kFloorCodePosition = 3;
constexpr int kRoomNoPosition = 4;
constexpr int kGuestNamePosition = 5;
constexpr int kCheckInDatePosition = 6;   // and its time of day at 7
constexpr int kCheckOutDatePosition = 8;  // and its time of day at 9
constexpr int kIsCopyPosition = 10;
constexpr int kKeepConnectionOpenPosition = 11;  // optional
constexpr int kLastRequiredPosition = kIsCopyPosition;

// Every issued card is a guest card.
constexpr int32_t kGuestCardType = 1;

// What an issue job takes from SystemOptions, read once per job.
struct TIssueSettings {
  int64_t DelayMinutes = 0;
  int64_t DelayMinutes2 = 0;
  bool UseNativeDoorlockDb = false;
  bool SaveDoorlockRecord = false;
};

TIssueSettings CurrentIssueSettings() {
  TIssueSettings settings;
  if (SystemOptions != nullptr) {
    settings.DelayMinutes = SystemOptions->DelayMinutes;
    settings.DelayMinutes2 = SystemOptions->DelayMinutes2;
    settings.UseNativeDoorlockDb = SystemOptions->UseNativeDoorlockDb;
    settings.SaveDoorlockRecord = SystemOptions->SaveDoorlockRecord;
  }
  return settings;
}

void Log(std::string_view text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  text.append(a).append(b).append(c);
  return text;
}

// The job lock for a job of `connection`. A job that gets it only after the
// server began to shut down is not started: the error ends the request as a
// failed one (logged, unanswered, the connection closed). Checked once the lock
// is held, so a job is either not started or runs to its answer.
std::unique_lock<TTimedMutex> TakeJobLock(const TConnectionContext& connection) {
  std::unique_lock<TTimedMutex> jobLock(DoorlockJobLock());
  if (connection.Stopping()) throw TVeskError(std::string(kNotStartedLine));
  return jobLock;
}

void SetResult(TResponse& response, bool ok, std::string_view success, std::string_view failure) {
  response.ResultCode = ok ? kSuccessCode : kFailureCode;
  response.ResultMessage = ok ? success : failure;
}

}  // namespace

std::string BuildResponseXml(const TResponse& response) {
  std::string xml = "<DoorResponse><RequestID>";
  xml += response.RequestID;
  xml += "</RequestID><ResultCode>";
  xml += response.ResultCode;
  xml += "</ResultCode><ResultMessage>";
  xml += response.ResultMessage;
  xml += "</ResultMessage><CardNo>";
  xml += std::to_string(response.CardNo);
  xml += "</CardNo></DoorResponse>";
  return xml;
}

bool TDoorlockMessageHandler::ProcessMessage(TConnectionContext& connection,
                                             std::string_view requestText) {
  // An error that stops a job (a device or store exception, for example the
  // encoder driver failing to save its issue counter) ends the request as a
  // failed one: the job lock has been released by its guard, the message is
  // logged, nothing is answered and the intake closes the connection.
  try {
    Log(Concat(kReceivedLine, requestText));
    TResponse response;
    TDoorlockRequest request;
    if (!request.Parse(requestText)) return false;
    const std::string& job = request.JobType();
    Log(kDispatchLine);

    if (job == kIssueCardJob) {
      int64_t CardNo = 0;
      const std::optional<bool> ok =
          IssueCard(connection, request, connection.KeepConnectionOpen, CardNo);
      if (!ok.has_value()) return false;
      SetResult(response, *ok, kIssuedMessage, kNotIssuedMessage);
      response.CardNo = CardNo;
      Log(Concat(kRoomLinePrefix, request.Field(kRoomNoPosition),
                 *ok ? kIssuedLineSuffix : kNotIssuedLineSuffix));
      SendResponse(connection, response);
    } else if (job == kReadCardJob) {
      int64_t CardNo = 0;
      const bool ok = ReadCard(connection, CardNo);
      SetResult(response, ok, kReadMessage, kNotReadMessage);
      if (ok) {
        response.CardNo = CardNo;
        Log(Concat(kReadLinePrefix, std::to_string(CardNo)));
      } else {
        Log(kNotReadLine);
      }
      SendResponse(connection, response);
    } else if (job == kEraseCardJob) {
      const bool ok = EraseCard(connection);
      SetResult(response, ok, kErasedMessage, kNotErasedMessage);
      Log(ok ? kErasedLine : kNotErasedLine);
      SendResponse(connection, response);
    }
    // Any other job name: nothing is done and nothing is sent, but the
    // untouched response still shows in the log.

    Log(Concat(kResponseLinePrefix, BuildResponseXml(response)));
    Log(kDoneLine);
    return true;
  } catch (const std::exception& e) {
    try {
      Log(e.what());
    } catch (...) {  // the log could not take it either (out of memory): the failure stands
    }
    return false;
  } catch (...) {  // not a std::exception: no message to log, but the request still fails
    return false;
  }
}

std::optional<bool> TDoorlockMessageHandler::IssueCard(const TConnectionContext& connection,
                                                       const TDoorlockRequest& request,
                                                       bool& KeepConnectionOpen, int64_t& CardNo) {
  // Everything is read before the job lock is taken, so a request that cannot
  // be read touches neither the device nor the store.
  for (int position = kRegisterIdPosition; position <= kLastRequiredPosition; ++position) {
    if (!request.HasField(position)) return std::nullopt;
  }
  const TIssueSettings settings = CurrentIssueSettings();
  const std::string& RegisterId = request.Field(kRegisterIdPosition);
  const std::string& BuildingCode = request.Field(kBuildingCodePosition);
  const std::string& FloorCode = request.Field(kFloorCodePosition);
  const std::string& RoomNo = request.Field(kRoomNoPosition);
  const std::string& GuestName = request.Field(kGuestNamePosition);
  TDateTime CheckInTime = 0;
  if (!request.TryReadDateTime(kCheckInDatePosition, &CheckInTime)) return std::nullopt;
  CheckInTime = IncMinute(CheckInTime, -settings.DelayMinutes);
  TDateTime CheckOutTime = 0;
  if (!request.TryReadDateTime(kCheckOutDatePosition, &CheckOutTime)) return std::nullopt;
  CheckOutTime = IncMinute(CheckOutTime, settings.DelayMinutes2);
  const bool IsCopy = ReadBooleanText(request.Field(kIsCopyPosition));
  if (request.HasField(kKeepConnectionOpenPosition)) {
    KeepConnectionOpen = ReadBooleanText(request.Field(kKeepConnectionOpenPosition));
  }
  const std::string FullRoomNo = BuildingCode + FloorCode + RoomNo;
  TDoorlockRecordManager* const store = DoorlockRecordManager;

  const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(connection);
  const std::optional<TDateTime> start = ChooseCardStartTime(
      settings.UseNativeDoorlockDb, IsCopy, CheckInTime, settings.DelayMinutes, FullRoomNo, store);
  // A copy card's start that the store could not look up: no card, no rows.
  if (!start) return false;
  const TDateTime CardStartTime = *start;
  const TDateTime CardEndTime = CheckOutTime;
  // No device is a failed write; the record steps below still run.
  const bool ok =
      Doorlock != nullptr &&
      Doorlock->WriteCard(RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, CardStartTime,
                          CardStartTime, CardEndTime, CardEndTime, IsCopy, CardNo);
  if (store != nullptr) {
    // The room keeps the start of a successful new card; the record is kept
    // for every attempt. Both are on disk when this returns.
    const std::string cardNoText = std::to_string(CardNo);
    const TCardIssueOutcome outcome{.StoreRoomTime = ok && settings.UseNativeDoorlockDb && !IsCopy,
                                    .AddRecord = settings.SaveDoorlockRecord,
                                    .Record = {.RegisterId = RegisterId,
                                               .CardNo = cardNoText,
                                               .RoomNo = FullRoomNo,
                                               .CardType = kGuestCardType,
                                               .LastCheckInTime = CardStartTime,
                                               .CheckInTime = CheckInTime,
                                               .CheckOutTime = CheckOutTime,
                                               .IsCopy = IsCopy,
                                               .GuestName = GuestName,
                                               .OpratingTime = ProcessClock().Now()}};
    if (outcome.StoreRoomTime || outcome.AddRecord) store->RecordCardIssue(outcome);
  }
  return ok;
}

bool TDoorlockMessageHandler::ReadCard(const TConnectionContext& connection, int64_t& CardNo) {
  const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(connection);
  return Doorlock != nullptr && Doorlock->ReadCard(CardNo);
}

bool TDoorlockMessageHandler::EraseCard(const TConnectionContext& connection) {
  const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(connection);
  return Doorlock != nullptr && Doorlock->EraseCard();
}

void TDoorlockMessageHandler::SendResponse(TConnectionContext& connection,
                                           const TResponse& response) {
  std::string frame = BuildResponseXml(response);
  frame += '\0';
  TStatus status;
  try {
    status = connection.Write(frame);
  } catch (const std::exception& e) {  // a connection that raises instead of reporting
    status = TStatus::Error(-1, e.what());
  }
  if (!status.IsOk()) Log(status.Message());
}
