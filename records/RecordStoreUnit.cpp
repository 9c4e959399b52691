#include "records/RecordStoreUnit.h"

std::string RoomPrefixUpperBound(std::string_view prefix) {
  std::string bound(prefix);
  // The last byte that can grow grows by one; the 0xFF bytes after it go.
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (!bound.empty())
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}
