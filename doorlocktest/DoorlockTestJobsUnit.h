#pragma once

#include <cstdint>
#include <string>

class TCardJobService;

// What the door-lock test window does, without the window. The card read,
// erase and write are the card jobs of TCardJobService, with the window's own
// terms: the typed times used as typed (no margins), RegisterId empty,
// GuestName "Test", card number 0 unless written, and no outcome lines (the
// device's and the store's lines tell). The port operations and Beep run under
// DoorlockJobLock as well, so a hand job and a PMS job never overlap on the
// encoder or interleave their store steps.
//
// Uses the process-wide Doorlock, DoorlockRecordManager, LogFile and
// SystemOptions as they are at each operation (the options are read at the
// moment of each write). UI thread; waits for a PMS job under way. Errors from
// the device or the options (an options save that fails inside the driver) are
// thrown to the caller with the job lock already released.
class TDoorlockTestJobs {
 public:
  bool OpenPort();
  bool ClosePort();
  void Beep();
  bool EraseCard();
  // The number of the card on the encoder, 0 when none was read.
  int64_t ReadCard();

  struct TWrite {
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string CheckInText;   // "yyyy-mm-dd hh:nn:ss" as typed
    std::string CheckOutText;  // idem
    bool IsCopy = false;
  };
  // Reads the two times (check-in first; a text that is not a date-time throws
  // TVeskError "'<text>' is not a valid date and time" before any device or
  // store call), then issues the card. Returns the card number, 0 unless the
  // write succeeded. A copy card whose start time the store could not look up
  // is not written (no device call, nothing stored): 0.
  int64_t WriteCard(const TWrite& input);

 private:
  // The card jobs on the process-wide objects as they are now.
  static TCardJobService Jobs();
};
