#include "settings/SysOptionUnit.h"

#include <vector>

#include "common/VeskErrorUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/ProfileFileUnit.h"

TSysOption* SystemOptions = nullptr;

namespace {

constexpr std::string_view kWriteFailed = "Unable to write to ";
constexpr std::string_view kDefaultPmsServer = "127.0.0.1";

std::string IntText(int32_t v) { return std::to_string(v); }
std::string BoolText(bool v) { return v ? "1" : "0"; }

}  // namespace

TSysOption::TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

void TSysOption::Load() {
  const TProfileData ini = TProfileFile(FileName).Read();
  const std::string_view sys = kSysOptionSection;
  const std::string_view door = kDoorlockOptionSection;
  auto password = ini.Find(sys, kPasswordKey);
  hasPassword_ = password.has_value();
  Password = password.value_or("");
  DoorlockPortNo = ini.ReadInteger(sys, "DoorlockPortNo", 8886);
  HandPortNo = ini.ReadInteger(sys, "HandPortNo", 8886);
  PolicePortNo = ini.ReadInteger(sys, "PolicePortNo", 8885);
  MemberPortNo = ini.ReadInteger(sys, "MemberPortNo", 8883);
  ScanPortNo = ini.ReadInteger(sys, "ScanPortNo", 8881);
  WriteLog = ini.ReadBool(sys, "WriteLog", true);
  DelayMinutes = ini.ReadInteger(door, "DelayMinutes", 0);
  DelayMinutes2 = ini.ReadInteger(door, "DelayMinutes2", 0);
  UseNativeDoorlockDb = ini.ReadBool(door, "UseNativeDoorlockDb", false);
  SaveDoorlockRecord = ini.ReadBool(door, "SaveDoorlockRecord", false);
  AutoReadDoorCard = ini.ReadBool(door, "AutoReadDoorCard", false);
  PmsServer = ini.ReadString(door, "PmsServer", kDefaultPmsServer);
  PmsServerPort = ini.ReadInteger(door, "PmsServerPort", 9873);
}

void TSysOption::Save() {
  const std::string sys(kSysOptionSection);
  const std::string door(kDoorlockOptionSection);
  // Only Password is written over; every other key is added when missing and
  // otherwise left as the file holds it, so an edit made by hand since start-up
  // (a port or delay waiting for the next start) survives a password change.
  auto missing = [](std::string section, std::string key, std::string value) {
    return TProfileWrite{std::move(section), std::move(key), std::move(value), true};
  };
  std::vector<TProfileWrite> keys;
  // With no password in force an empty key would read back as the clear
  // password "", an open door: leave the key absent instead.
  if (hasPassword_) keys.push_back({sys, std::string(kPasswordKey), Password});
  keys.push_back(missing(sys, "DoorlockPortNo", IntText(DoorlockPortNo)));
  keys.push_back(missing(sys, "HandPortNo", IntText(HandPortNo)));
  keys.push_back(missing(sys, "PolicePortNo", IntText(PolicePortNo)));
  keys.push_back(missing(sys, "MemberPortNo", IntText(MemberPortNo)));
  keys.push_back(missing(sys, "ScanPortNo", IntText(ScanPortNo)));
  keys.push_back(missing(sys, "WriteLog", BoolText(WriteLog)));
  keys.push_back(missing(door, "DelayMinutes", IntText(DelayMinutes)));
  keys.push_back(missing(door, "DelayMinutes2", IntText(DelayMinutes2)));
  keys.push_back(missing(door, "UseNativeDoorlockDb", BoolText(UseNativeDoorlockDb)));
  keys.push_back(missing(door, "SaveDoorlockRecord", BoolText(SaveDoorlockRecord)));
  keys.push_back(missing(door, "AutoReadDoorCard", BoolText(AutoReadDoorCard)));
  keys.push_back(missing(door, "PmsServer", PmsServer));
  keys.push_back(missing(door, "PmsServerPort", IntText(PmsServerPort)));
  // One whole-file update: the file holds either all of it or none of it.
  if (!TProfileFile(FileName).Write(keys).IsOk()) {
    throw TVeskError(std::string(kWriteFailed) + FileName);
  }
}

void TSysOption::SetPassword(std::string_view text) {
  Password = HashPassword(text);
  hasPassword_ = true;
}

bool TSysOption::VerifyPassword(std::string_view entered) {
  if (!hasPassword_) PickUpStoredPassword();
  return hasPassword_ && VerifyStoredPassword(Password, entered);
}

void TSysOption::PickUpStoredPassword() {
  auto stored = TProfileFile(FileName).Read().Find(kSysOptionSection, kPasswordKey);
  if (!stored) return;
  Password = std::move(*stored);
  hasPassword_ = true;
}

TStatus StoreAdministratorPassword(const std::string& fileName, std::string_view password) {
  return TProfileFile(fileName).WriteString(kSysOptionSection, kPasswordKey,
                                            HashPassword(password));
}
