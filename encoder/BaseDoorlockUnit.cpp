#include "encoder/BaseDoorlockUnit.h"

TBaseDoorlock* Doorlock = nullptr;

void TBaseDoorlock::ShowOption() {}
bool TBaseDoorlock::OpenPort() { return false; }
void TBaseDoorlock::Beep() {}
bool TBaseDoorlock::ClosePort() { return false; }
bool TBaseDoorlock::WriteCard(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, TDateTime, TDateTime,
                              TDateTime, TDateTime, bool, int64_t&) {
  return false;
}
bool TBaseDoorlock::ReadCard(int64_t&) { return false; }
bool TBaseDoorlock::EraseCard() { return false; }
bool TBaseDoorlock::ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& /*LockNo*/) {
  return ReadCard(CardNo);
}
bool TBaseDoorlock::IsPortOpen() { return false; }

TTimedMutex& DoorlockJobLock() {
  static TTimedMutex mu;
  return mu;
}
