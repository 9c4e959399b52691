#include "common/TextCodecUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iconv.h>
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
  // skipLength(rest) bytes (at least one).
  template <typename SkipFn>
  std::string Convert(std::string_view in, SkipFn skipLength) {
    std::string out;
    out.resize(in.size() * 2 + 16);
    size_t used = 0;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    while (!in.empty()) {
      char* inPtr = const_cast<char*>(in.data());
      size_t inLeft = in.size();
      char* outPtr = out.data() + used;
      size_t outLeft = out.size() - used;
      const size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
      const int err = errno;
      used = static_cast<size_t>(outPtr - out.data());
      in.remove_prefix(in.size() - inLeft);
      if (r != static_cast<size_t>(-1)) break;
      if (err == E2BIG) {
        out.resize(out.size() * 2 + 16);
        continue;
      }
      // EILSEQ (cannot convert here) or EINVAL (cut-off sequence at the end).
      if (used + 1 > out.size()) out.resize(out.size() * 2 + 16);
      out[used++] = '?';
      if (err == EINVAL) break;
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
  return cd.Convert(utf8, [](std::string_view rest) { return Utf8SequenceLength(rest); });
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  thread_local TIconv cd("UTF-8", kCodePage);
  return cd.Convert(gbk, [](std::string_view) { return size_t{1}; });
}

std::string Utf8ToCp1252(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local TIconv cd(kWesternCodePage, "UTF-8");
  return cd.Convert(utf8, [](std::string_view rest) { return Utf8SequenceLength(rest); });
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  if (IsAscii(cp1252)) return std::string(cp1252);
  thread_local TIconv cd("UTF-8", kWesternCodePage);
  return cd.Convert(cp1252, [](std::string_view) { return size_t{1}; });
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
