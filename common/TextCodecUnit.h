#pragma once

#include <string>
#include <string_view>

// Conversions between the program's text (UTF-8) and the system 8-bit code page
// (GBK, code page 936), used only at the edges: Option.ini, the log file, the
// encoder buffers and the request text; and the Western European code page 1252,
// one of the text encodings a PMS link may use. Safe to call from any thread.
//
// Nothing here fails: a character that the target cannot hold becomes '?', so
// the result is always well-formed in its encoding.

// UTF-8 -> GBK. A character GBK cannot hold, and every byte of input that is not
// well-formed UTF-8, becomes '?'.
std::string Utf8ToGbk(std::string_view utf8);

// GBK -> UTF-8. A byte sequence that is not GBK becomes '?'.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 -> CP1252. A character CP1252 cannot hold, and every byte of input that
// is not well-formed UTF-8, becomes '?'.
std::string Utf8ToCp1252(std::string_view utf8);

// CP1252 -> UTF-8. The five bytes CP1252 leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) become '?'.
std::string Cp1252ToUtf8(std::string_view cp1252);

// The further code pages a PMS link may use: the other Chinese ones (GB18030
// holds every Unicode character; Big5 is the traditional one of Taiwan and
// Hong Kong) and the Central and Eastern European Windows code pages.
enum class TCodePage { kGb18030, kBig5, kCp1250, kCp1251 };

// UTF-8 -> `page`. A character the code page cannot hold, and every byte of
// input that is not well-formed UTF-8, becomes '?'.
std::string Utf8ToCodePage(std::string_view utf8, TCodePage page);

// `page` -> UTF-8. A byte sequence that is not of the code page becomes '?'.
std::string CodePageToUtf8(std::string_view bytes, TCodePage page);

// The bytes as they are, except that every byte that is not part of a
// well-formed UTF-8 sequence (see IsWellFormedUtf8) becomes '?'; the result is
// always well-formed UTF-8.
std::string RepairedUtf8(std::string_view bytes);

// The text as it comes back after a trip through GBK: characters that GBK
// cannot hold are replaced by '?'.
std::string ThroughGbk(std::string_view utf8);

// True when `bytes` is well-formed UTF-8 (no stray continuation byte, no lead
// byte without the continuation bytes it announces, no overlong form, no
// surrogate, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view bytes);

// True when the two texts are equal with ASCII letters compared without
// regard to case (other bytes compared as they are).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Appends the UTF-8 form of `codePoint` (which must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t codePoint);
