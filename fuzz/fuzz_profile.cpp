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
//  - writing (ApplyProfileWrites, then reading the result again): each written
//    key reads back as its last write left it (CR and LF as blanks, outer
//    blanks trimmed, characters GBK cannot hold as '?', cut at 2047
//    characters), an OnlyIfMissing write leaving a key that was there as it
//    was; every other key of the file reads as before; applying the same
//    writes again changes nothing;
//  - the GBK codec: GbkToUtf8 gives well-formed UTF-8, Utf8ToGbk gives bytes
//    that decode as GBK without a fault, and a trip through GBK is stable.
//
// What costs time is bounded so that a run reaches many millions of inputs:
// the independent reading is built once per file and holds every key, so the
// writing checks cover every key of the file; the module's Find, which walks
// the file's settings on every call, is checked on a number of name pairs per
// input that shrinks as the file grows (kProbeLineBudget), the pairs chosen
// from a hash of the input, so that its mutations probe the others.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The bytes of all the values of one input's writes: 2048 characters of four
// bytes and 256 blanks to trim, so a value of any characters can pass the
// 2047-character limit. More only costs conversion time.
constexpr size_t kMaxValueBytes = 2048 * 4 + 256;
constexpr size_t kMaxValueChars = 2047;
constexpr size_t kMaxProbeNames = 8;  // beyond the tables, from the file

// The name pairs probed with the module's Find and Read functions in one
// input: as many as keep the lines Find walks (each probe calls it
// kFindsPerProbe times, on a file of up to `lines` lines) within the budget,
// and at least one. A file of a few dozen lines gets a few dozen pairs.
constexpr size_t kProbeLineBudget = 4096;
constexpr size_t kFindsPerProbe = 6;  // Find before and after, the Read functions on one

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

// ASCII letters lowered, other bytes as they are: two names match without
// regard to letter case exactly when their lowered forms are equal.
std::string Lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The profile rules read independently, line by line, once per file: a line
// whose first non-blank is "[" and that holds a "]" opens the section named up
// to the first "]"; only the first section of a name is read, and the first key
// line of that name in it wins. Built in one pass so that a look-up costs a
// search of a map, not a walk through the file: the checks ask for hundreds of
// names per input.
class TOracleProfile {
 public:
  explicit TOracleProfile(std::string_view file) {
    TKeys* current = nullptr;  // the keys of the section being read, if it is read
    while (!file.empty()) {
      const size_t nl = file.find('\n');
      std::string_view line = file.substr(0, nl);
      file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      const std::string_view t = TrimBlanks(line);
      const size_t close = t.find(']');
      if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
        // A later section of a name already met is never read.
        const auto [it, isFirst] =
            sections_.try_emplace(Lowered(TrimBlanks(t.substr(1, close - 1))));
        current = isFirst ? &it->second : nullptr;
        continue;
      }
      if (current == nullptr || t.empty() || t.front() == ';' || t.front() == '[') continue;
      const size_t eq = t.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = Lowered(TrimBlanks(t.substr(0, eq)));
      if (current->count(key) == 0) {
        current->emplace(key, CutAt2047Chars(GbkToUtf8(TrimBlanks(t.substr(eq + 1)))));
      }
    }
  }

  using TKeys = std::map<std::string, std::string>;  // lowered key -> value (UTF-8)

  // Every section read, by lowered name, with the keys read in it.
  const std::map<std::string, TKeys>& Sections() const { return sections_; }

  // The value of the key; both names given lowered (see Lowered).
  std::optional<std::string> Find(const std::string& loweredSection,
                                  const std::string& loweredKey) const {
    const auto section = sections_.find(loweredSection);
    if (section == sections_.end()) return std::nullopt;
    const auto key = section->second.find(loweredKey);
    if (key == section->second.end()) return std::nullopt;
    return key->second;
  }

 private:
  std::map<std::string, TKeys> sections_;
};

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

// ReadString, ReadInteger and ReadBool of one key agree with `found`, what
// Find gave for it, and with an independent reading of the integer text.
void CheckReads(const TProfileData& data, std::string_view section, std::string_view key,
                const std::optional<std::string>& found) {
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

// One GBK decoder for the whole run (libFuzzer calls the target from one
// thread): opening a descriptor costs more than most conversions.
class TGbkDecoder {
 public:
  TGbkDecoder() : cd_(iconv_open("UTF-8", "CP936")) {
    Check(cd_ != reinterpret_cast<iconv_t>(-1), "iconv_open");
  }
  ~TGbkDecoder() { iconv_close(cd_); }
  TGbkDecoder(const TGbkDecoder&) = delete;
  TGbkDecoder& operator=(const TGbkDecoder&) = delete;

  // True when `gbk` converts to UTF-8 with no byte refused or cut off.
  bool Decodes(std::string_view gbk) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // the initial state
    out_.resize(gbk.size() * 4 + 16);
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    char* outPtr = out_.data();
    size_t outLeft = out_.size();
    const size_t r = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
    return r != static_cast<size_t>(-1) && inLeft == 0;
  }

 private:
  iconv_t cd_;
  std::string out_;  // kept between calls: only its size matters
};

bool DecodesAsGbk(std::string_view gbk) {
  static TGbkDecoder decoder;
  return decoder.Decodes(gbk);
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
// roughly), to probe the module's reading with.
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
  size_t valueBytesLeft = kMaxValueBytes;
  while (commands.size() >= 4 && writes.size() < kMaxWrites) {
    const auto byte = [&commands](size_t i) { return static_cast<unsigned char>(commands[i]); };
    TProfileWrite w;
    w.Section = kSections[byte(0) % std::size(kSections)];
    w.Key = kKeys[(byte(1) & 0x7F) % std::size(kKeys)];
    w.OnlyIfMissing = (byte(1) & 0x80) != 0;
    const size_t length = std::min<size_t>(byte(2), commands.size() - 4);
    const size_t repeat = byte(3) >= 0xF0 ? (byte(3) - 0xEF) * 256u : 1;
    const std::string_view piece = commands.substr(4, length);
    for (size_t i = 0; i < repeat && !piece.empty() && piece.size() <= valueBytesLeft; ++i) {
      w.Value.append(piece);
      valueBytesLeft -= piece.size();
    }
    writes.push_back(std::move(w));
    commands.remove_prefix(4 + length);
  }
  return writes;
}

