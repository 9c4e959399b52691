#include "fiaslink/FiasLinkOptionUnit.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "access/PeerAddressListUnit.h"
#include "common/TextCodecUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

std::shared_ptr<const TFiasLinkOption> FiasLinkOption;

namespace {

constexpr std::string_view kListen = "listen";
constexpr std::string_view kConnect = "connect";
constexpr int32_t kMinKeepAliveMinutes = 5;
constexpr int32_t kMaxKeepAliveMinutes = 1440;
constexpr int32_t kMaxBusyWaitSeconds = 600;

// "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] <key>=<value>（<why>）"
constexpr std::string_view kBadValue = "Option.ini 设置无法识别，FIAS 链路未启动：";
constexpr std::string_view kBadRoomMap = "RoomMap.csv 无法使用，FIAS 链路未启动：";
constexpr std::string_view kBadMode = "应为 listen 或 connect";
constexpr std::string_view kBadPort = "应为 1 到 65535 的端口号";
constexpr std::string_view kSamePort = "不能与 DoorlockPortNo 相同";
constexpr std::string_view kBadHost = "connect 模式需要 PMS 的 IPv4 地址，如 192.168.10.5";
constexpr std::string_view kBadEncoding =
    "应为 UTF-8、GBK、GB18030、BIG5、CP1252、CP1250 或 CP1251";
constexpr std::string_view kBadKeepAlive = "应为 0（不发送）或 5 到 1440 分钟";
constexpr std::string_view kBadCheckOut = "应为 HH:MM，如 12:00";
constexpr std::string_view kBadCardId = "应为 1 或 0";
constexpr std::string_view kBadBusyWait = "应为 0 到 600 秒";

TStatus BadValue(std::string_view key, std::string_view value, std::string_view why) {
  std::string line(kBadValue);
  line.append("[").append(TFiasLinkOption::kSection).append("] ").append(key).append("=");
  line.append(value).append("（").append(why).append("）");
  return TStatus::Error(EINVAL, std::move(line));
}

// The integer of an Option.ini value within [low, high]; nothing otherwise.
std::optional<int32_t> IntegerIn(std::string_view text, int32_t low, int32_t high) {
  int32_t value = 0;
  if (!TryReadProfileInteger(text, &value) || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

TStatus TFiasLinkOption::Read(const TProfileData& ini, int32_t doorlockPortNo) {
  *this = TFiasLinkOption();
  Configured = ini.HasSection(kSection);
  if (!Configured) return TStatus::Ok();
  const auto value = [&ini](std::string_view key) { return ini.Find(kSection, key); };
  // An optional key present with an empty value is as if absent.
  const auto optionalValue = [&ini](std::string_view key) -> std::optional<std::string> {
    std::optional<std::string> v = ini.Find(kSection, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  };

  // The profile reader hands values over without surrounding blanks.
  const std::string mode = value(kFiasModeKey).value_or("");
  if (EqualsIgnoringAsciiCase(mode, kListen)) {
    Mode = TFiasLinkMode::kListen;
  } else if (EqualsIgnoringAsciiCase(mode, kConnect)) {
    Mode = TFiasLinkMode::kConnect;
  } else {
    return BadValue(kFiasModeKey, mode, kBadMode);
  }

  const std::string port = value(kFiasPortKey).value_or("");
  const std::optional<int32_t> portNumber = IntegerIn(port, 1, 65535);
  if (!portNumber) return BadValue(kFiasPortKey, port, kBadPort);
  if (*portNumber == doorlockPortNo) return BadValue(kFiasPortKey, port, kSamePort);
  Port = static_cast<uint16_t>(*portNumber);

  if (Mode == TFiasLinkMode::kConnect) {
    const std::string host = value(kFiasHostKey).value_or("");
    if (!TryParseIPv4Address(host, &Host)) return BadValue(kFiasHostKey, host, kBadHost);
  }

  if (const std::optional<std::string> encoding = optionalValue(kFiasEncodingKey);
      encoding && !TryParseFiasEncoding(*encoding, &Encoding)) {
    return BadValue(kFiasEncodingKey, *encoding, kBadEncoding);
  }

  KeyCoder = value(kFiasKeyCoderKey).value_or("");

  if (const std::optional<std::string> minutes = optionalValue(kFiasKeepAliveMinutesKey)) {
    const std::optional<int32_t> read = IntegerIn(*minutes, 0, kMaxKeepAliveMinutes);
    if (!read || (*read > 0 && *read < kMinKeepAliveMinutes)) {
      return BadValue(kFiasKeepAliveMinutesKey, *minutes, kBadKeepAlive);
    }
    KeepAliveMinutes = *read;
  }

  if (const std::optional<std::string> time = optionalValue(kFiasDefaultCheckOutTimeKey);
      time && !TryParseFiasDepartureTime(*time, &DefaultCheckOutTime)) {
    return BadValue(kFiasDefaultCheckOutTimeKey, *time, kBadCheckOut);
  }

  if (const std::optional<std::string> cardId = optionalValue(kFiasCardIdInAnswerKey)) {
    const std::optional<int32_t> read = IntegerIn(*cardId, 0, 1);
    if (!read) return BadValue(kFiasCardIdInAnswerKey, *cardId, kBadCardId);
    CardIdInAnswer = *read == 1;
  }

  if (const std::optional<std::string> seconds = optionalValue(kFiasBusyWaitSecondsKey)) {
    const std::optional<int32_t> read = IntegerIn(*seconds, 0, kMaxBusyWaitSeconds);
    if (!read) return BadValue(kFiasBusyWaitSecondsKey, *seconds, kBadBusyWait);
    BusyWaitSeconds = *read;
  }
  return TStatus::Ok();
}

TStatus TFiasLinkOption::Load(const std::filesystem::path& folder, int32_t doorlockPortNo) {
  const TProfileData ini = TProfileFile(folder / kOptionFileName).Read();
  if (TStatus read = Read(ini, doorlockPortNo); !read.IsOk() || !Configured) return read;
  const std::filesystem::path map = folder / TRoomMap::kFileName;
  std::error_code ec;
  if (!std::filesystem::exists(map, ec) && !ec) return TStatus::Ok();
  HasRoomMap = true;
  if (TStatus loaded = RoomMap.Load(map); !loaded.IsOk()) {
    return TStatus::Error(loaded.Code(),
                          std::string(kBadRoomMap) + map.string() + "：" + loaded.Message());
  }
  return TStatus::Ok();
}
