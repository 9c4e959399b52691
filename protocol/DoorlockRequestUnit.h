#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"

// One PMS request document as the handler reads it: the job that the root's
// `type` attribute names, and the root's fields addressed by position.
// Rules: docs/reference.md, "The XML request".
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

  // The job's name; empty when the root has no `type` attribute.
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

// The Boolean value of a field's text; any text reads, as true or false.
// Rules: docs/reference.md, "Boolean fields".
bool ReadBooleanText(std::string_view text);
