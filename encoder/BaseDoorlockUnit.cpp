/*
 * Supplies the fallback behaviour of a device, along with the shared device pointer and job lock.
 * The plain operations do nothing or report failure, while the two extended card operations
 * forward to ReadCard and WriteCard. Those calls are virtual, so a device that overrides just the
 * plain forms is reached through the extended ones too.
 */
#include "encoder/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

void TBaseDoorlock::ShowOption() {}
bool TBaseDoorlock::OpenPort() { return false; }
void TBaseDoorlock::Beep() {}
bool TBaseDoorlock::ClosePort() { return false; }
bool TBaseDoorlock::WriteCard(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, TDateTime, TDateTime,
                              TDateTime, TDateTime, bool, int64_t&) {
  return false;
}
bool TBaseDoorlock::ReadCard(int64_t&) { return false; }
bool TBaseDoorlock::EraseCard() { return false; }
bool TBaseDoorlock::ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& /*LockNo*/) {
  return ReadCard(CardNo);
}
bool TBaseDoorlock::IsPortOpen() { return false; }
bool TBaseDoorlock::WriteCardWithIssueNumber(
    const std::string& RegisterId, const std::string& BuildingCode, const std::string& FloorCode,
    const std::string& RoomNo, const std::string& GuestName, TDateTime StartDate,
    TDateTime StartTime, TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo,
    std::optional<int32_t>& /*IssueNumber*/) {
  return WriteCard(RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate, StartTime,
                   EndDate, EndTime, IsCopy, CardNo);
}

// The mutex is built on the first call, so it is ready even for a caller that runs during static
// initialisation.
TTimedMutex& DoorlockJobLock() {
  static TTimedMutex mu;
  return mu;
}
