#include "fias/FiasCodecUnit.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/TextCodecUnit.h"
#include "fias/FiasFramerUnit.h"

namespace {

constexpr std::string_view kUtf8Name = "UTF-8";
constexpr std::string_view kGbkName = "GBK";
constexpr std::string_view kCp1252Name = "CP1252";
constexpr std::string_view kGb18030Name = "GB18030";
constexpr std::string_view kBig5Name = "BIG5";
constexpr std::string_view kCp1250Name = "CP1250";
constexpr std::string_view kCp1251Name = "CP1251";

// Each encoding with its name, in the order of TFiasEncoding.
constexpr std::pair<TFiasEncoding, std::string_view> kEncodingNames[] = {
    {TFiasEncoding::kUtf8, kUtf8Name},     {TFiasEncoding::kGbk, kGbkName},
    {TFiasEncoding::kCp1252, kCp1252Name}, {TFiasEncoding::kGb18030, kGb18030Name},
    {TFiasEncoding::kBig5, kBig5Name},     {TFiasEncoding::kCp1250, kCp1250Name},
    {TFiasEncoding::kCp1251, kCp1251Name},
};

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

bool InRange(char c, unsigned char low, unsigned char high) {
  const auto b = static_cast<unsigned char>(c);
  return b >= low && b <= high;
}

// The length in bytes of the character at the start of `rest` (not empty) in
// `encoding`. In GBK, GB18030 and Big5 a byte from 0x81 on leads a character
// of 2 bytes (of 4 in GB18030 when a digit follows it), whose second byte may
// be '|' (0x7C), but is never a control byte; a lead byte without the bytes
// its character needs stands alone. UTF-8 and the one-byte code pages are
// taken a byte at a time: no byte of a UTF-8 sequence is below 0x80.
size_t CharLength(std::string_view rest, TFiasEncoding encoding) {
  const bool multiByte = encoding == TFiasEncoding::kGbk || encoding == TFiasEncoding::kGb18030 ||
                         encoding == TFiasEncoding::kBig5;
  if (!multiByte || rest.size() < 2 || !InRange(rest[0], 0x81, 0xFE)) return 1;
  const char second = rest[1];
  if (encoding == TFiasEncoding::kGb18030 && InRange(second, 0x30, 0x39)) {
    const bool fourBytes =
        rest.size() >= 4 && InRange(rest[2], 0x81, 0xFE) && InRange(rest[3], 0x30, 0x39);
    return fourBytes ? 4 : 1;
  }
  const bool trail = encoding == TFiasEncoding::kBig5
                         ? InRange(second, 0x40, 0x7E) || InRange(second, 0xA1, 0xFE)
                         : InRange(second, 0x40, 0x7E) || InRange(second, 0x80, 0xFE);
  return trail ? 2 : 1;
}

// The position of the first '|' in `rest` that is a character of its own in
// `encoding`, or npos.
size_t FindSeparator(std::string_view rest, TFiasEncoding encoding) {
  for (size_t i = 0; i < rest.size(); i += CharLength(rest.substr(i), encoding)) {
    if (rest[i] == kSeparator) return i;
  }
  return std::string_view::npos;
}

TStatus FieldError(size_t number, std::string_view reason) {
  std::string message(kFieldPrefix);
  message += std::to_string(number);
  message += reason;
  return TStatus::Error(1, std::move(message));
}

// `encoded` (a value in the link's encoding) with every '|' and control byte
// that is a character of its own replaced by one blank. A character of several
// bytes is kept whole, also one whose second byte is '|': the reader splits
// only at a '|' that is a character, and STX and ETX are never part of one, so
// it cannot break the record.
std::string SafeForRecord(std::string_view encoded, TFiasEncoding encoding) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size();) {
    const size_t length = CharLength(encoded.substr(i), encoding);
    const char c = encoded[i];
    if (length == 1 && (c == kSeparator || IsControl(c))) {
      out += ' ';
    } else {
      out.append(encoded.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

bool TryParseFiasEncoding(std::string_view name, TFiasEncoding* out) {
  for (const auto& [encoding, encodingName] : kEncodingNames) {
    if (EqualsIgnoringAsciiCase(name, encodingName)) {
      *out = encoding;
      return true;
    }
  }
  return false;
}

std::string_view FiasEncodingName(TFiasEncoding encoding) {
  for (const auto& [each, name] : kEncodingNames) {
    if (each == encoding) return name;
  }
  return kUtf8Name;
}

std::string DecodeFiasText(std::string_view bytes, TFiasEncoding encoding) {
  switch (encoding) {
    case TFiasEncoding::kGbk:
      return GbkToUtf8(bytes);
    case TFiasEncoding::kCp1252:
      return Cp1252ToUtf8(bytes);
    case TFiasEncoding::kGb18030:
      return CodePageToUtf8(bytes, TCodePage::kGb18030);
    case TFiasEncoding::kBig5:
      return CodePageToUtf8(bytes, TCodePage::kBig5);
    case TFiasEncoding::kCp1250:
      return CodePageToUtf8(bytes, TCodePage::kCp1250);
    case TFiasEncoding::kCp1251:
      return CodePageToUtf8(bytes, TCodePage::kCp1251);
    case TFiasEncoding::kUtf8:
      break;
  }
  return RepairedUtf8(bytes);
}

std::string EncodeFiasText(std::string_view utf8, TFiasEncoding encoding) {
  switch (encoding) {
    case TFiasEncoding::kGbk:
      return Utf8ToGbk(utf8);
    case TFiasEncoding::kCp1252:
      return Utf8ToCp1252(utf8);
    case TFiasEncoding::kGb18030:
      return Utf8ToCodePage(utf8, TCodePage::kGb18030);
    case TFiasEncoding::kBig5:
      return Utf8ToCodePage(utf8, TCodePage::kBig5);
    case TFiasEncoding::kCp1250:
      return Utf8ToCodePage(utf8, TCodePage::kCp1250);
    case TFiasEncoding::kCp1251:
      return Utf8ToCodePage(utf8, TCodePage::kCp1251);
    case TFiasEncoding::kUtf8:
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
    const size_t bar = FindSeparator(rest, encoding);
    const std::string_view piece = rest.substr(0, bar);
    if (piece.size() < 2) return FieldError(number, kFieldTooShort);
    const std::string_view id = piece.substr(0, 2);
    if (!IsFiasId(id)) return FieldError(number, kBadFieldId);
    std::string valueBytes(piece.substr(2));
    for (char& c : valueBytes) {
      if (IsControl(c)) c = ' ';
    }
    std::string value = DecodeFiasText(valueBytes, encoding);
    // A '|' can only come out of a lead byte and a '|' that its code page
    // leaves undefined: it is part of what could not be decoded.
    std::replace(value.begin(), value.end(), kSeparator, '?');
    record.Add(std::string(id), std::move(value));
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
