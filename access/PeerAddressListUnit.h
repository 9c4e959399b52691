#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/StatusUnit.h"

// IPv4 addresses are held as uint32_t in host byte order: 127.0.0.2 is 0x7F000002.

// Reads a dotted quad strictly: exactly four decimal numbers from 0 to 255
// separated by dots, and nothing else (no blanks, no sign, no shortened form
// such as "10.1", no host name). A number written with a leading zero ("01",
// "00") is refused: the C library reads such a part as octal (inet_aton takes
// "010.1.1.1" for 8.1.1.1) while a person reads it as decimal, and an
// allow-list must not mean something other than what its reader sees.
// Returns false, leaving `address` unchanged, for anything else.
[[nodiscard]] bool TryParseIPv4Address(std::string_view text, uint32_t* address);

// The dotted quad of `address` ("127.0.0.2").
std::string IPv4AddressText(uint32_t address);

// The peers a listener serves: IPv4 addresses and CIDR ranges, as written in
// the AllowedPeers setting ("192.168.10.5, 10.1.0.0/16"). An empty list
// allows every address.
//
// Plain value; thread-compatible (const methods may run on many threads).
class TPeerAddressList {
 public:
  struct TRange {
    uint32_t Network = 0;  // the first address of the range; no bits outside Mask
    uint32_t Mask = 0;     // the prefix as a mask: /16 is 0xFFFF0000, /0 is 0
  };

  // Parses a comma-separated list. Blanks (spaces, tabs) around an entry are
  // ignored; a text of blanks only is the empty list. Each entry is an address
  // as TryParseIPv4Address reads it, or an address, "/" and a prefix length
  // from 0 to 32 in decimal without a leading zero. A range must be written as
  // its network: an address with bits set beyond the prefix ("10.1.2.3/16") is
  // refused rather than widened to 10.1.0.0/16, so an allow-list never admits
  // more than its writer may have meant. An empty entry (",," or a trailing
  // comma) is refused too: a list of commas must not read as "anyone".
  // On failure `list` is unchanged and the message says, in Chinese, which
  // entry does not read and why (for the operator's log line).
  [[nodiscard]] static TStatus Parse(std::string_view text, TPeerAddressList* list);

  bool Empty() const { return ranges_.empty(); }
  const std::vector<TRange>& Ranges() const { return ranges_; }

  // True when the list is empty or an entry covers `address`.
  bool Allows(uint32_t address) const;

 private:
  std::vector<TRange> ranges_;
};