// The lines of a text: one more than its line feeds.
size_t LineCount(std::string_view text) {
  size_t lines = 1;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    ++lines;
  }
  return lines;
}

// FNV-1a: picks the probed pairs, the same for the same input.
uint32_t HashOf(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

uint32_t NextRandom(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

// The keys a set of writes names, by lowered section and key name, with the
// value each is left with.
using TWrittenKeys = std::map<std::pair<std::string, std::string>, std::string>;

// Every key the independent reading finds in one file and not in the other, or
// with another value, is one of the written keys.
void CheckOnlyWrittenKeysChanged(const TOracleProfile& from, const TOracleProfile& to,
                                 const TWrittenKeys& written) {
  for (const auto& [section, keys] : from.Sections()) {
    for (const auto& [key, value] : keys) {
      if (written.count({section, key}) != 0) continue;
      Check(to.Find(section, key) == value, "a key not written changed");
    }
  }
}

// The module's reading of one name pair, before and after the writes, against
// the independent reading; the Read functions against Find.
void CheckProbe(const TProfileData& before, const TOracleProfile& oracleBefore,
                const TProfileData& after, const TOracleProfile& oracleAfter,
                const std::string& section, const std::string& key, bool readsAfter) {
  const std::string loweredSection = Lowered(section);
  const std::string loweredKey = Lowered(key);
  const std::optional<std::string> was = before.Find(section, key);
  const std::optional<std::string> now = after.Find(section, key);
  Check(was == oracleBefore.Find(loweredSection, loweredKey),
        "Find reads differently from the profile rules");
  Check(now == oracleAfter.Find(loweredSection, loweredKey),
        "Find reads differently from the profile rules");
  for (const std::optional<std::string>* value : {&was, &now}) {
    if (*value) Check(IsWellFormedUtf8(**value), "a value read is not UTF-8");
  }
  if (readsAfter) {
    CheckReads(after, section, key, now);
  } else {
    CheckReads(before, section, key, was);
  }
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
  for (const TProfileWrite& w : writes) CheckInteger(w.Value);

  // What the writes leave in each key they name, in order: a plain write sets
  // it, an OnlyIfMissing write sets it only when nothing (file or earlier
  // write) has.
  const TOracleProfile oracleBefore(file);
  TWrittenKeys writtenKeys;
  for (const TProfileWrite& w : writes) {
    const std::pair<std::string, std::string> name(Lowered(w.Section), Lowered(w.Key));
    const auto it = writtenKeys.find(name);
    const std::optional<std::string> held = it != writtenKeys.end()
                                                ? std::optional<std::string>(it->second)
                                                : oracleBefore.Find(name.first, name.second);
    if (!w.OnlyIfMissing || !held) {
      writtenKeys[name] = ExpectedReadBack(w.Value);
    } else {
      writtenKeys[name] = *held;
    }
  }

  // The written file read independently, every key of it.
  const std::string written = ApplyProfileWrites(file, writes);
  Check(ApplyProfileWrites(written, writes) == written, "writing the same keys again changed");
  const TOracleProfile oracleAfter(written);
  for (const auto& [name, value] : writtenKeys) {
    const std::optional<std::string> v = oracleAfter.Find(name.first, name.second);
    Check(v.has_value(), "a written key is missing");
    Check(v == value, "a written key reads back differently");
  }
  CheckOnlyWrittenKeysChanged(oracleBefore, oracleAfter, writtenKeys);
  CheckOnlyWrittenKeysChanged(oracleAfter, oracleBefore, writtenKeys);
  for (const TOracleProfile* oracle : {&oracleBefore, &oracleAfter}) {
    for (const auto& [section, keys] : oracle->Sections()) {
      for (const auto& [key, value] : keys) CheckInteger(value);
    }
  }

  // The module's own reading of both files, probed by name pairs: those the
  // writes name, then pairs of the tables' names and the file's.
  const TProfileData before = TProfileData::Parse(file);
  const TProfileData after = TProfileData::Parse(written);
  std::vector<std::string> sections(std::begin(kSections), std::end(kSections));
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  CollectNames(file, &sections, &keys);
  const size_t pairs = sections.size() * keys.size();
  const size_t probes = std::clamp<size_t>(kProbeLineBudget / (kFindsPerProbe * LineCount(written)),
                                           1, pairs + writes.size());
  size_t probed = 0;
  for (; probed < probes && probed < writes.size(); ++probed) {
    CheckProbe(before, oracleBefore, after, oracleAfter, writes[probed].Section, writes[probed].Key,
               probed % 2 != 0);
  }
  if (probes - probed >= pairs) {
    for (size_t p = 0; p < pairs; ++p) {
      CheckProbe(before, oracleBefore, after, oracleAfter, sections[p / keys.size()],
                 keys[p % keys.size()], p % 2 != 0);
    }
  } else {
    uint32_t state = HashOf(input) | 1;
    for (; probed < probes; ++probed) {
      const size_t p = NextRandom(&state) % pairs;
      CheckProbe(before, oracleBefore, after, oracleAfter, sections[p / keys.size()],
                 keys[p % keys.size()], probed % 2 != 0);
    }
  }
  return 0;
}
