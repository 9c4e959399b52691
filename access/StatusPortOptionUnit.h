#pragma once

#include <cstdint>
#include <string_view>

#include "access/PeerAddressListUnit.h"
#include "common/StatusUnit.h"

class TProfileData;

// Where the status port serves and whom: the keys StatusPort, StatusAddress
// and StatusPeers of section "SysOption" in Option.ini, read once at start-up.
// StatusPort absent, empty or 0: no status port. StatusAddress absent or
// empty: 127.0.0.1. StatusPeers as AllowedPeers (TPeerAddressList::Parse);
// absent or empty: whoever can reach the address. The program never writes
// them. Rules: docs/monitoring.md.
//
// Plain value; thread-compatible. Failures come back from Read as a status.
class TStatusPortOption {
 public:
  static constexpr uint32_t kDefaultAddress = 0x7F000001;  // 127.0.0.1

  uint16_t Port = 0;                   // 0: no status port
  uint32_t Address = kDefaultAddress;  // host byte order
  TPeerAddressList Peers;              // empty: anyone who reaches Address

  bool Enabled() const { return Port != 0; }

  // Reads the three keys from `ini`. `doorlockPortNo` is the XML listener's
  // port and `fiasListenPort` the FIAS link's listen Port (0: none); the
  // status port may be neither. A value that does not read fails with the one
  // log line of BadSysOptionValue naming the key, its value and what is
  // wrong; the first key in the order above that does not read is named. On
  // failure the fields are unspecified.
  [[nodiscard]] TStatus Read(const TProfileData& ini, int32_t doorlockPortNo,
                             uint16_t fiasListenPort);
};

// Names of the keys (section SysOption).
inline constexpr std::string_view kStatusPortKey = "StatusPort";
inline constexpr std::string_view kStatusAddressKey = "StatusAddress";
inline constexpr std::string_view kStatusPeersKey = "StatusPeers";
