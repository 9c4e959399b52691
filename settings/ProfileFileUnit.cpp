#include "settings/ProfileFileUnit.h"

#include <cerrno>
#include <limits>

#include "common/DigitsUnit.h"
#include "common/FileUnit.h"
#include "common/TextCodecUnit.h"

namespace {

constexpr size_t kMaxValueChars = 2047;
constexpr std::string_view kLineEnd = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Section and key names match without regard to letter case.
bool SameName(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

// At most kMaxValueChars characters of a UTF-8 text.
std::string LimitChars(std::string s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > kMaxValueChars) {
      s.resize(i);
      break;
    }
  }
  return s;
}

// One line of the file: its content (without line end) and its line end as found.
struct TLine {
  std::string_view Text;
  std::string_view End;
};

std::vector<TLine> SplitLines(std::string_view bytes) {
  std::vector<TLine> lines;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view text = bytes.substr(0, nl);
    std::string_view end;
    if (nl != std::string_view::npos) {
      end = bytes.substr(nl, 1);
      if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
        end = bytes.substr(nl - 1, 2);
      }
      bytes.remove_prefix(nl + 1);
    } else {
      bytes = {};
    }
    lines.push_back({text, end});
  }
  return lines;
}

// The section a line opens, if it is a section line: its first non-blank is
// "[" and it holds a "]"; the name is what lies between them, trimmed, and the
// rest of the line is ignored.
std::optional<std::string_view> SectionOf(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// The key and raw value of a setting line, if it is one.
bool SplitKeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(t.substr(0, eq));
  *value = Trim(t.substr(eq + 1));
  return true;
}

std::string OneLine(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

// Where a write lands in a file's lines: the first section of its name (a
// later one of the same name is never read), the key's line in that section
// and the section's last non-blank line; -1 for what is not there.
struct TWritePlace {
  ptrdiff_t SectionLine = -1;
  ptrdiff_t KeyLine = -1;
  ptrdiff_t LastFilled = -1;
  std::string_view KeySpelling;  // the key as the file spells it, on KeyLine
};

TWritePlace FindWritePlace(const std::vector<TLine>& lines, std::string_view section,
                           std::string_view keyName) {
  TWritePlace place;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto s = SectionOf(lines[i].Text)) {
      if (place.SectionLine >= 0) break;
      if (SameName(*s, section)) place.SectionLine = place.LastFilled = static_cast<ptrdiff_t>(i);
      continue;
    }
    if (place.SectionLine < 0) continue;
    if (!Trim(lines[i].Text).empty()) place.LastFilled = static_cast<ptrdiff_t>(i);
    std::string_view key;
    std::string_view value;
    if (SplitKeyLine(lines[i].Text, &key, &value) && SameName(key, keyName)) {
      place.KeyLine = static_cast<ptrdiff_t>(i);
      place.KeySpelling = key;
      break;
    }
  }
  return place;
}

void AppendLine(const TLine& line, std::string* out) {
  *out += line.Text;
  *out += line.End;
}

void AppendKeyLine(std::string_view key, std::string_view valueGbk, std::string* out) {
  *out += key;
  *out += '=';
  *out += valueGbk;
  *out += kLineEnd;
}

// The lines with the key's line written anew, in the file's spelling of the key.
std::string WithKeyLineReplaced(const std::vector<TLine>& lines, const TWritePlace& place,
                                std::string_view valueGbk) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (static_cast<ptrdiff_t>(i) == place.KeyLine) {
      AppendKeyLine(place.KeySpelling, valueGbk, &out);
    } else {
      AppendLine(lines[i], &out);
    }
  }
  return out;
}

// The lines with the key's line added after the section's last non-blank line,
// so blank lines that part sections stay between them.
std::string WithKeyLineAdded(const std::vector<TLine>& lines, const TWritePlace& place,
                             std::string_view key, std::string_view valueGbk) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    AppendLine(lines[i], &out);
    if (static_cast<ptrdiff_t>(i) == place.LastFilled) {
      if (lines[i].End.empty()) out += kLineEnd;
      AppendKeyLine(key, valueGbk, &out);
    }
  }
  return out;
}

// The content with a new section of the one key at its end.
std::string WithSectionAppended(std::string content, std::string_view section, std::string_view key,
                                std::string_view valueGbk) {
  if (!content.empty() && content.back() != '\n') content += kLineEnd;
  content += '[';
  content += section;
  content += ']';
  content += kLineEnd;
  AppendKeyLine(key, valueGbk, &content);
  return content;
}

}  // namespace

