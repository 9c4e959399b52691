#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "access/PeerAddressListUnit.h"
#include "common/StatusUnit.h"

class TProfileData;

// Who may reach the listeners: the keys ListenAddress, AllowedPeers and
// MaxConnectionsPerPeer of section "SysOption" in Option.ini, read once at
// start-up. Each key that is absent, or present with an empty value, keeps the
// behaviour of an installation without it. ListenAddress reads as
// TryParseIPv4Address, AllowedPeers as TPeerAddressList::Parse. The program
// never writes them. Rules: docs/operating.md, "Who may connect".
//
// Plain value; thread-compatible. Failures come back from Load as a status.
class TAccessOption {
 public:
  uint32_t ListenAddress = 0;         // host byte order; 0: every local address
  TPeerAddressList AllowedPeers;      // empty: anyone
  int32_t MaxConnectionsPerPeer = 0;  // 0: no cap

  // Reads the three keys from `ini`. A value that does not read (an address
  // out of range or of the wrong shape, a prefix over 32, a host name, a
  // negative cap or one that is not a number) fails with the one log line that
  // names the key, its value and what is wrong, ending in "本次启动已取消";
  // the first key in the order above that does not read is the one named. On
  // failure the fields are unspecified.
  [[nodiscard]] TStatus Read(const TProfileData& ini);
  // Read on the file as it is now (a missing file gives the defaults).
  [[nodiscard]] TStatus Load(const std::string& fileName);
};

// The refusal of a [SysOption] value that does not read, as one log line:
// "Option.ini 设置无法识别，本次启动已取消：[SysOption] <key>=<value>（<why>）".
[[nodiscard]] TStatus BadSysOptionValue(std::string_view key, std::string_view value,
                                        std::string_view why);

// Names of the keys (section SysOption).
inline constexpr std::string_view kListenAddressKey = "ListenAddress";
inline constexpr std::string_view kAllowedPeersKey = "AllowedPeers";
inline constexpr std::string_view kMaxConnectionsPerPeerKey = "MaxConnectionsPerPeer";
