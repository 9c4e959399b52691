/*
 * Turns the link's section of Option.ini, and the two optional tables beside it, into one settings
 * value, or into a single log line saying why the link cannot start. Read starts from the
 * defaults, takes the required endpoint keys first and then the optional ones, and stops at the
 * first value it refuses. Load runs Read, then loads the room map and the key-coder table if they
 * exist, and last checks the keys whose meaning depends on that table. Without the section both
 * succeed early with Configured false.
 */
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
// Applies only to values above 0, since 0 is accepted as well and means that no keep-alive is
// sent.
constexpr int32_t kMinKeepAliveMinutes = 5;
constexpr int32_t kMaxKeepAliveMinutes = 1440;
constexpr int32_t kMaxBusyWaitSeconds = 600;
constexpr int32_t kMinDeskAnswerSeconds = 5;
constexpr int32_t kMaxDeskAnswerSeconds = 600;

// "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] <key>=<value>（<why>）"
constexpr std::string_view kBadValue = "Option.ini 设置无法识别，FIAS 链路未启动：";
constexpr std::string_view kBadRoomMap = "RoomMap.csv 无法使用，FIAS 链路未启动：";
constexpr std::string_view kBadKeyCoders = "KeyCoders.csv 无法使用，FIAS 链路未启动：";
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
constexpr std::string_view kBadDeskAnswer = "应为 5 到 600 秒";
constexpr std::string_view kKeyCoderWithTable = "有 KeyCoders.csv 时不能设置，编码器由表选择";
constexpr std::string_view kDefaultWithoutTable = "需要程序目录中的 KeyCoders.csv";
constexpr std::string_view kDefaultNotInTable = "不是 KeyCoders.csv 中的 KeyCoder";

// Port "0" with kBadPort, for example, gives the kBadValue prefix followed by "[FiasLink]
// Port=0（应为 1 到 65535 的端口号）". An absent key is passed as an empty value, so nothing stands after
// its equals sign.
TStatus BadValue(std::string_view key, std::string_view value, std::string_view why) {
  std::string line(kBadValue);
  line.append("[").append(TFiasLinkOption::kSection).append("] ").append(key).append("=");
  line.append(value).append("（").append(why).append("）");
  return TStatus::Error(EINVAL, std::move(line));
}

