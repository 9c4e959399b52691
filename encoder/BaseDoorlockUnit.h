#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/DateTimeUnit.h"
#include "common/TimedMutexUnit.h"

// The door-lock device as the rest of the program reaches it: seven operations
// in a fixed slot order, and after them a read that also gives the lock number,
// whether the port is open and a write that also gives the issue number. Each base body of the
// seven does nothing; the five that return a Boolean return false. A device class overrides what
// its encoder supports.
//
// Texts are UTF-8 (a device converts them at its own edge). CardNo and LockNo
// are written only when an operation returns true; on false the caller's
// variables are left as they were.
//
// Threads: the one device is shared by the connection threads and the UI
// thread. Callers that run a door-lock job take DoorlockJobLock() first; a
// device serialises its own operations with its device lock, always taken
// after the job lock and never before it.
class TBaseDoorlock {
 public:
  TBaseDoorlock() = default;
  virtual ~TBaseDoorlock() = default;
  TBaseDoorlock(const TBaseDoorlock&) = delete;
  TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;

  // Slot 0: shows the device's own options window (UI thread only).
  virtual void ShowOption();
  // Slot 1: opens the encoder's port; true when it is open.
  virtual bool OpenPort();
  // Slot 2: sounds the encoder.
  virtual void Beep();
  // Slot 3: closes the encoder's port.
  virtual bool ClosePort();
  // Slot 4: writes a guest card; true when it was written, with its number in CardNo.
  virtual bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                         const std::string& FloorCode, const std::string& RoomNo,
                         const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                         TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo);
  // Slot 5: reads the card on the encoder; true with its number in CardNo.
  virtual bool ReadCard(int64_t& CardNo);
  // Slot 6: cancels the card on the encoder; true when it was cancelled.
  virtual bool EraseCard();
  // Slot 7: reads the card on the encoder as ReadCard does (the same encoder
  // call and log lines); true with its number in CardNo and, when the device
  // can tell it, the lock-number text the encoder read in LockNo. The base
  // body calls ReadCard and leaves LockNo as it was.
  virtual bool ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& LockNo);
  // Slot 8: true while the encoder's port is open, so a front end can tell a
  // card the encoder refused from one that could not reach the encoder at
  // all. The base body returns false (a device without a port has none open).
  virtual bool IsPortOpen();
  // Slot 9: writes a guest card as WriteCard does (the same encoder calls and
  // log lines); true with its number in CardNo and, when the device numbers
  // its cards within their start hour, the number the card was written with
  // in IssueNumber (so a copy, whose card number is the new card's, still
  // tells itself apart). The base body calls WriteCard and leaves IssueNumber
  // as it was.
  virtual bool WriteCardWithIssueNumber(const std::string& RegisterId,
                                        const std::string& BuildingCode,
                                        const std::string& FloorCode, const std::string& RoomNo,
                                        const std::string& GuestName, TDateTime StartDate,
                                        TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                                        bool IsCopy, int64_t& CardNo,
                                        std::optional<int32_t>& IssueNumber);
};

// The device in use; null means no device (every job then fails). Set once by
// RunInterface before any connection is served, only read afterwards.
extern TBaseDoorlock* Doorlock;

// The door-lock job lock: one job on the device at a time. Held by a card job
// (cardjobs/CardJobServiceUnit.h) for its device call and, for a card issue,
// its start-time choice and record-store calls, and by the test window around
// each port operation. A front end may bound its wait for a busy encoder.
// Lock order: this lock, then the device lock or the record store's lock, then
// the settings-file and log locks.
TTimedMutex& DoorlockJobLock();
