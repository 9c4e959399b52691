/*
 * Parses dotted quads and comma-separated address ranges, and tests addresses against the result.
 * Each list entry is trimmed, split at its first slash, and turned into a network and a mask by
 * the same strict address parser that serves single addresses. Ranges are gathered in a local
 * vector and handed over only when the whole text has parsed, so a failure leaves the caller's
 * list as it was.
 */
#include "access/PeerAddressListUnit.h"

#include <cerrno>

#include "common/DigitsUnit.h"

namespace {

constexpr std::string_view kBlanks = " \t";

// Why an entry of the list does not read (after the quoted entry, where one is named).
constexpr std::string_view kEmptyEntry = "逗号之间缺少地址";
constexpr std::string_view kNotAnAddress = "不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16";
constexpr std::string_view kHostBitsSet = "的主机位不为 0，网段应写作 ";

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A decimal number of 1 to 3 digits with no leading zero (a lone "0" is
// fine), at most `max`.
bool TryParseSmallDecimal(std::string_view text, uint32_t max, uint32_t* value) {
  const std::optional<uint64_t> v =
      ParseDigits(text, {.MaxDigits = 3, .MaxValue = max, .LeadingZero = false});
  if (!v) return false;
  *value = static_cast<uint32_t>(*v);
  return true;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. A prefix of
// 16 shifts by 16 and gives 0xFFFF0000.
uint32_t PrefixMask(uint32_t prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

bool TryParseIPv4Address(std::string_view text, uint32_t* address) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const bool last = part == 3;
    // Three dots exactly: the last part has none after it, the others end at one.
    if (last != (dot == std::string_view::npos)) return false;
    uint32_t octet = 0;
    if (!TryParseSmallDecimal(text.substr(0, dot), 255, &octet)) return false;
    value = value << 8 | octet;
    if (!last) text.remove_prefix(dot + 1);
  }
  *address = value;
  return true;
}

std::string IPv4AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

TStatus TPeerAddressList::Parse(std::string_view text, TPeerAddressList* list) {
  std::vector<TRange> ranges;
  if (!Trimmed(text).empty()) {
    for (;;) {
      const size_t comma = text.find(',');
      // With no comma left, the count is npos and the entry is the rest of the text.
      const std::string_view entry = Trimmed(text.substr(0, comma));
      if (entry.empty()) return TStatus::Error(EINVAL, std::string(kEmptyEntry));
      const std::string quoted = "“" + std::string(entry) + "”";
      const size_t slash = entry.find('/');
      TRange range;
      // An entry without a slash keeps 32 and so covers a single address.
      uint32_t prefix = 32;
      if (!TryParseIPv4Address(entry.substr(0, slash), &range.Network) ||
          (slash != std::string_view::npos &&
           !TryParseSmallDecimal(entry.substr(slash + 1), 32, &prefix))) {
        return TStatus::Error(EINVAL, quoted + std::string(kNotAnAddress));
      }
      range.Mask = PrefixMask(prefix);
      if ((range.Network & ~range.Mask) != 0) {
        return TStatus::Error(EINVAL, quoted + std::string(kHostBitsSet) +
                                          IPv4AddressText(range.Network & range.Mask) + "/" +
                                          std::to_string(prefix));
      }
      ranges.push_back(range);
      if (comma == std::string_view::npos) break;
      // After a trailing comma the text is empty, and the next pass refuses it as an empty entry.
      text.remove_prefix(comma + 1);
    }
  }
  list->ranges_ = std::move(ranges);
  return TStatus::Ok();
}

bool TPeerAddressList::Allows(uint32_t address) const {
  if (ranges_.empty()) return true;
  for (const TRange& r : ranges_) {
    // Masking only the address is enough because Parse admits no network with bits outside its
    // mask. For /0 both sides are 0, so any address matches.
    if ((address & r.Mask) == r.Network) return true;
  }
  return false;
}
