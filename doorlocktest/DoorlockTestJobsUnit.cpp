#include "doorlocktest/DoorlockTestJobsUnit.h"

#include <mutex>
#include <optional>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/VeskErrorUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/CardStartTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

constexpr const char* kTestGuestName = "Test";
constexpr int32_t kGuestCardType = 1;

TDateTime ReadDateTime(const std::string& text) {
  TDateTime t = 0;
  if (!TryParseDateTimeText(text, &t))
    throw TVeskError("'" + text + "' is not a valid date and time");
  return t;
}

}  // namespace

bool TDoorlockTestJobs::OpenPort() {
  std::scoped_lock job(DoorlockJobLock());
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

bool TDoorlockTestJobs::EraseCard() {
  std::scoped_lock job(DoorlockJobLock());
  return Doorlock != nullptr && Doorlock->EraseCard();
}

int64_t TDoorlockTestJobs::ReadCard() {
  int64_t cardNo = 0;
  std::scoped_lock job(DoorlockJobLock());
  if (Doorlock != nullptr && !Doorlock->ReadCard(cardNo)) cardNo = 0;
  return cardNo;
}

int64_t TDoorlockTestJobs::WriteCard(const TWrite& input) {
  const std::string roomKey = input.BuildingCode + input.FloorCode + input.RoomNo;
  const TDateTime checkIn = ReadDateTime(input.CheckInText);
  const TDateTime checkOut = ReadDateTime(input.CheckOutText);
  const TSysOption& options = *SystemOptions;
  TDoorlockRecordManager* store = DoorlockRecordManager;

  std::scoped_lock job(DoorlockJobLock());
  const bool useRoomTimes = options.UseNativeDoorlockDb;
  const std::optional<TDateTime> chosen = ChooseCardStartTime(useRoomTimes, input.IsCopy, checkIn,
                                                              options.DelayMinutes, roomKey, store);
  // A copy card's start that the store could not look up: no card, no rows.
  if (!chosen) return 0;
  const TDateTime start = *chosen;

  int64_t cardNo = 0;
  const bool written =
      Doorlock != nullptr &&
      Doorlock->WriteCard("", input.BuildingCode, input.FloorCode, input.RoomNo, kTestGuestName,
                          start, start, checkOut, checkOut, input.IsCopy, cardNo);
  if (!written) cardNo = 0;
  if (store != nullptr) {
    const std::string cardNoText = std::to_string(cardNo);
    const TCardIssueOutcome outcome{.StoreRoomTime = written && useRoomTimes && !input.IsCopy,
                                    .AddRecord = options.SaveDoorlockRecord,
                                    .Record = {.RegisterId = "",
                                               .CardNo = cardNoText,
                                               .RoomNo = roomKey,
                                               .CardType = kGuestCardType,
                                               .LastCheckInTime = start,
                                               .CheckInTime = checkIn,
                                               .CheckOutTime = checkOut,
                                               .IsCopy = input.IsCopy,
                                               .GuestName = kTestGuestName,
                                               .OpratingTime = ProcessClock().Now()}};
    if (outcome.StoreRoomTime || outcome.AddRecord) store->RecordCardIssue(outcome);
  }
  return cardNo;
}
