#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/StatusUnit.h"

// Option.ini in the Windows profile format, stored in GBK.
// Rules: docs/reference.md, "Option.ini".
//
// Writing a key is one whole-file update, made from the file as it is on disk
// at that moment and renamed over it after an fsync: a crash leaves either the
// old file or the new one, never a half-written one. Lines the update does not
// touch keep their bytes. Updates are serialised by SettingsFileMutex() inside
// the process and by an flock on the folder between processes.

// The process-wide settings-file lock. A leaf lock: nothing else is taken while
// it is held.
std::mutex& SettingsFileMutex();

struct TProfileWrite {
  std::string Section;
  std::string Key;
  std::string Value;  // UTF-8; CR and LF are written as blanks so a value stays one line
  // When set, a key that already has a line in its section keeps that line
  // byte for byte; only a missing key is added.
  bool OnlyIfMissing = false;
};

// The settings of one reading of the file. Plain value; thread-compatible.
class TProfileData {
 public:
  // Parses the file's bytes (GBK).
  static TProfileData Parse(std::string_view gbkBytes);

  // The value of a key (UTF-8), or nothing when the section or key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // True when a line opens the section, even one that holds no key.
  bool HasSection(std::string_view section) const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;
  // Decimal, or hexadecimal after "0x"/"0X" (at least three characters); a text
  // that is not a 32-bit number gives the default (see TryReadProfileInteger).
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
  // A number other than 0 is true, 0 is false; not a number gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

 private:
  struct TEntry {
    size_t SectionIndex;  // which section line of the file opened it (0, 1, ...)
    std::string Key;      // as written, trimmed
    std::string Value;    // UTF-8
  };
  std::vector<std::string> sections_;  // every section line's name, trimmed, in file order
  std::vector<TEntry> entries_;        // in file order
};

// Reads a profile integer: optional sign and decimal digits within the 32-bit
// range, or "0x"/"0X" and hexadecimal digits of a value that fits in 32 bits,
// as many leading zeros as there may be ("0x000002328" is 9000); the value is
// taken as the 32-bit pattern ("0xFFFFFFFF" is -1). False for anything else.
[[nodiscard]] bool TryReadProfileInteger(std::string_view text, int32_t* value);

// The file at one path. Holds no state beyond the path; safe to use from any thread.
class TProfileFile {
 public:
  explicit TProfileFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& Path() const { return path_; }

  // The file as it is now; a missing or unreadable file reads as empty.
  TProfileData Read() const;

  // One whole-file update that applies `writes` in order. On failure the file is
  // unchanged. A file that exists but is not writable fails with EACCES.
  [[nodiscard]] TStatus Write(const std::vector<TProfileWrite>& writes) const;

  [[nodiscard]] TStatus WriteString(std::string_view section, std::string_view key,
                                    std::string_view value) const;

 private:
  std::filesystem::path path_;
};

// The file's content after applying `writes` to `gbkBytes`; exposed for tests.
std::string ApplyProfileWrites(std::string_view gbkBytes, const std::vector<TProfileWrite>& writes);
