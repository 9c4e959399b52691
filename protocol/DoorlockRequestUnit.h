#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"

// One PMS request document as the handler reads it: the job that the root's
// `type` attribute names, and the root's fields addressed by position.
//
// Reading rules:
//  - The text (UTF-8) first passes through GBK, so a character that GBK cannot
//    hold reads as '?' everywhere. It is then parsed as UTF-8 whatever an XML
//    declaration says. Nothing is normalised: line ends, blanks and
//    whitespace-only text stay as sent.
//  - The root is the first top-level element, whatever its name.
//  - JobType(): the value of the root's first attribute whose name is "type" in
//    any letter case, references resolved, then trimmed of characters with
//    codes 0 to 32 at both ends; empty when there is no such attribute.
//  - Positions count the root's child nodes from 0 in document order: every
//    child element, comment and CDATA section, and every non-blank text run
//    that follows one of those. Text before the first such node is the root's
//    own text and takes no position; blank text (only characters 0 to 32, as
//    written, before references are resolved) never takes one; processing
//    instructions take none and do not split the text around them.
//  - Values: a child element gives the concatenation of its own text and CDATA
//    children; the contents of nested elements (and comments inside it) are not
//    part of it. A comment gives its text, a CDATA section its content as
//    written, a text run its text. References are resolved in text (never in
//    comments or CDATA): &lt; &gt; &amp; &quot; &apos; and numeric references
//    (decimal, or hexadecimal after x or X) with a value from 1 to 254 become
//    their character (through GBK like all the rest); every other reference
//    stays exactly as written. Nothing is trimmed.
//
// A parsed request is never changed afterwards, so its const methods may be
// called from any thread. Failures come back as false; nothing throws except
// std::bad_alloc.
class TDoorlockRequest {
 public:
  // Reads `requestText`. False when the text holds no root element or is not
  // well-formed (a missing or wrong close tag, a broken attribute, ...); the
  // request then names no job and has no fields.
  [[nodiscard]] bool Parse(std::string_view requestText);

  const std::string& JobType() const { return jobType_; }

  // True when the root has a node at `position` (false for a negative one).
  bool HasField(int position) const;
  // The value at `position`; empty when HasField(position) is false.
  const std::string& Field(int position) const;
  int FieldCount() const { return static_cast<int>(fields_.size()); }

  // The date-time of field `datePosition`, one blank and field
  // `datePosition` + 1, read by TryParseDateTimeText. False (and *out
  // untouched) when either field is missing or the text does not read.
  [[nodiscard]] bool TryReadDateTime(int datePosition, TDateTime* out) const;

 private:
  std::string jobType_;
  std::vector<std::string> fields_;
};

// The Boolean value of a field's text. Blanks (space, tab, CR, LF) around the
// text are ignored. A number (an optional sign, then digits with at most one
// decimal point among or around them: "1", "-1", "2.5", "+.5", "3.") gives
// true unless all its digits are 0; otherwise "True" and "False" in any
// letter case give true and false; any other text, the empty text included,
// gives false.
bool ReadBooleanText(std::string_view text);
