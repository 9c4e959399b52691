#pragma once

#include <cstdint>
#include <string>

// The encoder options kept in Option.ini beside the executable: the serial
// port of the encoder and the issue counter that numbers cards within an hour.
// One instance, Option, is created and loaded at start-up.
//
// Threads: the object does no locking of its own. Every read or change of its
// fields and every Save runs under DeviceLock() (encoder/VeskDoorLockUnit.h);
// Save itself takes the settings-file lock inside, after DeviceLock.
// Failures: Load never fails (missing file, section or key, a text that is
// not a number, or a CurrentXH below 0, give the defaults). Save throws TVeskError("Unable to write
// to <FileName>") and leaves the file as it was.
class TOption {
 public:
  // Stores the path; reads nothing. The fields hold the defaults until Load.
  explicit TOption(std::string fileName);

  std::string FileName;     // full path of Option.ini
  std::string PortName;     // "COM1" to "COM12" name the encoder's port
  int32_t CurrentXH = 1;    // the last issue number given out; never below 0
  std::string CurrentHour;  // two-digit hour of the card that got CurrentXH

  // Reads PortName ("DoorlockOption"), CurrentXH and Currenthour ("DoorLockOption").
  void Load();
  // Writes PortName, CurrentXH and Currenthour, in this order, as one
  // whole-file update (the same bytes as three single-key updates, made with
  // one crash-safe replacement). Every other line of the file is kept.
  void Save();
  // 0 for "COM1" up to 11 for "COM12" (exact, case-sensitive); -1 for any other name.
  int GetPortIndex() const;
};

// The process-wide encoder options; set at start-up, never freed while the
// process runs.
extern TOption* Option;
