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

void AppendShown(std::string& out, std::string_view name) {
  out += '<';
  out += name;
  out += '>';
}

}  // namespace

std::string FiasLogLine(TFiasDirection direction, std::string_view data, TFiasEncoding encoding) {
  // Control bytes are single bytes in every link encoding and come through the
  // decoding unchanged, so they can be named in the decoded text.
  const std::string text = DecodeFiasText(data, encoding);
  std::string line(direction == TFiasDirection::Received ? kReceivedPrefix : kSentPrefix);
  line.reserve(line.size() + text.size() + 16);
  AppendShown(line, kControlNames[0x02]);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < kControlNames.size()) {
      AppendShown(line, kControlNames[b]);
    } else if (b == 0x7F) {
      AppendShown(line, kDeleteName);
    } else {
      line += c;
    }
  }
  AppendShown(line, kControlNames[0x03]);
  return line;
}