std::mutex& SettingsFileMutex() {
  static std::mutex mu;
  return mu;
}

bool TryReadProfileInteger(std::string_view text, int32_t* value) {
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // The value decides, not the number of digits: leading zeros are free,
    // anything above 32 bits is refused.
    const std::optional<uint64_t> v = ParseDigits(
        text.substr(2), {.Base = 16, .MaxValue = std::numeric_limits<uint32_t>::max()});
    if (!v) return false;
    *value = static_cast<int32_t>(static_cast<uint32_t>(*v));
    return true;
  }
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Up to 2^31, the magnitude of the least value.
  const std::optional<uint64_t> magnitude = ParseDigits(
      text.substr(i),
      {.MaxValue = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1});
  if (!magnitude) return false;
  int64_t v = static_cast<int64_t>(*magnitude);
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

TProfileData TProfileData::Parse(std::string_view gbkBytes) {
  TProfileData data;
  for (const TLine& line : SplitLines(gbkBytes)) {
    if (auto s = SectionOf(line.Text)) {
      data.sections_.emplace_back(*s);
      continue;
    }
    std::string_view key;
    std::string_view value;
    if (!data.sections_.empty() && SplitKeyLine(line.Text, &key, &value)) {
      data.entries_.push_back(
          {data.sections_.size() - 1, std::string(key), LimitChars(GbkToUtf8(value))});
    }
  }
  return data;
}

std::optional<std::string> TProfileData::Find(std::string_view section,
                                              std::string_view key) const {
  // The first section of that name decides, as the Windows profile functions
  // do and as ApplyProfileWrites writes, even when it holds no key at all: a
  // later section of the same name is never read.
  size_t first = 0;
  while (first < sections_.size() && !SameName(sections_[first], section)) ++first;
  if (first == sections_.size()) return std::nullopt;
  for (const TEntry& e : entries_) {
    if (e.SectionIndex == first && SameName(e.Key, key)) return e.Value;
  }
  return std::nullopt;
}

bool TProfileData::HasSection(std::string_view section) const {
  for (const std::string& name : sections_) {
    if (SameName(name, section)) return true;
  }
  return false;
}

std::string TProfileData::ReadString(std::string_view section, std::string_view key,
                                     std::string_view defaultValue) const {
  auto v = Find(section, key);
  return v ? *v : std::string(defaultValue);
}

int32_t TProfileData::ReadInteger(std::string_view section, std::string_view key,
                                  int32_t defaultValue) const {
  auto v = Find(section, key);
  int32_t result;
  if (v && TryReadProfileInteger(*v, &result)) return result;
  return defaultValue;
}

bool TProfileData::ReadBool(std::string_view section, std::string_view key,
                            bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

std::string ApplyProfileWrites(std::string_view gbkBytes,
                               const std::vector<TProfileWrite>& writes) {
  std::string content(gbkBytes);
  for (const TProfileWrite& w : writes) {
    const std::string keyLineValue = Utf8ToGbk(OneLine(w.Value));
    const std::vector<TLine> lines = SplitLines(content);
    const TWritePlace place = FindWritePlace(lines, w.Section, w.Key);
    if (place.KeyLine >= 0 && w.OnlyIfMissing) continue;  // the key's line keeps its bytes
    if (place.KeyLine >= 0) {
      content = WithKeyLineReplaced(lines, place, keyLineValue);
    } else if (place.SectionLine >= 0) {
      content = WithKeyLineAdded(lines, place, w.Key, keyLineValue);
    } else {
      content = WithSectionAppended(std::move(content), w.Section, w.Key, keyLineValue);
    }
  }
  return content;
}

TProfileData TProfileFile::Read() const {
  std::string bytes;
  {
    std::scoped_lock lock(SettingsFileMutex());
    if (!ReadWholeFile(path_, &bytes).IsOk()) bytes.clear();
  }
  return TProfileData::Parse(bytes);
}

TStatus TProfileFile::Write(const std::vector<TProfileWrite>& writes) const {
  std::scoped_lock lock(SettingsFileMutex());
  TFolderLock folderLock(path_.parent_path());
  std::string bytes;
  const TStatus read = ReadWholeFile(path_, &bytes);
  if (!read.IsOk() && read.Code() != ENOENT) return read;
  return ReplaceFileDurably(path_, ApplyProfileWrites(bytes, writes));
}

TStatus TProfileFile::WriteString(std::string_view section, std::string_view key,
                                  std::string_view value) const {
  return Write({TProfileWrite{std::string(section), std::string(key), std::string(value)}});
}
