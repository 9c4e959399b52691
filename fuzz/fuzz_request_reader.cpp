// The request reader on arbitrary bytes, taken in as the intake takes a frame:
// bytes that are not well-formed UTF-8 become the empty text. Besides running
// clean under the sanitizers, the reader must keep its contract: a refused text
// leaves no job and no fields, positions outside the fields read as missing and
// empty, every value is well-formed UTF-8, the job name is trimmed, and a
// date-time that reads is an exact calendar moment. The same text, split at
// 0x1E bytes and written into a request with its markup escaped, must read
// back value for value.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "protocol/DoorlockRequestUnit.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_request_reader: broken: %s\n", what);
  std::abort();
}

bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// A sentinel that no date-time read can give: proves "*out untouched".
constexpr TDateTime kUntouched = -123456.75;

void CheckDateTime(const TDoorlockRequest& request, int position) {
  TDateTime t = kUntouched;
  const bool reads = request.TryReadDateTime(position, &t);
  if (!reads) {
    Check(t == kUntouched, "a failed date-time read changed its output");
    return;
  }
  Check(request.HasField(position) && request.HasField(position + 1),
        "a date-time read without both fields");
  // The text form of the moment reads back as the same moment.
  TDateTime again = kUntouched;
  Check(TryParseDateTimeText(DateTimeToText(t), &again), "a read date-time does not format back");
  Check(again == t, "a read date-time is not a whole second");
}

std::string Escaped(std::string_view text, bool attribute) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TrimControlAndBlanks(std::string_view text) {
  while (!text.empty() && IsControlOrBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsControlOrBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The text split at 0x1E as the values of a request that a PMS writes with
// every markup character escaped: the first as the type, each as one child
// element. Each must read back exactly as it went in (through GBK).
void CheckRoundTrip(std::string_view text) {
  std::vector<std::string_view> values;
  for (size_t start = 0;;) {
    const size_t end = text.find('\x1e', start);
    values.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string document = "<DoorRequest type=\"" + Escaped(values[0], true) + "\">";
  for (const std::string_view value : values) document += "<F>" + Escaped(value, false) + "</F>";
  document += "</DoorRequest>";

  TDoorlockRequest request;
  Check(request.Parse(document), "a well-formed request is refused");
  Check(request.JobType() == TrimControlAndBlanks(ThroughGbk(values[0])),
        "the type does not read back");
  Check(request.FieldCount() == static_cast<int>(values.size()), "fields lost or added");
  for (size_t i = 0; i < values.size(); ++i) {
    Check(request.Field(static_cast<int>(i)) == ThroughGbk(values[i]),
          "a field does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view text = IsWellFormedUtf8(bytes) ? bytes : std::string_view();

  TDoorlockRequest request;
  const bool parsed = request.Parse(text);
  if (!parsed) {
    Check(request.JobType().empty() && request.FieldCount() == 0, "a refused text left data");
  }

  const std::string& job = request.JobType();
  Check(IsWellFormedUtf8(job), "job type is not UTF-8");
  Check(job.empty() || (!IsControlOrBlank(job.front()) && !IsControlOrBlank(job.back())),
        "job type is not trimmed");

  const int count = request.FieldCount();
  Check(count >= 0, "negative field count");
  for (const int position : {INT_MIN, -1, count, count + 1, INT_MAX}) {
    Check(!request.HasField(position), "a field outside the positions");
    Check(request.Field(position).empty(), "a missing field is not empty");
    CheckDateTime(request, position);
  }
  for (int position = 0; position < count; ++position) {
    Check(request.HasField(position), "a field inside the positions is missing");
    const std::string& value = request.Field(position);
    Check(IsWellFormedUtf8(value), "a field value is not UTF-8");
    static_cast<void>(ReadBooleanText(value));
    CheckDateTime(request, position);
  }

  // Embedded NULs end the text for the XML reader; frames never hold one.
  if (!text.empty() && text.find('\0') == std::string_view::npos) CheckRoundTrip(text);

  // The Boolean rule on raw text, and a second parse on the same object reads
  // the same as the first.
  static_cast<void>(ReadBooleanText(text));
  TDoorlockRequest again;
  Check(again.Parse(text) == parsed, "parsing is not repeatable");
  Check(request.Parse(text) == parsed && request.FieldCount() == count &&
            request.JobType() == again.JobType(),
        "a parsed request does not reset on the next parse");
  return 0;
}
