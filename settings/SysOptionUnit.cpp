#include "settings/SysOptionUnit.h"

#include <functional>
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
  const std::vector<TProfileWrite> keys = {
      {sys, std::string(kPasswordKey), Password},
      {sys, "DoorlockPortNo", IntText(DoorlockPortNo)},
      {sys, "HandPortNo", IntText(HandPortNo)},
      {sys, "PolicePortNo", IntText(PolicePortNo)},
      {sys, "MemberPortNo", IntText(MemberPortNo)},
      {sys, "ScanPortNo", IntText(ScanPortNo)},
      {sys, "WriteLog", BoolText(WriteLog)},
      {door, "DelayMinutes", IntText(DelayMinutes)},
      {door, "DelayMinutes2", IntText(DelayMinutes2)},
      {door, "UseNativeDoorlockDb", BoolText(UseNativeDoorlockDb)},
      {door, "SaveDoorlockRecord", BoolText(SaveDoorlockRecord)},
      {door, "AutoReadDoorCard", BoolText(AutoReadDoorCard)},
      {door, "PmsServer", PmsServer},
      {door, "PmsServerPort", IntText(PmsServerPort)},
  };
  const TProfileFile file(FileName);
  for (const TProfileWrite& key : keys) {
    // With no password in force an empty key would read back as the clear
    // password "", an open door: leave the key absent instead.
    if (key.Key == kPasswordKey && !hasPassword_) continue;
    if (!file.Write({key}).IsOk()) throw TVeskError(std::string(kWriteFailed) + FileName);
  }
}

void TSysOption::SetPassword(std::string_view text) {
  Password = HashPassword(text);
  hasPassword_ = true;
}

bool TSysOption::VerifyPassword(std::string_view entered) const {
  return hasPassword_ && VerifyStoredPassword(Password, entered);
}
