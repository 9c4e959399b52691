#include "protocol/DoorlockMessageHandlerUnit.h"

#include <exception>
#include <optional>

#include "common/DateTimeUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "protocol/DoorlockRequestUnit.h"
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

// Log lines of the request (the job writes its own).
constexpr std::string_view kReceivedLine = "收到消息: \r\n";  // + request text
constexpr std::string_view kDispatchLine = "执行操作->";
constexpr std::string_view kResponseLinePrefix = "返回数据:";  // + response document
constexpr std::string_view kDoneLine = "完成一次操作";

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

void Log(std::string_view text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
}

std::string Concat(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return text;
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

    // The jobs wait for the encoder as long as it takes; one that would start
    // after shut-down began is not started, and the request then fails.
    TCardJobService jobs(Doorlock, DoorlockRecordManager, LogFile, SystemOptions,
                         {.Stopping = [&connection] { return connection.Stopping(); },
                          .FrontEnd = TCardJobFrontEnd::kXml});
    if (job == kIssueCardJob) {
      const std::optional<TCardIssueResult> issued =
          IssueCard(jobs, request, connection.KeepConnectionOpen);
      if (!issued || issued->Failure == TCardJobFailure::kShutDown) return false;
      SetResult(response, issued->Written, kIssuedMessage, kNotIssuedMessage);
      response.CardNo = issued->CardNo;
      SendResponse(connection, response);
    } else if (job == kReadCardJob) {
      const TCardReadResult read = ReadCard(jobs);
      if (read.Failure == TCardJobFailure::kShutDown) return false;
      SetResult(response, read.Read, kReadMessage, kNotReadMessage);
      response.CardNo = read.CardNo;
      SendResponse(connection, response);
    } else if (job == kEraseCardJob) {
      const TCardEraseResult erased = EraseCard(jobs);
      if (erased.Failure == TCardJobFailure::kShutDown) return false;
      SetResult(response, erased.Erased, kErasedMessage, kNotErasedMessage);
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

std::optional<TCardIssueResult> TDoorlockMessageHandler::IssueCard(TCardJobService& jobs,
                                                                   const TDoorlockRequest& request,
                                                                   bool& KeepConnectionOpen) {
  // Everything is read before the job starts, so a request that cannot be
  // read touches neither the device nor the store.
  for (int position = kRegisterIdPosition; position <= kLastRequiredPosition; ++position) {
    if (!request.HasField(position)) return std::nullopt;
  }
  TCardIssue card{.RegisterId = request.Field(kRegisterIdPosition),
                  .BuildingCode = request.Field(kBuildingCodePosition),
                  .FloorCode = request.Field(kFloorCodePosition),
                  .RoomNo = request.Field(kRoomNoPosition),
                  .GuestName = request.Field(kGuestNamePosition),
                  .Margins = TStayMargins::kDelayMinutes};
  if (!request.TryReadDateTime(kCheckInDatePosition, &card.CheckInTime)) return std::nullopt;
  if (!request.TryReadDateTime(kCheckOutDatePosition, &card.CheckOutTime)) return std::nullopt;
  card.IsCopy = ReadBooleanText(request.Field(kIsCopyPosition));
  if (request.HasField(kKeepConnectionOpenPosition)) {
    KeepConnectionOpen = ReadBooleanText(request.Field(kKeepConnectionOpenPosition));
  }
  return jobs.Issue(card);
}

TCardReadResult TDoorlockMessageHandler::ReadCard(TCardJobService& jobs) { return jobs.Read(); }

TCardEraseResult TDoorlockMessageHandler::EraseCard(TCardJobService& jobs) { return jobs.Erase(); }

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
