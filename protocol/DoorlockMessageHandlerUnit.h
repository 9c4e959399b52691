#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cardjobs/CardJobServiceUnit.h"
#include "protocol/ConnectionContextUnit.h"

class TDoorlockRequest;

// The answer to one handled request, created empty for each request.
struct TResponse {
  std::string RequestID;      // never set: the response always carries it empty
  std::string ResultCode;     // "200" or "500"
  std::string ResultMessage;  // the job's fixed message for its outcome
  int64_t CardNo = 0;         // the card's number, 0 when there is none
};

// The response document as UTF-8 bytes, without the NUL that ends it on the
// wire, the values inserted as they are. Rules: docs/reference.md, "The
// response".
// REQUIRES: no value holds a markup character (the fixed results never do).
std::string BuildResponseXml(const TResponse& response);

// Carries out one PMS request: logs it, reads it, runs its job through a
// TCardJobService on the process-wide Doorlock, DoorlockRecordManager, LogFile
// and SystemOptions (the job writes its own lines and outcome line), answers
// on the connection and logs the request, the response and the end of the
// request to LogFile. Created per request; keeps nothing from one request to
// the next.
//
// Threads: handlers run on several connection threads at once; the service
// runs their jobs one at a time under DoorlockJobLock() (its header gives the
// lock order). Reading the request, the response write and the handler's own
// log lines run outside it. A job that gets the job lock only after the server
// began to shut down (TConnectionContext::Stopping) is not started: the request
// ends as a failed one, unanswered, with the service's line saying so.
class TDoorlockMessageHandler {
 public:
  // Logs, reads and runs the request and, on the normal path, writes the
  // response frame through `connection`. Returns false when the request failed
  // (it could not be read, or an error stopped the job); the intake then closes
  // the connection whatever KeepConnectionOpen says. Never throws.
  [[nodiscard]] bool ProcessMessage(TConnectionContext& connection, std::string_view requestText);

 private:
  // The issue job. Reads every field before anything else runs; nullopt when
  // one is missing or a date-time does not read (then no device or store step
  // has run and KeepConnectionOpen is unchanged). Otherwise sets
  // KeepConnectionOpen from position 11 when the request has one and issues
  // the card with the DelayMinutes margins; the card number after a failed
  // write is what the device left. An exception from the device or the store
  // passes through.
  std::optional<TCardIssueResult> IssueCard(TCardJobService& jobs, const TDoorlockRequest& request,
                                            bool& KeepConnectionOpen);
  // The read job: the card's number when a card was read.
  TCardReadResult ReadCard(TCardJobService& jobs);
  // The erase job.
  TCardEraseResult EraseCard(TCardJobService& jobs);
  // Writes the response and its NUL in one write; a failed write is logged
  // with its message and otherwise ignored.
  void SendResponse(TConnectionContext& connection, const TResponse& response);
};
