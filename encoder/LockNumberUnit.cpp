/*
 * Measures GBK bytes, where a common Chinese character takes two, not three.
 */
#include "encoder/LockNumberUnit.h"

#include "common/TextCodecUnit.h"

bool LockNoFitsEncoder(std::string_view lockNo) {
  return Utf8ToGbk(lockNo).size() <= kMaxLockNoGbkBytes;
}
