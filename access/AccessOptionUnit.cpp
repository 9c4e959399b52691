/*
 * Turns the access keys of Option.ini into a TAccessOption, or into a status whose message is one
 * log line for the operator. Load reads the file into profile data and hands it to Read, which
 * resets the fields, takes the keys in a fixed order and returns at the first that does not parse.
 * The refusal text is built in one shared function, so each key's failure has the same shape.
 */
#include "access/AccessOptionUnit.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

// "Option.ini 设置无法识别，本次启动已取消：[SysOption] <key>=<value>（<why>）"
constexpr std::string_view kBadValue = "Option.ini 设置无法识别，本次启动已取消：";
constexpr std::string_view kNotAListenAddress = "应为本机的一个 IPv4 地址，如 192.168.10.2";
constexpr std::string_view kNotACap = "应为 0 或正整数，0 表示不限";

TStatus BadValue(std::string_view key, std::string_view value, std::string_view why) {
  return BadSysOptionValue(key, value, why);
}

}  // namespace

TStatus BadSysOptionValue(std::string_view key, std::string_view value, std::string_view why) {
  std::string line(kBadValue);
  line.append("[").append(kSysOptionSection).append("] ").append(key).append("=").append(value);
  return TStatus::Error(EINVAL, line.append("（").append(why).append("）"));
}

TStatus TAccessOption::Read(const TProfileData& ini) {
  // Reset first, because an absent or empty key skips its assignment below and a reused object
  // would otherwise keep its old settings.
  ListenAddress = 0;
  AllowedPeers = TPeerAddressList();
  MaxConnectionsPerPeer = 0;

  // The profile reader hands values over without surrounding blanks.
  const std::optional<std::string> listen = ini.Find(kSysOptionSection, kListenAddressKey);
  if (listen && !listen->empty() && !TryParseIPv4Address(*listen, &ListenAddress)) {
    return BadValue(kListenAddressKey, *listen, kNotAListenAddress);
  }
  const std::optional<std::string> peers = ini.Find(kSysOptionSection, kAllowedPeersKey);
  // An empty value needs no test here, since Parse itself reads blank text as the empty list.
  if (peers) {
    const TStatus parsed = TPeerAddressList::Parse(*peers, &AllowedPeers);
    if (!parsed.IsOk()) return BadValue(kAllowedPeersKey, *peers, parsed.Message());
  }
  const std::optional<std::string> cap = ini.Find(kSysOptionSection, kMaxConnectionsPerPeerKey);
  // The sign test relies on the conversion before it having filled the field; 0 passes and means
  // no cap.
  if (cap && !cap->empty() &&
      (!TryReadProfileInteger(*cap, &MaxConnectionsPerPeer) || MaxConnectionsPerPeer < 0)) {
    return BadValue(kMaxConnectionsPerPeerKey, *cap, kNotACap);
  }
  return TStatus::Ok();
}

TStatus TAccessOption::Load(const std::string& fileName) {
  return Read(TProfileFile(fileName).Read());
}
