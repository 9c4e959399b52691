#include "fias/FiasCodecUnit.h"

#include <cstddef>
#include <utility>

#include "common/TextCodecUnit.h"
#include "fias/FiasFramerUnit.h"

namespace {

constexpr std::string_view kUtf8Name = "UTF-8";
constexpr std::string_view kGbkName = "GBK";
constexpr std::string_view kCp1252Name = "CP1252";

constexpr char kSeparator = '|';

// Reasons a record cannot be read, for the log.
constexpr std::string_view kTooShort = "记录不足 2 个字符";
constexpr std::string_view kBadType = "记录类型不是 2 个可见 ASCII 字符";
constexpr std::string_view kNoSeparatorAfterType = "记录类型后没有 |";
constexpr std::string_view kFieldPrefix = "第 ";                                // + field number
constexpr std::string_view kFieldTooShort = " 个字段不足 2 个字符";             // after the number
constexpr std::string_view kBadFieldId = " 个字段的字段名不是可见 ASCII 字符";  // after the number

bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool IsGbkLeadByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x81 && b <= 0xFE;
}

TStatus FieldError(size_t number, std::string_view reason) {
  std::string message(kFieldPrefix);
  message += std::to_string(number);
  message += reason;
  return TStatus::Error(1, std::move(message));
}

// `encoded` (a value in the link's encoding) with every unit that would break
// a record replaced by one blank. In GBK a byte from 0x81 on leads a 2-byte
// character, whose second byte may be '|' (never a control byte).
std::string SafeForRecord(std::string encoded, TFiasEncoding encoding) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (encoding == TFiasEncoding::Gbk && IsGbkLeadByte(c) && i + 1 < encoded.size()) {
      const char trail = encoded[i + 1];
      if (trail == kSeparator || IsControl(trail)) {
        out += ' ';
      } else {
        out += c;
        out += trail;
      }
      ++i;
      continue;
    }
    out += (c == kSeparator || IsControl(c)) ? ' ' : c;
  }
  return out;
}

}  // namespace

bool TryParseFiasEncoding(std::string_view name, TFiasEncoding* out) {
  if (EqualsIgnoringAsciiCase(name, kUtf8Name)) {
    *out = TFiasEncoding::Utf8;
  } else if (EqualsIgnoringAsciiCase(name, kGbkName)) {
    *out = TFiasEncoding::Gbk;
  } else if (EqualsIgnoringAsciiCase(name, kCp1252Name)) {
    *out = TFiasEncoding::Cp1252;
  } else {
    return false;
  }
  return true;
}

std::string_view FiasEncodingName(TFiasEncoding encoding) {
  switch (encoding) {
    case TFiasEncoding::Gbk:
      return kGbkName;
    case TFiasEncoding::Cp1252:
      return kCp1252Name;
    case TFiasEncoding::Utf8:
      break;
  }
  return kUtf8Name;
}

std::string DecodeFiasText(std::string_view bytes, TFiasEncoding encoding) {
  switch (encoding) {
    case TFiasEncoding::Gbk:
      return GbkToUtf8(bytes);
    case TFiasEncoding::Cp1252:
      return Cp1252ToUtf8(bytes);
    case TFiasEncoding::Utf8:
      break;
  }
  return RepairedUtf8(bytes);
}

std::string EncodeFiasText(std::string_view utf8, TFiasEncoding encoding) {
  switch (encoding) {
    case TFiasEncoding::Gbk:
      return Utf8ToGbk(utf8);
    case TFiasEncoding::Cp1252:
      return Utf8ToCp1252(utf8);
    case TFiasEncoding::Utf8:
      break;
  }
  return RepairedUtf8(utf8);
}

TStatus ParseFiasRecord(std::string_view data, TFiasEncoding encoding, TFiasRecord* out) {
  if (data.size() < 2) return TStatus::Error(1, std::string(kTooShort));
  const std::string_view type = data.substr(0, 2);
  if (!IsFiasId(type)) return TStatus::Error(1, std::string(kBadType));
  if (data.size() < 3 || data[2] != kSeparator) {
    return TStatus::Error(1, std::string(kNoSeparatorAfterType));
  }

  TFiasRecord record{std::string(type)};
  std::string_view rest = data.substr(3);
  for (size_t number = 1; !rest.empty(); ++number) {
    const size_t bar = rest.find(kSeparator);
    const std::string_view piece = rest.substr(0, bar);
    if (piece.size() < 2) return FieldError(number, kFieldTooShort);
    const std::string_view id = piece.substr(0, 2);
    if (!IsFiasId(id)) return FieldError(number, kBadFieldId);
    std::string valueBytes(piece.substr(2));
    for (char& c : valueBytes) {
      if (IsControl(c)) c = ' ';
    }
    record.Add(std::string(id), DecodeFiasText(valueBytes, encoding));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  *out = std::move(record);
  return TStatus::Ok();
}

std::string WriteFiasRecord(const TFiasRecord& record, TFiasEncoding encoding) {
  std::string out;
  out += TFiasFramer::kStx;
  out += record.Type();
  out += kSeparator;
  for (const TFiasField& field : record.Fields()) {
    out += field.Id;
    out += SafeForRecord(EncodeFiasText(field.Value, encoding), encoding);
    out += kSeparator;
  }
  out += TFiasFramer::kEtx;
  return out;
}
