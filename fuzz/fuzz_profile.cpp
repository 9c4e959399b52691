// The Option.ini profile module on arbitrary file bytes and key writes.
//
// Input: the bytes before the last NUL are the file (GBK); the bytes after it
// are write commands, each [section][key][length][repeat][length bytes]: the
// section and key picked from the tables below (the key byte's top bit marks
// the write OnlyIfMissing), the value being the bytes, repeated for long
// values. An input without a NUL is all file, with two default writes, so a
// plain Option.ini is a meaningful seed.
//
// Checked:
//  - reading: ReadString, ReadInteger and ReadBool agree with Find and with an
//    independent reading of the integer text; TryReadProfileInteger agrees
//    with strtoll/strtoull on the same text (hexadecimal judged by value:
//    leading zeros free, above 32 bits refused);
//  - reading: Find agrees with an independent line-by-line reading of the
//    rules (only a line whose first non-blank is "[" and that holds a "]"
//    opens a section, named up to the first "]"; the first section of a name
//    and the first key in it win), for the tables' names and those in the file;
//  - writing (ApplyProfileWrites, then parsing the result again): each written
//    key reads back as its last write left it (CR and LF as blanks, outer
//    blanks trimmed, characters GBK cannot hold as '?', cut at 2047
//    characters), an OnlyIfMissing write leaving a key that was there as it
//    was; every other key of the file reads as before; applying the same
//    writes again changes nothing;
//  - the GBK codec: GbkToUtf8 gives well-formed UTF-8, Utf8ToGbk gives bytes
//    that decode as GBK without a fault, and a trip through GBK is stable.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/TextCodecUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_profile: broken: %s\n", what);
  std::abort();
}

// Names as the program's callers pass them (letter case varies on purpose).
constexpr std::string_view kSections[] = {
    "SysOption", "DoorlockOption", "sysoption", "DOORLOCKOPTION", "S", "New Section"};
constexpr std::string_view kKeys[] = {"Password",  "DoorlockPortNo", "WriteLog",  "PortName",
                                      "CurrentXH", "Currenthour",    "currentxh", "PmsServer",
                                      "K",         "Key With Blanks"};

constexpr size_t kMaxWrites = 16;
constexpr size_t kMaxValueBytes = 12000;
constexpr size_t kMaxValueChars = 2047;
constexpr size_t kMaxProbeNames = 8;  // beyond the tables, from the file

bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most kMaxValueChars characters of a UTF-8 text.
std::string CutAt2047Chars(std::string text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > kMaxValueChars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// What a written value reads back as.
std::string ExpectedReadBack(std::string_view value) {
  std::string oneLine(value);
  std::replace(oneLine.begin(), oneLine.end(), '\r', ' ');
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  return CutAt2047Chars(std::string(TrimBlanks(GbkToUtf8(Utf8ToGbk(oneLine)))));
}

// The value of a key by the profile rules, read independently line by line:
// a line whose first non-blank is "[" and that holds a "]" opens the section
// named up to the first "]"; only the first section of a name is read, and the
// first key line of that name in it wins.
std::optional<std::string> OracleFind(std::string_view file, std::string_view section,
                                      std::string_view key) {
  bool inSection = false;
  while (!file.empty()) {
    const size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = TrimBlanks(line);
    const size_t close = t.find(']');
    if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
      if (inSection) return std::nullopt;  // a later section of the name is never read
      inSection = SameName(TrimBlanks(t.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection || t.empty() || t.front() == ';' || t.front() == '[') continue;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos || !SameName(TrimBlanks(t.substr(0, eq)), key)) continue;
    return CutAt2047Chars(GbkToUtf8(TrimBlanks(t.substr(eq + 1))));
  }
  return std::nullopt;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
  for (const char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int IsHex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int IsDec(int c) { return c >= '0' && c <= '9'; }

// The profile integer rule read independently, through the C library.
std::optional<int32_t> OracleInteger(std::string_view text) {
  const std::string s(text);
  if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    const std::string digits = s.substr(2);
    if (!AllOf(digits, IsHex)) return std::nullopt;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 16);
    if (errno == ERANGE || v > UINT32_MAX) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  const size_t first = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (first == s.size() || !AllOf(std::string_view(s).substr(first), IsDec)) return std::nullopt;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

void CheckReads(std::string_view file, const TProfileData& data, std::string_view section,
                std::string_view key) {
  const std::optional<std::string> found = data.Find(section, key);
  Check(found == OracleFind(file, section, key), "Find reads differently from the profile rules");
  if (found) Check(IsWellFormedUtf8(*found), "a value read is not UTF-8");
  Check(data.ReadString(section, key, "\x01") == found.value_or("\x01"), "ReadString");
  const std::optional<int32_t> number = found ? OracleInteger(*found) : std::nullopt;
  Check(data.ReadInteger(section, key, 8886) == number.value_or(8886), "ReadInteger");
  Check(data.ReadBool(section, key, true) == (number.value_or(1) != 0), "ReadBool");
  Check(data.ReadBool(section, key, false) == (number.value_or(0) != 0), "ReadBool");
}

void CheckInteger(std::string_view text) {
  int32_t value = 77;
  const bool reads = TryReadProfileInteger(text, &value);
  const std::optional<int32_t> expected = OracleInteger(text);
  Check(reads == expected.has_value(), "TryReadProfileInteger accepts differently");
  Check(value == expected.value_or(77), "TryReadProfileInteger reads differently");
}

// True when `gbk` converts to UTF-8 with no byte refused or cut off.
bool DecodesAsGbk(std::string_view gbk) {
  const iconv_t cd = iconv_open("UTF-8", "CP936");
  Check(cd != reinterpret_cast<iconv_t>(-1), "iconv_open");
  std::string out(gbk.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && inLeft == 0;
}

void CheckCodec(std::string_view bytes) {
  const std::string utf8 = GbkToUtf8(bytes);
  Check(IsWellFormedUtf8(utf8), "GbkToUtf8 gave text that is not UTF-8");
  Check(DecodesAsGbk(Utf8ToGbk(bytes)), "Utf8ToGbk gave bytes that are not GBK");
  const std::string through = ThroughGbk(utf8);
  Check(IsWellFormedUtf8(through), "ThroughGbk gave text that is not UTF-8");
  Check(ThroughGbk(through) == through, "a second trip through GBK changed the text");
}

// Section and key names that occur in the file (as a reader would see them,
// roughly), to check that writes leave them alone.
void CollectNames(std::string_view file, std::vector<std::string>* sections,
                  std::vector<std::string>* keys) {
  const size_t maxSections = sections->size() + kMaxProbeNames;
  const size_t maxKeys = keys->size() + kMaxProbeNames;
  const auto add = [](std::vector<std::string>* names, size_t max, std::string_view name) {
    if (names->size() >= max) return;
    for (const std::string& n : *names) {
      if (SameName(n, name)) return;
    }
    names->emplace_back(name);
  };
  while (!file.empty()) {
    const size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (!line.empty() && line.front() == '[') {
      // Also the name a stray "[" line (no "]") would give if it were taken
      // for a section: the checks below then see it stay unreadable.
      const size_t close = line.find(']');
      add(sections, maxSections,
          TrimBlanks(line.substr(
              1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
    } else if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      add(keys, maxKeys, TrimBlanks(line.substr(0, eq)));
    }
  }
}

std::vector<TProfileWrite> ParseWrites(std::string_view commands) {
  std::vector<TProfileWrite> writes;
  while (commands.size() >= 4 && writes.size() < kMaxWrites) {
    const auto byte = [&commands](size_t i) { return static_cast<unsigned char>(commands[i]); };
    TProfileWrite w;
    w.Section = kSections[byte(0) % std::size(kSections)];
    w.Key = kKeys[(byte(1) & 0x7F) % std::size(kKeys)];
    w.OnlyIfMissing = (byte(1) & 0x80) != 0;
    const size_t length = std::min<size_t>(byte(2), commands.size() - 4);
    const size_t repeat = byte(3) >= 0xF0 ? (byte(3) - 0xEF) * 256u : 1;
    const std::string_view piece = commands.substr(4, length);
    for (size_t i = 0; i < repeat && w.Value.size() + piece.size() <= kMaxValueBytes; ++i) {
      w.Value.append(piece);
    }
    writes.push_back(std::move(w));
    commands.remove_prefix(4 + length);
  }
  return writes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.rfind('\0');
  const std::string_view file = split == std::string_view::npos ? input : input.substr(0, split);
  std::vector<TProfileWrite> writes =
      split == std::string_view::npos
          ? std::vector<TProfileWrite>{{"SysOption", "DoorlockPortNo", "9000"},
                                       {"DoorlockOption", "CurrentXH", "5"}}
          : ParseWrites(input.substr(split + 1));

  CheckCodec(file);

  const TProfileData before = TProfileData::Parse(file);
  std::vector<std::string> sections(std::begin(kSections), std::end(kSections));
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  CollectNames(file, &sections, &keys);
  for (const std::string_view section : kSections) {
    for (const std::string_view key : kKeys) CheckReads(file, before, section, key);
  }
  for (const TProfileWrite& w : writes) CheckInteger(w.Value);

  const std::string written = ApplyProfileWrites(file, writes);
  const TProfileData after = TProfileData::Parse(written);
  for (size_t i = 0; i < writes.size(); ++i) {
    // What the writes leave in a key, in order: a plain write sets it, an
    // OnlyIfMissing write sets it only when nothing (file or earlier write) has.
    std::optional<std::string> expected = before.Find(writes[i].Section, writes[i].Key);
    for (const TProfileWrite& w : writes) {
      if (!SameName(w.Section, writes[i].Section) || !SameName(w.Key, writes[i].Key)) continue;
      if (!w.OnlyIfMissing || !expected) expected = ExpectedReadBack(w.Value);
    }
    const std::optional<std::string> v = after.Find(writes[i].Section, writes[i].Key);
    Check(v.has_value(), "a written key is missing");
    Check(v == expected, "a written key reads back differently");
  }
  for (const std::string_view section : kSections) {
    for (const std::string_view key : kKeys) CheckReads(written, after, section, key);
  }
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::optional<std::string> was = before.Find(section, key);
      Check(was == OracleFind(file, section, key), "Find reads differently from the profile rules");
      if (was) CheckInteger(*was);
      const bool isWritten = std::any_of(writes.begin(), writes.end(), [&](const TProfileWrite& w) {
        return SameName(w.Section, section) && SameName(w.Key, key);
      });
      if (!isWritten) Check(after.Find(section, key) == was, "a key not written changed");
    }
  }
  Check(ApplyProfileWrites(written, writes) == written, "writing the same keys again changed");
  return 0;
}
