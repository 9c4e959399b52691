#include "encoder/OptionUnit.h"

#include <array>
#include <string_view>
#include <vector>

#include "common/VeskErrorUnit.h"
#include "settings/ProfileFileUnit.h"

TOption* Option = nullptr;

namespace {

// Both spellings name one section (sections match without regard to case);
// the spelling counts only when a write creates the section, and Save writes
// PortName first, so a new section is named "DoorlockOption".
constexpr std::string_view kPortSection = "DoorlockOption";
constexpr std::string_view kCounterSection = "DoorLockOption";
constexpr std::string_view kPortNameKey = "PortName";
constexpr std::string_view kCurrentXHKey = "CurrentXH";
constexpr std::string_view kCurrentHourKey = "Currenthour";
constexpr std::string_view kDefaultPortName = "COM1";
constexpr int32_t kDefaultCurrentXH = 1;
constexpr std::string_view kDefaultCurrentHour = "01";
constexpr std::string_view kWriteFailed = "Unable to write to ";

constexpr std::array<std::string_view, 12> kPortNames = {"COM1", "COM2",  "COM3",  "COM4",
                                                         "COM5", "COM6",  "COM7",  "COM8",
                                                         "COM9", "COM10", "COM11", "COM12"};

}  // namespace

TOption::TOption(std::string fileName)
    : FileName(std::move(fileName)),
      PortName(kDefaultPortName),
      CurrentXH(kDefaultCurrentXH),
      CurrentHour(kDefaultCurrentHour) {}

void TOption::Load() {
  const TProfileData ini = TProfileFile(FileName).Read();
  PortName = ini.ReadString(kPortSection, kPortNameKey, kDefaultPortName);
  CurrentXH = ini.ReadInteger(kCounterSection, kCurrentXHKey, kDefaultCurrentXH);
  // A counter below 0 (edited by hand) counts as unreadable: the truncating
  // remainder of the next number would hand a negative issue number to the
  // encoder library, which takes 0 to 63.
  if (CurrentXH < 0) CurrentXH = kDefaultCurrentXH;
  CurrentHour = ini.ReadString(kCounterSection, kCurrentHourKey, kDefaultCurrentHour);
}

void TOption::Save() {
  const std::vector<TProfileWrite> keys = {
      {std::string(kPortSection), std::string(kPortNameKey), PortName},
      {std::string(kCounterSection), std::string(kCurrentXHKey), std::to_string(CurrentXH)},
      {std::string(kCounterSection), std::string(kCurrentHourKey), CurrentHour},
  };
  if (!TProfileFile(FileName).Write(keys).IsOk()) {
    throw TVeskError(std::string(kWriteFailed) + FileName);
  }
}

int TOption::GetPortIndex() const {
  for (size_t i = 0; i < kPortNames.size(); ++i) {
    if (PortName == kPortNames[i]) return static_cast<int>(i);
  }
  return -1;
}
