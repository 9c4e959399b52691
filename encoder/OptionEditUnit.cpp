/*
 * Spans one options-window session: the constructor copies the port name under the device lock,
 * and StorePortName compares with that copy after saving.
 */
#include "encoder/OptionEditUnit.h"

#include <mutex>

#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"

TOptionEdit::TOptionEdit(TOption& option) : option_(option) {
  std::scoped_lock lock(DeviceLock());
  oldPortName_ = option_.PortName;
}

bool TOptionEdit::StorePortName(const std::string& portName) {
  std::scoped_lock lock(DeviceLock());
  option_.PortName = portName;
  option_.Save();
  return portName != oldPortName_;
}