// The integer of an Option.ini value within [low, high]; nothing otherwise.
std::optional<int32_t> IntegerIn(std::string_view text, int32_t low, int32_t high) {
  int32_t value = 0;
  // The reader also takes hexadecimal, so "0x1392" is 5010. Text that is no number and a number
  // out of range give the same empty result, and callers answer both with one message that states
  // the range.
  if (!TryReadProfileInteger(text, &value) || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// Unlike OptionalValue this keeps an empty value. Callers replace an absent key by an empty
// string, so for a required key absent and empty are refused alike.
std::optional<std::string> Value(const TProfileData& ini, std::string_view key) {
  return ini.Find(TFiasLinkOption::kSection, key);
}

// An optional key present with an empty value is as if absent.
std::optional<std::string> OptionalValue(const TProfileData& ini, std::string_view key) {
  std::optional<std::string> v = ini.Find(TFiasLinkOption::kSection, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Mode, Port and, to connect, Host: the required keys, where the link is.
TStatus ReadEndpoint(const TProfileData& ini, int32_t doorlockPortNo, TFiasLinkOption* option) {
  // The profile reader hands values over without surrounding blanks.
  const std::string mode = Value(ini, kFiasModeKey).value_or("");
  if (EqualsIgnoringAsciiCase(mode, kListen)) {
    option->Mode = TFiasLinkMode::kListen;
  } else if (EqualsIgnoringAsciiCase(mode, kConnect)) {
    option->Mode = TFiasLinkMode::kConnect;
  } else {
    return BadValue(kFiasModeKey, mode, kBadMode);
  }

  const std::string port = Value(ini, kFiasPortKey).value_or("");
  const std::optional<int32_t> portNumber = IntegerIn(port, 1, 65535);
  if (!portNumber) return BadValue(kFiasPortKey, port, kBadPort);
  if (*portNumber == doorlockPortNo) return BadValue(kFiasPortKey, port, kSamePort);
  // The range check above makes this narrowing lossless.
  option->Port = static_cast<uint16_t>(*portNumber);

  if (option->Mode == TFiasLinkMode::kConnect) {
    const std::string host = Value(ini, kFiasHostKey).value_or("");
    if (!TryParseIPv4Address(host, &option->Host)) return BadValue(kFiasHostKey, host, kBadHost);
  }
  return TStatus::Ok();
}

// The optional keys: how the link speaks and how long it waits.
TStatus ReadLinkKeys(const TProfileData& ini, TFiasLinkOption* option) {
  // An absent or empty key skips the parse and leaves the default in place; the other optional
  // settings below work the same way.
  if (const std::optional<std::string> encoding = OptionalValue(ini, kFiasEncodingKey);
      encoding && !TryParseFiasEncoding(*encoding, &option->Encoding)) {
    return BadValue(kFiasEncodingKey, *encoding, kBadEncoding);
  }

  // Only stored here. Whether it may be set at all depends on the key-coder table, which is not
  // loaded yet; CheckKeyCoderKeys decides that.
  option->KeyCoder = Value(ini, kFiasKeyCoderKey).value_or("");

  if (const std::optional<std::string> minutes = OptionalValue(ini, kFiasKeepAliveMinutesKey)) {
    const std::optional<int32_t> read = IntegerIn(*minutes, 0, kMaxKeepAliveMinutes);
    // IntegerIn lets 0 to 1440 through, so the gap between 0 and the minimum needs its own test: 4
    // is read but refused here, 5 passes, and 1441 has already come back empty.
    if (!read || (*read > 0 && *read < kMinKeepAliveMinutes)) {
      return BadValue(kFiasKeepAliveMinutesKey, *minutes, kBadKeepAlive);
    }
    option->KeepAliveMinutes = *read;
  }

  if (const std::optional<std::string> time = OptionalValue(ini, kFiasDefaultCheckOutTimeKey);
      time && !TryParseFiasDepartureTime(*time, &option->DefaultCheckOutTime)) {
    return BadValue(kFiasDefaultCheckOutTimeKey, *time, kBadCheckOut);
  }

  if (const std::optional<std::string> cardId = OptionalValue(ini, kFiasCardIdInAnswerKey)) {
    const std::optional<int32_t> read = IntegerIn(*cardId, 0, 1);
    if (!read) return BadValue(kFiasCardIdInAnswerKey, *cardId, kBadCardId);
    option->CardIdInAnswer = *read == 1;
  }

  if (const std::optional<std::string> seconds = OptionalValue(ini, kFiasBusyWaitSecondsKey)) {
    const std::optional<int32_t> read = IntegerIn(*seconds, 0, kMaxBusyWaitSeconds);
    if (!read) return BadValue(kFiasBusyWaitSecondsKey, *seconds, kBadBusyWait);
    option->BusyWaitSeconds = *read;
  }

  // Stored unchecked, as its row can be looked up only once the table is loaded.
  option->DefaultKeyCoder = OptionalValue(ini, kFiasDefaultKeyCoderKey).value_or("");
  if (const std::optional<std::string> seconds = OptionalValue(ini, kFiasDeskAnswerSecondsKey)) {
    const std::optional<int32_t> read =
        IntegerIn(*seconds, kMinDeskAnswerSeconds, kMaxDeskAnswerSeconds);
    if (!read) return BadValue(kFiasDeskAnswerSecondsKey, *seconds, kBadDeskAnswer);
    option->DeskAnswerSeconds = *read;
  }
  return TStatus::Ok();
}

// The keys that only make sense with (or without) the key-coder table.
// REQUIRES: HasKeyCoders and KeyCoders set by Load.
TStatus CheckKeyCoderKeys(const TFiasLinkOption& option) {
  // With a table the coder is chosen per record, so a fixed KeyCoder beside it would contradict
  // it. This is tested first and is the one reported when DefaultKeyCoder is wrong too.
  if (option.HasKeyCoders && !option.KeyCoder.empty()) {
    return BadValue(kFiasKeyCoderKey, option.KeyCoder, kKeyCoderWithTable);
  }
  if (option.DefaultKeyCoder.empty()) return TStatus::Ok();
  if (!option.HasKeyCoders) {
    return BadValue(kFiasDefaultKeyCoderKey, option.DefaultKeyCoder, kDefaultWithoutTable);
  }
  if (option.KeyCoders.Find(option.DefaultKeyCoder) == nullptr) {
    return BadValue(kFiasDefaultKeyCoderKey, option.DefaultKeyCoder, kDefaultNotInTable);
  }
  return TStatus::Ok();
}

// A file beside Option.ini read by `load` when it exists; *present tells
// whether it did. A failure names the file and the reason after `prefix`.
template <typename TLoad>
TStatus LoadOptionalTable(const std::filesystem::path& file, std::string_view prefix, bool* present,
                          TLoad load) {
  std::error_code ec;
  // Only a definite "does not exist" counts as absent. If the check itself fails, ec is set and
  // the load is tried anyway, so the trouble surfaces as an error and the table is not silently
  // ignored.
  if (!std::filesystem::exists(file, ec) && !ec) return TStatus::Ok();
  *present = true;
  if (TStatus loaded = load(file); !loaded.IsOk()) {
    return TStatus::Error(loaded.Code(),
                          std::string(prefix) + file.string() + "：" + loaded.Message());
  }
  return TStatus::Ok();
}

}  // namespace

// Resetting the whole object first lets one option be read repeatedly without keeping values or
// tables from an earlier call. After a failure Configured is true and the keys read before the bad
// one stay set, so the status has to be checked before the fields are used.
TStatus TFiasLinkOption::Read(const TProfileData& ini, int32_t doorlockPortNo) {
  *this = TFiasLinkOption();
  Configured = ini.HasSection(kSection);
  if (!Configured) return TStatus::Ok();
  if (TStatus endpoint = ReadEndpoint(ini, doorlockPortNo, this); !endpoint.IsOk()) {
    return endpoint;
  }
  return ReadLinkKeys(ini, this);
}

TStatus TFiasLinkOption::Load(const std::filesystem::path& folder, int32_t doorlockPortNo) {
  const TProfileData ini = TProfileFile(folder / kOptionFileName).Read();
  // Leaves on a failure and also when there is no section, in which case read is ok; the tables
  // are then not opened, however broken they may be.
  if (TStatus read = Read(ini, doorlockPortNo); !read.IsOk() || !Configured) return read;
  if (TStatus map = LoadOptionalTable(
          folder / TRoomMap::kFileName, kBadRoomMap, &HasRoomMap,
          [this](const std::filesystem::path& file) { return RoomMap.Load(file); });
      !map.IsOk()) {
    return map;
  }
  if (TStatus coders = LoadOptionalTable(
          folder / TKeyCoderTable::kFileName, kBadKeyCoders, &HasKeyCoders,
          [this](const std::filesystem::path& file) { return KeyCoders.Load(file); });
      !coders.IsOk()) {
    return coders;
  }
  // Has to come last, because it relies on HasKeyCoders and KeyCoders as filled in just above.
  return CheckKeyCoderKeys(*this);
}
