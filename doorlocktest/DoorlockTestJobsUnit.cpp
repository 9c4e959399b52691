/*
 * Carries out the test window's buttons on the process-wide encoder and store. The port calls and
 * the beep go straight to the device under DoorlockJobLock, while read, erase and write go to a
 * card job service built anew for each call. A write parses both typed times before it builds that
 * service, so a bad text ends it early.
 */
#include "doorlocktest/DoorlockTestJobsUnit.h"

#include <mutex>

#include "cardjobs/CardJobServiceUnit.h"
#include "common/DateTimeUnit.h"
#include "common/VeskErrorUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

constexpr const char* kTestGuestName = "Test";

TDateTime ReadDateTime(const std::string& text) {
  TDateTime t = 0;
  if (!TryParseDateTimeText(text, &t))
    throw TVeskError("'" + text + "' is not a valid date and time");
  return t;
}

}  // namespace

TCardJobService TDoorlockTestJobs::Jobs() {
  return TCardJobService(Doorlock, DoorlockRecordManager, LogFile, SystemOptions,
                         {.LogOutcome = false, .FrontEnd = TCardJobFrontEnd::kTestWindow});
}

bool TDoorlockTestJobs::OpenPort() {
  std::scoped_lock job(DoorlockJobLock());
  // Without a device the answer is false, the same as for a port that would not open.
  return Doorlock != nullptr && Doorlock->OpenPort();
}

bool TDoorlockTestJobs::ClosePort() {
  std::scoped_lock job(DoorlockJobLock());
  return Doorlock != nullptr && Doorlock->ClosePort();
}

void TDoorlockTestJobs::Beep() {
  std::scoped_lock job(DoorlockJobLock());
  if (Doorlock != nullptr) Doorlock->Beep();
}

bool TDoorlockTestJobs::EraseCard() { return Jobs().Erase().Erased; }

int64_t TDoorlockTestJobs::ReadCard() { return Jobs().Read().CardNo; }

int64_t TDoorlockTestJobs::WriteCard(const TWrite& input) {
  TCardIssue card{.RegisterId = "",
                  .BuildingCode = input.BuildingCode,
                  .FloorCode = input.FloorCode,
                  .RoomNo = input.RoomNo,
                  .GuestName = kTestGuestName,
                  .IsCopy = input.IsCopy,
                  .Margins = TStayMargins::kFinal,
                  .ZeroCardNoUnlessWritten = true};
  // When both texts are bad, the error names the check-in text.
  card.CheckInTime = ReadDateTime(input.CheckInText);
  card.CheckOutTime = ReadDateTime(input.CheckOutText);
  return Jobs().Issue(card).CardNo;
}
