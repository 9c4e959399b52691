#include "cardjobs/CardStartTimeUnit.h"

#include "common/ClockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

std::optional<TDateTime> ChooseCardStartTime(bool useNativeDoorlockDb, bool isCopy,
                                             TDateTime checkInTime, int64_t delayMinutes,
                                             const std::string& roomKey,
                                             TDoorlockRecordManager* store, bool* roomAdded) {
  if (roomAdded != nullptr) *roomAdded = false;
  if (!useNativeDoorlockDb) return checkInTime;
  // "Now" is read at this moment, not at the start of the job.
  if (!isCopy || store == nullptr) return IncMinute(ProcessClock().Now(), -delayMinutes);
  // A start that could not be looked up is never replaced by a fresh one: the
  // guest's existing card and this copy would then open different stays.
  const std::optional<TDateTime> last = store->LookUpLastCheckInTime(roomKey);
  if (!last) return std::nullopt;
  if (*last != 0) return *last;
  TDateTime start = IncMinute(ProcessClock().Now(), -delayMinutes);
  // On a store shared by several desks another desk may have stored the room
  // since the look-up; its time is already on that desk's card, so this card
  // carries it too. A store of one desk always adds, so nothing more is read.
  const TAddRoomResult added = store->AddRoom(roomKey, start);
  if (roomAdded != nullptr) *roomAdded = added == TAddRoomResult::kAdded;
  if (added == TAddRoomResult::kAlreadyStored) {
    const std::optional<TDateTime> stored = store->LookUpLastCheckInTime(roomKey);
    if (!stored) return std::nullopt;
    if (*stored != 0) start = *stored;
  }
  return start;
}
