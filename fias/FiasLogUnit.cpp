#include "fias/FiasLogUnit.h"

#include <array>

namespace {

constexpr std::string_view kReceivedPrefix = "FIAS< ";
constexpr std::string_view kSentPrefix = "FIAS> ";

// The ASCII names of the control bytes 0x00-0x1F.
constexpr std::array<std::string_view, 0x20> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
constexpr std::string_view kDeleteName = "DEL";

constexpr std::string_view kDroppedPrefix = "FIAS 丢弃 ";  // + bytes
constexpr std::string_view kDroppedInfix = " 字节：";      // + reason
constexpr std::string_view kShownInfix = "：";             // + the first bytes

// Why the framer dropped bytes.
constexpr std::string_view kDroppedOutsideRecord = "记录之外的字节";
constexpr std::string_view kDroppedCutByStx = "记录未结束即出现新的 STX";
constexpr std::string_view kDroppedTooLong = "记录超过 2000 字节";
constexpr std::string_view kDroppedUnfinished = "连接结束时记录不完整";

void AppendShown(std::string& out, std::string_view name) {
  out += '<';
  out += name;
  out += '>';
}

// Appends `data` decoded from `encoding`, each control byte by its name.
void AppendShownText(std::string& out, std::string_view data, TFiasEncoding encoding) {
  // Control bytes are single bytes in every link encoding and come through the
  // decoding unchanged, so they can be named in the decoded text.
  const std::string text = DecodeFiasText(data, encoding);
  out.reserve(out.size() + text.size() + 16);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < kControlNames.size()) {
      AppendShown(out, kControlNames[b]);
    } else if (b == 0x7F) {
      AppendShown(out, kDeleteName);
    } else {
      out += c;
    }
  }
}

std::string_view DropReasonText(TFiasDropReason reason) {
  switch (reason) {
    case TFiasDropReason::kCutByStx:
      return kDroppedCutByStx;
    case TFiasDropReason::kTooLong:
      return kDroppedTooLong;
    case TFiasDropReason::kUnfinished:
      return kDroppedUnfinished;
    case TFiasDropReason::kOutsideRecord:
      break;
  }
  return kDroppedOutsideRecord;
}

}  // namespace

std::string FiasLogLine(TFiasDirection direction, std::string_view data, TFiasEncoding encoding) {
  std::string line(direction == TFiasDirection::kReceived ? kReceivedPrefix : kSentPrefix);
  AppendShown(line, kControlNames[0x02]);
  AppendShownText(line, data, encoding);
  AppendShown(line, kControlNames[0x03]);
  return line;
}

std::string FiasDropLine(const TFiasFrame& frame, TFiasEncoding encoding) {
  std::string line(kDroppedPrefix);
  line += std::to_string(frame.DroppedBytes);
  line += kDroppedInfix;
  line += DropReasonText(frame.Reason);
  if (frame.Reason == TFiasDropReason::kOutsideRecord && !frame.Head.empty()) {
    line += kShownInfix;
    AppendShownText(line, frame.Head, encoding);
  }
  return line;
}
