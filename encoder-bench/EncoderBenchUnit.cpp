/*
 * Turns each user action of the bench into one call of the encoder library and packs the result as
 * message and status text for the caller to display. Text crosses the library boundary as GBK in
 * fixed-size buffers and is UTF-8 everywhere else. Opening, reading and releasing also update the
 * shared flags in buttons_, so these follow the latest library results; writing leaves them alone.
 * Overlong text comes back as a refused outcome, while a malformed number throws TVeskError.
 */
#include "encoder-bench/EncoderBenchUnit.h"

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "common/TextCodecUnit.h"
#include "common/VeskErrorUnit.h"
#include "encoder-bench/dllunit.h"

namespace {

constexpr std::string_view kResultMessage = "返回值: ";
constexpr std::string_view kInitStatus = "初始化反回值:";
constexpr std::string_view kReadStatus = "读卡反回值:";
constexpr std::string_view kWriteStatus = "写卡反回值:";
constexpr std::string_view kCloseStatus = "关串口反回值:";
// This message and the next spell out the limit as literal text, so they must change along with
// kVeskWriteBufferSize.
constexpr std::string_view kLockNoTooLong = "门锁编号太长（最多192字节）";
constexpr std::string_view kTimeTextTooLong = "时间太长（最多192字节）";

constexpr size_t kMaxWriteTextBytes = kVeskWriteBufferSize - 1;  // room for the NUL
constexpr size_t kSerialNoChars = 10;
constexpr size_t kTimeTextChars = 8;

using TWriteBuffer = std::array<char, kVeskWriteBufferSize>;
using TReadBuffer = std::array<char, kVeskReadBufferSize>;
static_assert(kVeskReadBufferSize > kVeskCardDataChars && kVeskReadBufferSize > kVeskLockNoChars,
              "read buffers leave room for a NUL the library may add");

TBenchOutcome Shown(int result, std::string_view status) {
  TBenchOutcome outcome;
  outcome.Called = true;
  outcome.Result = result;
  outcome.MessageText = std::string(kResultMessage) + std::to_string(result);
  outcome.StatusText = std::string(status) + std::to_string(result);
  return outcome;
}

// Leaves Called, Result and StatusText at their defaults, since no library call was made.
TBenchOutcome Refused(std::string_view message) {
  TBenchOutcome outcome;
  outcome.MessageText = std::string(message);
  return outcome;
}

// The text the library put into `buffer`: up to the first NUL, at most
// `maxBytes` bytes, as UTF-8.
std::string TakeReadText(const TReadBuffer& buffer, size_t maxBytes) {
  // strnlen keeps the scan inside the field when the library fills it completely and adds no NUL.
  return GbkToUtf8(std::string_view(buffer.data(), strnlen(buffer.data(), maxBytes)));
}

// The first `count` characters of well-formed UTF-8 text.
std::string FirstChars(const std::string& utf8, size_t count) {
  size_t end = 0;
  for (size_t taken = 0; end < utf8.size() && taken < count; ++taken) {
    // Takes the lead byte, then its continuation bytes (10xxxxxx), so no character is split: two
    // characters of "门A1" end at byte 4.
    ++end;
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
  }
  return utf8.substr(0, end);
}

// `textGbk` NUL-terminated in a zero-filled write buffer.
// REQUIRES: textGbk.size() <= kMaxWriteTextBytes.
TWriteBuffer ToWriteBuffer(const std::string& textGbk) {
  TWriteBuffer buffer{};
  std::memcpy(buffer.data(), textGbk.data(), textGbk.size());
  return buffer;
}

}  // namespace

int BenchPortIndex(std::string_view portText) {
  for (size_t i = 0; i < kBenchPortNames.size(); ++i) {
    if (kBenchPortNames[i] == portText) return static_cast<int>(i);
  }
  return -1;
}

int TextToInt32(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a '-' but no '+'; a '+' must be followed by digits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool hadPlus = digits.size() != text.size();
  int value = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value, 10);
  // ec is tested first, so a lone "+", which leaves digits empty, never reaches front(). The last
  // test rejects "+-5", which would otherwise parse as -5; "12a" fails because stop is not at the
  // end, and an overflowing number fails through ec.
  const bool whole = ec == std::errc() && stop == end && !(hadPlus && digits.front() == '-');
  if (!whole) throw TVeskError("'" + text + "' is not a valid integer value");
  return value;
}

TBenchOutcome TEncoderBench::InitPort(std::string_view portText) {
  // An unknown port name is not stopped here: its index -1 goes to the library, whose result is
  // shown.
  const int result = mif_selecom(BenchPortIndex(portText), kBenchBaudRate);
  // A failed attempt does not clear Button5; only ReleasePort does.
  if (result == 0) buttons_.Button5 = true;
  buttons_.Button7 = true;
  return Shown(result, kInitStatus);
}

TBenchOutcome TEncoderBench::ReadCard() {
  TReadBuffer lockNo{};
  TReadBuffer cardData{};
  const int result = tem_readmsdata1(lockNo.data(), cardData.data());
  TBenchOutcome outcome = Shown(result, kReadStatus);
  // The texts are taken whatever the result; the zero-filled buffers make an untouched one read as
  // empty.
  const std::string cardText = TakeReadText(cardData, kVeskCardDataChars);
  TBenchCard card;
  card.LockNo = TakeReadText(lockNo, kVeskLockNoChars);
  // Both fields start at the first character, so TimeText is the first 8 characters of SerialNo:
  // "2401021503" gives "24010215".
  card.SerialNo = FirstChars(cardText, kSerialNoChars);
  card.TimeText = FirstChars(cardText, kTimeTextChars);
  outcome.Card = std::move(card);
  buttons_.Button4 = result == 0;
  return outcome;
}

TBenchOutcome TEncoderBench::WriteCard(const TBenchWriteFields& fields) {
  const std::string lockNoGbk = Utf8ToGbk(fields.LockNo);
  // The limit counts GBK bytes, not UTF-8 ones, because that is what the buffer holds.
  if (lockNoGbk.size() > kMaxWriteTextBytes) return Refused(kLockNoTooLong);
  const std::string timeTextGbk = Utf8ToGbk(fields.TimeText);
  if (timeTextGbk.size() > kMaxWriteTextBytes) return Refused(kTimeTextTooLong);
  TWriteBuffer lockNoBuffer = ToWriteBuffer(lockNoGbk);
  TWriteBuffer timeTextBuffer = ToWriteBuffer(timeTextGbk);
  // All four numbers are parsed before the library call, so a bad one throws with nothing written.
  const int serialInHour = TextToInt32(fields.SerialInHour);
  const int timeUnit = TextToInt32(fields.TimeUnit);
  const int timeLength = TextToInt32(fields.TimeLength);
  const int lostFlag = TextToInt32(fields.LostFlag);
  const int result = tem_writemsdata1(lockNoBuffer.data(), timeTextBuffer.data(), serialInHour,
                                      timeUnit, timeLength, lostFlag);
  return Shown(result, kWriteStatus);
}

TBenchOutcome TEncoderBench::ReleasePort() {
  const int result = mif_closecom();
  // Both flags drop even when closing reports an error; Button7 keeps its value.
  buttons_.Button5 = false;
  buttons_.Button4 = false;
  return Shown(result, kCloseStatus);
}
