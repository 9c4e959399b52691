#include "records/CardStartTimeUnit.h"

#include "common/ClockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

TDateTime ChooseCardStartTime(bool useNativeDoorlockDb, bool isCopy, TDateTime checkInTime,
                              int64_t delayMinutes, const std::string& roomKey,
                              TDoorlockRecordManager* store) {
  if (!useNativeDoorlockDb) return checkInTime;
  // "Now" is read at this moment, not at the start of the job.
  if (!isCopy) return IncMinute(ProcessClock().Now(), -delayMinutes);
  TDateTime last = store != nullptr ? store->GetLastCheckInTime(roomKey) : 0;
  if (last == 0) {
    last = IncMinute(ProcessClock().Now(), -delayMinutes);
    // On a store shared by several desks another desk may have stored the room
    // since the look-up; its time is already on that desk's card, so this card
    // carries it too. A store of one desk always adds, so nothing more is read.
    if (store != nullptr && store->AddRoom(roomKey, last) == TAddRoomResult::kAlreadyStored) {
      const TDateTime stored = store->GetLastCheckInTime(roomKey);
      if (stored != 0) last = stored;
    }
  }
  return last;
}
