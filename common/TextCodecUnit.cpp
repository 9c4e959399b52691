#include "common/TextCodecUnit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <iconv.h>
#include <memory>
#include <stdexcept>

namespace {

constexpr const char* kCodePage = "CP936";
constexpr const char* kWesternCodePage = "CP1252";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one.
size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len;
  char32_t min;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// glibc converts from UTF-8 in two steps, to its internal form and then to the
// target, and a character the second step refuses costs about as much as all
// the input of that iconv call: over a long text, the length of the text for
// every character the target cannot hold (12,000 bytes of emoji took 14 ms to
// GBK, as many bytes of Chinese 25 us). Handing iconv at most this many bytes
// of UTF-8 at a time bounds that cost per character (the emoji take 0.4 ms).
constexpr size_t kUtf8WindowBytes = 128;

// How many bytes of `utf8` one iconv call is given: at most kUtf8WindowBytes,
// moved past up to five continuation bytes (glibc reads the obsolete five- and
// six-byte forms as sequences too), so that no sequence iconv would read whole
// is cut: a window then ends where the next byte is no continuation byte, or
// inside a run of continuation bytes no sequence can hold.
size_t Utf8WindowLength(std::string_view utf8) {
  if (utf8.size() <= kUtf8WindowBytes) return utf8.size();
  size_t end = kUtf8WindowBytes;
  for (int i = 0; i < 5 && end < utf8.size() && IsContinuationByte(utf8[end]); ++i) ++end;
  return end;
}

// One iconv descriptor per thread and direction: iconv_t is not safe to share.
class TIconv {
 public:
  TIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("iconv_open failed for ") + from + " -> " + to);
    }
  }
  ~TIconv() { iconv_close(cd_); }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;

  // Converts `in`; at an input position iconv refuses, appends '?' and skips
  // skipLength(rest) bytes (at least one). `fromUtf8`: `in` is UTF-8, handed
  // to iconv a window at a time (see kUtf8WindowBytes).
  template <typename SkipFn>
  std::string Convert(std::string_view in, bool fromUtf8, SkipFn skipLength) {
    std::string out;
    out.resize(in.size() * 2 + 16);
    size_t used = 0;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    while (!in.empty()) {
      const size_t given = fromUtf8 ? Utf8WindowLength(in) : in.size();
      char* inPtr = const_cast<char*>(in.data());
      size_t inLeft = given;
      char* outPtr = out.data() + used;
      size_t outLeft = out.size() - used;
      const size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      const int err = errno;
      used = static_cast<size_t>(outPtr - out.data());
      in.remove_prefix(given - inLeft);
      if (r != static_cast<size_t>(-1)) continue;  // all it was given is converted
      if (err == E2BIG) {
        out.resize(out.size() * 2 + 16);
        continue;
      }
      // EILSEQ (cannot convert here) or EINVAL (a sequence cut off at the end
      // of what iconv was given). Before the end of the text, a window ends
      // where the next byte is no continuation byte, so a sequence cut off
      // there is malformed, and skipped as EILSEQ skips it.
      if (used + 1 > out.size()) out.resize(out.size() * 2 + 16);
      out[used++] = '?';
      if (err == EINVAL && inLeft == in.size()) break;  // cut off at the end of the text
      size_t skip = skipLength(in);
      if (skip == 0) skip = 1;
      in.remove_prefix(std::min(skip, in.size()));
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local TIconv cd(kCodePage, "UTF-8");
  return cd.Convert(utf8, true, [](std::string_view rest) { return Utf8SequenceLength(rest); });
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  thread_local TIconv cd("UTF-8", kCodePage);
  return cd.Convert(gbk, false, [](std::string_view) { return size_t{1}; });
}

std::string Utf8ToCp1252(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local TIconv cd(kWesternCodePage, "UTF-8");
  return cd.Convert(utf8, true, [](std::string_view rest) { return Utf8SequenceLength(rest); });
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  if (IsAscii(cp1252)) return std::string(cp1252);
  thread_local TIconv cd("UTF-8", kWesternCodePage);
  return cd.Convert(cp1252, false, [](std::string_view) { return size_t{1}; });
}

namespace {

// The iconv name of each TCodePage, in its order.
constexpr std::array<const char*, 4> kCodePageNames = {"GB18030", "BIG5", "CP1250", "CP1251"};

// This thread's descriptor for one direction of `page`, opened on first use.
TIconv& CodePageIconv(TCodePage page, bool fromUtf8) {
  thread_local std::array<std::unique_ptr<TIconv>, kCodePageNames.size() * 2> descriptors;
  const auto index = static_cast<size_t>(page);
  std::unique_ptr<TIconv>& cd = descriptors[index * 2 + (fromUtf8 ? 1 : 0)];
  if (!cd) {
    const char* name = kCodePageNames[index];
    cd = fromUtf8 ? std::make_unique<TIconv>(name, "UTF-8")
                  : std::make_unique<TIconv>("UTF-8", name);
  }
  return *cd;
}

}  // namespace

std::string Utf8ToCodePage(std::string_view utf8, TCodePage page) {
  if (IsAscii(utf8)) return std::string(utf8);
  return CodePageIconv(page, true).Convert(utf8, true, [](std::string_view rest) {
    return Utf8SequenceLength(rest);
  });
}

std::string CodePageToUtf8(std::string_view bytes, TCodePage page) {
  if (IsAscii(bytes)) return std::string(bytes);
  return CodePageIconv(page, false).Convert(bytes, false, [](std::string_view) {
    return size_t{1};
  });
}

std::string RepairedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t len = Utf8SequenceLength(bytes);
    if (len == 0) {
      out += '?';
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    }
  }
  return out;
}

std::string ThroughGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  return GbkToUtf8(Utf8ToGbk(utf8));
}

bool IsWellFormedUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t len = Utf8SequenceLength(bytes);
    if (len == 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
