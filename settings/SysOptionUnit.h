#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/StatusUnit.h"

// The interface's system settings, kept in Option.ini beside the executable
// (sections "SysOption" and "DoorlockOption"). One instance, SystemOptions, is
// loaded at start-up.
//
// Threads: Load, Save, SetPassword and VerifyPassword run on the UI thread.
// After Load only Password changes (on the UI thread), so connection threads may
// read the other fields without a lock.
// Failures: Load never fails (missing file, section or key, or a text that is
// not a number, give the defaults). Save throws TVeskError("Unable to write to
// <FileName>") when the file cannot be written, and the file stays as it was.
class TSysOption {
 public:
  explicit TSysOption(std::string fileName);

  int32_t DoorlockPortNo = 0;
  int32_t HandPortNo = 0;
  bool UseNativeDoorlockDb = false;
  bool SaveDoorlockRecord = false;
  int32_t PolicePortNo = 0;
  int32_t MemberPortNo = 0;
  int32_t ScanPortNo = 0;
  std::string FileName;  // full path of Option.ini
  std::string Password;  // the stored form: hashed, or a clear value from an earlier version
  int32_t DelayMinutes = 0;
  int32_t DelayMinutes2 = 0;
  bool WriteLog = false;
  bool AutoReadDoorCard = false;
  std::string PmsServer;
  int32_t PmsServerPort = 0;

  // Reads the fourteen keys; never creates or changes the file.
  void Load();
  // Writes Password (only when one is in force) over its line, and adds each
  // of the other thirteen keys that the file lacks, with the value in memory;
  // every other line of the file, the existing lines of those keys included,
  // keeps its bytes, so hand edits made since Load survive. One whole-file
  // update, made from the file as it is on disk at that moment.
  void Save();
  // Puts the hashed form of `text` into Password (memory only; Save writes it).
  void SetPassword(std::string_view text);
  // True when `entered` is the administrator password in force. While none is
  // in force, first reads the Password key afresh from the file, so a password
  // stored by vesk-set-password while the program runs counts from the next
  // check on; once one is in force the file is not read again. Always false
  // while the file holds no Password key and SetPassword has not run.
  bool VerifyPassword(std::string_view entered);
  // False while no password is in force: Option.ini held no Password key at
  // Load or at any VerifyPassword since, and SetPassword has not run.
  bool HasPassword() const { return hasPassword_; }

 private:
  // Takes the file's Password key, when it has one, as the password in force.
  // REQUIRES: no password in force.
  void PickUpStoredPassword();

  bool hasPassword_ = false;
};

// The process-wide system options; set at start-up, never freed while the
// process runs.
extern TSysOption* SystemOptions;

// Stores the hashed form of `password` in the Password key of section
// SysOption of the Option.ini at `fileName`, as one whole-file update; every
// other line stays as it is. How vesk-set-password sets the password. Throws
// TVeskError when the password cannot be hashed (out of memory); a file that
// cannot be written comes back as the status.
[[nodiscard]] TStatus StoreAdministratorPassword(const std::string& fileName,
                                                 std::string_view password);

// Names of the settings file, its sections and the password key, shared by the
// programs and tools that write it.
inline constexpr std::string_view kOptionFileName = "Option.ini";
inline constexpr std::string_view kSysOptionSection = "SysOption";
inline constexpr std::string_view kDoorlockOptionSection = "DoorlockOption";
inline constexpr std::string_view kPasswordKey = "Password";
