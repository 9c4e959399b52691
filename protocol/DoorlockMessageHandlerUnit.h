#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// wire: "<DoorResponse><RequestID>..</RequestID><ResultCode>..</ResultCode>
// <ResultMessage>..</ResultMessage><CardNo>..</CardNo></DoorResponse>" with no
// declaration, blanks or line breaks, the values inserted as they are (none of
// them can hold a markup character) and CardNo in decimal.
std::string BuildResponseXml(const TResponse& response);

// Carries out one PMS request: logs it, reads it, runs its job on the global
// device Doorlock (and, for a card issue, the record store
// DoorlockRecordManager, under the settings of SystemOptions), answers on the
// connection and logs its progress to LogFile. Created per request; keeps
// nothing from one request to the next.
//
// Threads: handlers run on several connection threads at once. A job's device
// call (and, for an issue, all its record-store calls) runs under
// DoorlockJobLock(), so jobs run one at a time; reading the request, the
// response write and the handler's own log lines run outside it. A job that
// gets the job lock only after the server began to shut down
// (TConnectionContext::Stopping) is not started: the request ends as a failed
// one, unanswered, with one log line saying so.
// Lock order: DoorlockJobLock(), then the device's lock or the record store's
// lock (taken inside their calls, never both at once), then the settings-file
// and log locks.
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
  // KeepConnectionOpen from position 11 when the request has one, writes the
  // card under DoorlockJobLock and returns whether it was written, CardNo
  // holding what the device reported (unchanged when it reported nothing).
  // A copy card whose start time the store could not look up is not written:
  // false, with no device call and nothing stored.
  // An exception from the device or the store passes through, as does the
  // error of a job not started because the server is stopping; the job lock
  // is released on the way.
  std::optional<bool> IssueCard(const TConnectionContext& connection,
                                const TDoorlockRequest& request, bool& KeepConnectionOpen,
                                int64_t& CardNo);
  // The read job under DoorlockJobLock: true with CardNo set when a card was read.
  bool ReadCard(const TConnectionContext& connection, int64_t& CardNo);
  // The erase job under DoorlockJobLock: true when the card was erased.
  bool EraseCard(const TConnectionContext& connection);
  // Writes the response and its NUL in one write; a failed write is logged
  // with its message and otherwise ignored.
  void SendResponse(TConnectionContext& connection, const TResponse& response);
};
