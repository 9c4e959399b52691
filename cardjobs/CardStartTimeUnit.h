#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DateTimeUnit.h"

class TDoorlockRecordManager;

// The start time a guest card carries (the card-issue rule of
// TCardJobService::Issue, for every front end):
//   without the local room store: the caller's check-in time;
//   with it, a new card: now less DelayMinutes;
//   with it, a copy card: the start of the room's last new card, so that both
//     cards open the same stay; a room without one gets now less DelayMinutes,
//     stored at once with AddRoom (before the card is written, so it stays even
//     when the write then fails). When a store shared by several desks reports
//     that another desk stored the room in between, the card takes that time.
// nullopt when a copy card's start could not be looked up (the store failed;
// its failure is logged): no card may be written then, and nothing is stored.
// `store` may be null (no room time is then read or stored). `roomAdded`, when
// given, tells whether this call stored the room's time (a copy card for a
// room without one).
// REQUIRES: DoorlockJobLock() held, so no other job reads or stores the room's
// time in between.
std::optional<TDateTime> ChooseCardStartTime(bool useNativeDoorlockDb, bool isCopy,
                                             TDateTime checkInTime, int64_t delayMinutes,
                                             const std::string& roomKey,
                                             TDoorlockRecordManager* store,
                                             bool* roomAdded = nullptr);
