/*
 * Holds a FIAS record as an ordered list of fields and tests which texts may stand as a type, a
 * field ID or a key coder. The constructor and Add both ask IsFiasId and throw on a refusal.
 */
#include "fias/FiasRecordUnit.h"

#include <stdexcept>
#include <utility>

bool IsFiasId(std::string_view id) {
  if (id.size() != 2) return false;
  for (const char c : id) {
    // A byte from 0x80 up fails either way: it is negative where char is signed and above 0x7E
    // where it is not.
    if (c < 0x21 || c > 0x7E || c == '|') return false;
  }
  return true;
}

bool IsFiasKeyRecordType(std::string_view type) {
  return type == "KR" || type == "KD" || type == "KZ" || type == "KM";
}

bool IsFiasKeyCoder(std::string_view text) {
  constexpr size_t kMaxKeyCoderCharacters = 8;
  if (text.empty() || text.size() > kMaxKeyCoderCharacters) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '|') return false;
  }
  return true;
}

TFiasRecord::TFiasRecord(std::string type) : type_(std::move(type)) {
  // The message reads type_, because the parameter has already been moved from.
  if (!IsFiasId(type_)) throw std::invalid_argument("not a FIAS record type: " + type_);
}

const std::string* TFiasRecord::Find(std::string_view id) const {
  for (const TFiasField& field : fields_) {
    if (field.Id == id) return &field.Value;
  }
  return nullptr;
}

std::string_view TFiasRecord::Value(std::string_view id) const {
  const std::string* value = Find(id);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

TFiasRecord& TFiasRecord::Add(std::string id, std::string value) {
  if (!IsFiasId(id)) throw std::invalid_argument("not a FIAS field ID: " + id);
  fields_.push_back({std::move(id), std::move(value)});
  return *this;
}
