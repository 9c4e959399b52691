#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/DateTimeUnit.h"
#include "encoder/BaseDoorlockUnit.h"

class TLogFile;
class TOption;

// The device lock: one encoder operation at a time in the whole process. It
// guards the encoder (the library and its read buffers) and every field of the
// encoder options (TOption) and their Save. Held by TVeskDoorLock for the whole
// of each encoder operation and by the options window around its change of the
// port name. Lock order: DoorlockJobLock(), then this lock, then the
// settings-file lock and the log lock (leaves). Never held while a window or a
// message box is shown.
std::mutex& DeviceLock();

// The door-lock device over the encoder library (veskcom32/Veskcom32.h): writes
// guest cards (lock number, start hour, issue number within the hour, validity
// in days, loss-report flag), reads them back into card numbers, cancels them
// by overwriting with a fixed dead card, and numbers cards with the per-hour
// issue counter kept in the encoder options.
//
// Threads: every operation but ShowOption and Beep holds DeviceLock() from its
// first step to its return, so calls from the connection threads and the UI
// thread never overlap inside the library. ShowOption runs on the UI thread
// only and does not hold it.
// Failures: a refusal by the encoder, an unreadable read-back and an unusable
// argument are logged as one line each and reported as false; CardNo is then
// left as it was. WriteCard lets a TVeskError from saving the options pass to
// its caller (the lock is released on the way); nothing else throws.
class TVeskDoorLock : public TBaseDoorlock {
 public:
  // `option` and `log` must outlive the device. No other set-up: the port is
  // opened by OpenPort.
  TVeskDoorLock(TOption& option, const TLogFile& log);

  // Shows the encoder options window modally (UI thread only).
  void ShowOption() override;
  // Opens the port named by the options at 9600 baud. A name outside "COM1" to
  // "COM12" is refused without calling the library. A port that does not open
  // leaves IsPortOpen false, also when another one was open before.
  bool OpenPort() override;
  // The encoder has no sounder of its own: does nothing.
  void Beep() override;
  // Closes the port; the library's result is not examined. Always true, and
  // IsPortOpen is false afterwards.
  bool ClosePort() override;
  // Numbers the card (the counter is saved before the encoder is touched),
  // writes it, reads it back and returns its card number.
  bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                 const std::string& FloorCode, const std::string& RoomNo,
                 const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                 TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override;
  // The same write, also giving the issue number within the start hour that
  // was handed to the library (0-62).
  bool WriteCardWithIssueNumber(const std::string& RegisterId, const std::string& BuildingCode,
                                const std::string& FloorCode, const std::string& RoomNo,
                                const std::string& GuestName, TDateTime StartDate,
                                TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                                bool IsCopy, int64_t& CardNo,
                                std::optional<int32_t>& IssueNumber) override;
  // Reads the card on the encoder and returns its card number.
  bool ReadCard(int64_t& CardNo) override;
  // The same read, also giving the lock number as read: the read-back's text
  // up to its first NUL, at most 8 bytes, GBK made UTF-8.
  bool ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& LockNo) override;
  // Overwrites the card on the encoder with the fixed dead card.
  bool EraseCard() override;
  // True from an OpenPort that succeeded until the next OpenPort or ClosePort.
  // The library cannot be asked, so this is what this device did with the port.
  bool IsPortOpen() override;

 private:
  // The next issue number within `Hour` (two digits), stored in the options
  // and saved once. Throws TVeskError when the save fails.
  int32_t GetNextXHLocked(const std::string& Hour);  // REQUIRES: DeviceLock() held.
  // Calls tem_readmsdata1 into zero-filled buffers and takes its texts (GBK):
  // each up to its first NUL, at most 8 and 41 bytes. Returns the library's code.
  int ReadBackLocked(std::string* lockNoGbk,
                     std::string* cardDataGbk);  // REQUIRES: DeviceLock() held.
  // Reads the card: true with its number and the lock-number text as read
  // (GBK); logs the outcome.
  bool ReadLocked(int64_t* CardNo, std::string* lockNoGbk);  // REQUIRES: DeviceLock() held.
  // The card number the read-back texts give; nothing (and one log line saying
  // what was read) when they do not form a hexadecimal number.
  std::optional<int64_t> CardNoOrLog(const std::string& lockNoGbk,
                                     const std::string& cardDataGbk) const;
  void Log(const std::string& text) const;

  TOption& option_;  // Fields guarded by DeviceLock().
  const TLogFile& log_;
  bool portOpen_ = false;  // Guarded by DeviceLock().
};
