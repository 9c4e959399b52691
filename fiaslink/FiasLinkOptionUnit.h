#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/StatusUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "fiaslink/KeyCoderTableUnit.h"
#include "fiaslink/RoomMapUnit.h"

class TProfileData;

// Who dials whom on the FIAS link.
enum class TFiasLinkMode {
  kListen,   // the PMS connects to our Port
  kConnect,  // we connect to the PMS at Host:Port, and again 5 s after every loss
};

// The settings of the FIAS-style PMS link: section "FiasLink" of Option.ini,
// the optional room map RoomMap.csv and the optional key-coder table
// KeyCoders.csv beside the program, read once at start-up; the program never
// writes these keys. Without the section there is no link and nothing else
// changes.
// Rules: docs/fias-link.md, "Settings", "Room map" and "Several encoders".
//
// Plain value; thread-compatible. Failures come back from Read and Load as a
// status whose message is the one log line naming the key and its value (or
// the file and the line of a table), ending the sentence with why.
class TFiasLinkOption {
 public:
  static constexpr std::string_view kSection = "FiasLink";

  bool Configured = false;  // Option.ini has a [FiasLink] section
  TFiasLinkMode Mode = TFiasLinkMode::kListen;
  uint16_t Port = 0;
  uint32_t Host = 0;  // connect mode: host byte order
  TFiasEncoding Encoding = TFiasEncoding::kUtf8;
  std::string KeyCoder;
  int32_t KeepAliveMinutes = 0;
  TFiasTimeOfDay DefaultCheckOutTime{12, 0, 0};
  bool CardIdInAnswer = true;
  int32_t BusyWaitSeconds = 5;
  bool HasRoomMap = false;  // RoomMap.csv was there (and read)
  TRoomMap RoomMap;
  // KeyCoders.csv was there (and read): the link routes each key record to
  // the coder it names (KeyCoder is then unset).
  bool HasKeyCoders = false;
  TKeyCoderTable KeyCoders;
  std::string DefaultKeyCoder;     // a KeyCoder of the table, or empty
  int32_t DeskAnswerSeconds = 30;  // 5 to 600: a forwarded record's bound

  // False on a routing desk whose key-coder table has no local row: this
  // program then drives no encoder of its own.
  bool HasOwnEncoder() const { return !HasKeyCoders || KeyCoders.Local() != nullptr; }

  // Reads the section's keys. `doorlockPortNo` is the XML listener's port,
  // which the link must not take. Without the section: ok, Configured false.
  [[nodiscard]] TStatus Read(const TProfileData& ini, int32_t doorlockPortNo);
  // Read on <folder>/Option.ini as it is now, then, when configured, the room
  // map <folder>/RoomMap.csv and the key-coder table <folder>/KeyCoders.csv,
  // each if that file exists, and the keys that depend on the table:
  // KeyCoder is refused beside the table, DefaultKeyCoder without it or when
  // it names no row of it.
  [[nodiscard]] TStatus Load(const std::filesystem::path& folder, int32_t doorlockPortNo);
};

// Names of the keys (section FiasLink).
inline constexpr std::string_view kFiasModeKey = "Mode";
inline constexpr std::string_view kFiasPortKey = "Port";
inline constexpr std::string_view kFiasHostKey = "Host";
inline constexpr std::string_view kFiasEncodingKey = "Encoding";
inline constexpr std::string_view kFiasKeyCoderKey = "KeyCoder";
inline constexpr std::string_view kFiasKeepAliveMinutesKey = "KeepAliveMinutes";
inline constexpr std::string_view kFiasDefaultCheckOutTimeKey = "DefaultCheckOutTime";
inline constexpr std::string_view kFiasCardIdInAnswerKey = "CardIdInAnswer";
inline constexpr std::string_view kFiasBusyWaitSecondsKey = "BusyWaitSeconds";
inline constexpr std::string_view kFiasDefaultKeyCoderKey = "DefaultKeyCoder";
inline constexpr std::string_view kFiasDeskAnswerSecondsKey = "DeskAnswerSeconds";

// The link's settings as read at start-up, when they read and a link is
// configured; null: no link. Set once before the main window is created.
extern std::shared_ptr<const TFiasLinkOption> FiasLinkOption;
