#include "protocol/DoorlockRequestUnit.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

#include <pugixml.hpp>

#include "common/DigitsUnit.h"
#include "common/TextCodecUnit.h"

namespace {

// Characters 0..32: what a job name is trimmed of and what makes a text run blank.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (!IsControlOrBlank(c)) return false;
  }
  return true;
}

std::string_view TrimControlAndBlanks(std::string_view text) {
  while (!text.empty() && IsControlOrBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsControlOrBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Largest numeric reference value that is turned into a character.
constexpr uint32_t kMaxResolvedCode = 254;

// `text` starts with '&'. When a reference that is resolved starts there,
// appends its character to `out` and returns the reference's length; else 0.
// Scans only the letters or digits after '&', so a whole text is resolved in
// linear time.
size_t ResolveOneReference(std::string_view text, std::string& out) {
  assert(!text.empty() && text[0] == '&');
  size_t i = 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const TDigitRun digits = ReadDigitRun(text.substr(i), hex ? 16 : 10, kMaxResolvedCode);
    i += digits.Length;
    if (digits.Length == 0 || i >= text.size() || text[i] != ';') return 0;
    if (digits.TooLarge || digits.Value == 0) return 0;
    std::string character;
    AppendUtf8(character, static_cast<char32_t>(digits.Value));
    out += ThroughGbk(character);
    return i + 1;
  }
  while (i < text.size() && IsAsciiLetter(text[i])) ++i;
  if (i >= text.size() || text[i] != ';') return 0;
  const std::string_view name = text.substr(1, i - 1);
  char character;
  if (name == "lt") {
    character = '<';
  } else if (name == "gt") {
    character = '>';
  } else if (name == "amp") {
    character = '&';
  } else if (name == "quot") {
    character = '"';
  } else if (name == "apos") {
    character = '\'';
  } else {
    return 0;
  }
  out += character;
  return i + 1;
}

// Resolves the references of a text as the request's values need them; every
// reference that is not resolved is copied exactly as written.
std::string ResolveReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      const size_t length = ResolveOneReference(text.substr(i), out);
      if (length > 0) {
        i += length;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The value of a child element: its own text runs (references resolved) and
// CDATA sections in order. The parser splits text at a processing instruction;
// adjacent runs are joined before their references are resolved.
std::string ElementText(const pugi::xml_node& element) {
  std::string value;
  std::string run;
  for (const pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata) {
      run += child.value();
      continue;
    }
    if (child.type() == pugi::node_pi) continue;  // does not end the text run
    value += ResolveReferences(run);
    run.clear();
    if (child.type() == pugi::node_cdata) value += child.value();
  }
  value += ResolveReferences(run);
  return value;
}

// Only what the values need: comments and CDATA kept, every blank text kept,
// no line-end normalisation and no reference resolution (done here instead,
// with the rules above). Declarations, document types and processing
// instructions are skipped.
constexpr unsigned kParseOptions = pugi::parse_comments | pugi::parse_cdata | pugi::parse_ws_pcdata;

const std::string kEmpty;

}  // namespace

bool TDoorlockRequest::Parse(std::string_view requestText) {
  jobType_.clear();
  fields_.clear();
  const std::string text = ThroughGbk(requestText);
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) return false;
  const pugi::xml_node root = document.document_element();
  if (!root) return false;

  for (const pugi::xml_attribute attribute : root.attributes()) {
    if (EqualsIgnoringAsciiCase(attribute.name(), "type")) {
      jobType_ = std::string(TrimControlAndBlanks(ResolveReferences(attribute.value())));
      break;
    }
  }

  bool afterFirstNode = false;  // an element, comment or CDATA section has been met
  std::string run;              // text since the last such node
  const auto endRun = [&] {
    if (afterFirstNode && !IsBlank(run)) fields_.push_back(ResolveReferences(run));
    run.clear();
  };
  for (const pugi::xml_node child : root.children()) {
    switch (child.type()) {
      case pugi::node_pcdata:
        run += child.value();
        break;
      case pugi::node_element:
        endRun();
        fields_.push_back(ElementText(child));
        afterFirstNode = true;
        break;
      case pugi::node_comment:
      case pugi::node_cdata:
        endRun();
        fields_.emplace_back(child.value());
        afterFirstNode = true;
        break;
      default:  // processing instructions are not parsed; nothing else occurs here
        break;
    }
  }
  endRun();
  return true;
}

bool TDoorlockRequest::HasField(int position) const {
  return position >= 0 && position < FieldCount();
}

const std::string& TDoorlockRequest::Field(int position) const {
  return HasField(position) ? fields_[static_cast<size_t>(position)] : kEmpty;
}

bool TDoorlockRequest::TryReadDateTime(int datePosition, TDateTime* out) const {
  if (!HasField(datePosition) || !HasField(datePosition + 1)) return false;
  return TryParseDateTimeText(Field(datePosition) + " " + Field(datePosition + 1), out);
}

bool ReadBooleanText(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);

  std::string_view number = text;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  size_t digits = 0;
  size_t points = 0;
  bool nonZero = false;
  bool isNumber = !number.empty();
  for (const char c : number) {
    if (IsDigit(c)) {
      ++digits;
      nonZero = nonZero || c != '0';
    } else if (c == '.' && ++points == 1) {
      continue;
    } else {
      isNumber = false;
      break;
    }
  }
  if (isNumber && digits > 0) return nonZero;

  if (EqualsIgnoringAsciiCase(text, "true")) return true;
  return false;  // "False" in any letter case, and every other text
}
