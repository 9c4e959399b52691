#pragma once

#include <string>
#include <string_view>
#include <vector>

// One field of a FIAS record: a 2-character ID (letters, digits, and signs
// such as '#' and '$': "RN", "G#", "$2") and its value, UTF-8 text kept
// exactly as received ("0101" is not "101"; an empty value is a value).
struct TFiasField {
  std::string Id;
  std::string Value;

  bool operator==(const TFiasField&) const = default;
};

// True for a record type or field ID: exactly 2 printable ASCII characters
// (0x21-0x7E) other than '|'.
bool IsFiasId(std::string_view id);

// The link control record types: the link's start, its description and its
// record list, the alive record and the link's end.
inline constexpr const char* kFiasLinkStart = "LS";
inline constexpr const char* kFiasLinkDescription = "LD";
inline constexpr const char* kFiasLinkRecord = "LR";
inline constexpr const char* kFiasLinkAlive = "LA";
inline constexpr const char* kFiasLinkEnd = "LE";

// True for the types of the key records, which a PMS waits to have answered:
// KR, KD, KZ and KM.
bool IsFiasKeyRecordType(std::string_view type);

// True for a text a KC (key coder) field can carry: 1 to 8 printable ASCII
// characters (0x20-0x7E) other than '|', which would end the field.
bool IsFiasKeyCoder(std::string_view text);

// A FIAS record: its 2-character type ("KR", "LS") and its fields in the order
// they were received or added. Fields a reader does not know are kept, so a
// record can be logged or passed on whole. Plain value; not synchronised.
class TFiasRecord {
 public:
  // REQUIRES: IsFiasId(type); otherwise throws std::invalid_argument (a type
  // is always a literal of the program or one the parser has checked).
  explicit TFiasRecord(std::string type);

  const std::string& Type() const { return type_; }
  const std::vector<TFiasField>& Fields() const { return fields_; }

  // The value of the first field with this ID, or nullptr when there is none.
  // The pointer is valid until the record is changed.
  const std::string* Find(std::string_view id) const;

  // The value of the first field with this ID; empty when there is none (use
  // Find to tell an absent field from an empty one).
  std::string_view Value(std::string_view id) const;

  // Adds a field after the others (a second field with the same ID is kept,
  // and Find still sees the first). The value is UTF-8 text; the writer makes
  // any character that would break a record safe. REQUIRES: IsFiasId(id);
  // otherwise throws std::invalid_argument.
  TFiasRecord& Add(std::string id, std::string value);

  bool operator==(const TFiasRecord&) const = default;

 private:
  std::string type_;
  std::vector<TFiasField> fields_;
};
