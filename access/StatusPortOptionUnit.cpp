/*
 * Reads three settings into a TStatusPortOption and checks them in a fixed order: port, address,
 * peers. Read sets the defaults first, overwrites a field only when its key is given, and returns
 * at the first value that fails.
 */
#include "access/StatusPortOptionUnit.h"

#include <optional>
#include <string>

#include "access/AccessOptionUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

constexpr std::string_view kNotAPort = "应为 1 到 65535 的端口号，0 或空表示不开状态端口";
constexpr std::string_view kSameAsDoorlockPort = "不能与 DoorlockPortNo 相同";
constexpr std::string_view kSameAsFiasPort = "不能与 [FiasLink] Port 相同";
constexpr std::string_view kNotAnAddress = "应为本机的一个 IPv4 地址，如 127.0.0.1";

}  // namespace

TStatus TStatusPortOption::Read(const TProfileData& ini, int32_t doorlockPortNo,
                                uint16_t fiasListenPort) {
  Port = 0;
  Address = kDefaultAddress;
  Peers = TPeerAddressList();

  // The profile reader hands values over without surrounding blanks.
  const std::optional<std::string> port = ini.Find(kSysOptionSection, kStatusPortKey);
  if (port && !port->empty()) {
    int32_t value = 0;
    // The range is checked before the cast to uint16_t below, which would turn 65536 into 0, that
    // is, no status port.
    if (!TryReadProfileInteger(*port, &value) || value < 0 || value > 65535) {
      return BadSysOptionValue(kStatusPortKey, *port, kNotAPort);
    }
    if (value != 0 && value == doorlockPortNo) {
      return BadSysOptionValue(kStatusPortKey, *port, kSameAsDoorlockPort);
    }
    // fiasListenPort is 0 when there is no such listener, so without the test for 0 a StatusPort=0
    // would count as a clash.
    if (value != 0 && value == fiasListenPort) {
      return BadSysOptionValue(kStatusPortKey, *port, kSameAsFiasPort);
    }
    Port = static_cast<uint16_t>(value);
  }
  const std::optional<std::string> address = ini.Find(kSysOptionSection, kStatusAddressKey);
  if (address && !address->empty() && !TryParseIPv4Address(*address, &Address)) {
    return BadSysOptionValue(kStatusAddressKey, *address, kNotAnAddress);
  }
  const std::optional<std::string> peers = ini.Find(kSysOptionSection, kStatusPeersKey);
  // Unlike the other two keys, an empty value goes to the parser as well.
  if (peers) {
    const TStatus parsed = TPeerAddressList::Parse(*peers, &Peers);
    if (!parsed.IsOk()) return BadSysOptionValue(kStatusPeersKey, *peers, parsed.Message());
  }
  return TStatus::Ok();
}
