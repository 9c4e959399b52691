/*
 * Plays the encoder's port, write and read calls on a TSimState that the caller passes in, keeping
 * nothing between calls itself. A negative Port means closed, and Slot says whether there is no
 * card, a blank one or a written one. SimWrite turns a blank or written card into a new written
 * one, which SimRead then hands back. Both check arguments first, then the port, then the slot, so
 * the first obstacle decides the result code.
 */
#include "simulator/SimDeviceUnit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "veskcom32/Veskcom32.h"

namespace {

// The buffer sizes every caller of the library shares.
constexpr auto kWriteBufferBytes = static_cast<size_t>(kVeskWriteBufferSize);
constexpr auto kLockNoChars = static_cast<size_t>(kVeskLockNoChars);
constexpr auto kCardDataChars = static_cast<size_t>(kVeskCardDataChars);
// The time text a card holds: yymmddhh.
constexpr size_t kTimeTextChars = 8;
constexpr int kMaxSerialInHour = 63;
constexpr int kMaxStoredLength = 999;

// The text in a 193-byte write buffer, or nothing when it has no NUL there.
bool WriteText(const char* buffer, std::string* text) {
  // The search stops at the buffer size, so a missing NUL shows as a full-length result and
  // nothing beyond is read.
  const size_t n = strnlen(buffer, kWriteBufferBytes);
  if (n == kWriteBufferBytes) return false;
  text->assign(buffer, n);
  return true;
}

// `value` (0 or more) in decimal, '0' in front up to `width` digits.
std::string Digits(int value, size_t width) {
  // Digits(5, 3) gives "005". A longer number is not cut, so callers limit the value first to keep
  // the card's columns fixed.
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

}  // namespace

// Uses up one queued result per call. A queued kSimOk is removed too but returns false, so that
// call runs normally and a later entry can fail a later call. With an empty queue, code is left
// unset.
bool TakeQueuedFailure(TSimState& state, TSimFunction function, int* code) {
  auto& queue = state.Queues[static_cast<size_t>(function)];
  if (queue.empty()) return false;
  *code = queue.front();
  queue.pop_front();
  return *code != kSimOk;
}

int SimSelecom(TSimState& state, int port, int baud) {
  // A refused selection leaves the port as it was.
  if (port < 0 || port >= kSimPortCount || baud != kSimBaudRate) return kSimBadArgument;
  state.Port = port;
  return kSimOk;
}

int SimClosecom(TSimState& state) {
  state.Port = -1;
  return kSimOk;
}

// Keeps the arguments as received, before any range check or padding, so values SimWrite would
// refuse are recorded as well. A null text leaves the previous record in place.
void RecordSimWrite(TSimState& state, const char* LockNo, const char* TimeText, int SerialInHour,
                    int TimeUnit, int TimeLength, int LostFlag) {
  if (LockNo == nullptr || TimeText == nullptr) return;
  TSimWrite w;
  w.LockNo.assign(LockNo, strnlen(LockNo, kWriteBufferBytes));
  w.TimeText.assign(TimeText, strnlen(TimeText, kWriteBufferBytes));
  w.SerialInHour = SerialInHour;
  w.TimeUnit = TimeUnit;
  w.TimeLength = TimeLength;
  w.LostFlag = LostFlag;
  state.LastWrite = std::move(w);
}

int SimWrite(TSimState& state, const char* LockNo, const char* TimeText, int SerialInHour,
             int TimeUnit, int TimeLength, int LostFlag) {
  std::string lockNo;
  std::string timeText;
  if (LockNo == nullptr || TimeText == nullptr || !WriteText(LockNo, &lockNo) ||
      !WriteText(TimeText, &timeText) || SerialInHour < 0 || SerialInHour > kMaxSerialInHour ||
      TimeLength < 0) {
    return kSimBadArgument;
  }
  if (state.Port < 0) return kSimPortNotOpen;
  if (state.Slot == TSimSlot::kNone) return kSimNoCard;

  // Keeps the last eight characters or pads on the left: "1234567890" becomes "34567890", and
  // "205" becomes "00000205".
  std::string cardLockNo = lockNo.size() > kLockNoChars
                               ? lockNo.substr(lockNo.size() - kLockNoChars)
                               : std::string(kLockNoChars - lockNo.size(), '0') + lockNo;
  // Cuts or pads on the right instead: "240131" becomes "24013100".
  timeText.resize(kTimeTextChars, '0');
  // Serial 5, unit 2, length 30 and no lost flag give "05", "2", "030", "0", so "0520300" follows
  // the time text. A unit outside 0 to 3 is stored as 1, and a length above 999 as 999.
  const std::string fields =
      Digits(SerialInHour, 2) + Digits(TimeUnit >= 0 && TimeUnit <= 3 ? TimeUnit : 1, 1) +
      Digits(std::min(TimeLength, kMaxStoredLength), 3) + Digits(LostFlag != 0 ? 1 : 0, 1);
  state.Slot = TSimSlot::kCard;
  state.CardLockNo = std::move(cardLockNo);
  state.CardData = timeText + fields;
  return kSimOk;
}

int SimRead(const TSimState& state, char* LockNo, char* CardData) {
  if (LockNo == nullptr || CardData == nullptr) return kSimBadArgument;
  if (state.Port < 0) return kSimPortNotOpen;
  if (state.Slot == TSimSlot::kNone) return kSimNoCard;
  if (state.Slot == TSimSlot::kBlank) return kSimBlankCard;
  const size_t lockChars = std::min(state.CardLockNo.size(), kLockNoChars);
  std::memcpy(LockNo, state.CardLockNo.data(), lockChars);
  // A full eight-character number gets no NUL, so the caller must bound its read or clear the
  // buffer beforehand.
  if (lockChars < kLockNoChars) LockNo[lockChars] = '\0';
  const size_t dataChars = std::min(state.CardData.size(), kCardDataChars);
  std::memcpy(CardData, state.CardData.data(), dataChars);
  if (dataChars < kCardDataChars) CardData[dataChars] = '\0';
  return kSimOk;
}
