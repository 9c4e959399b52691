#include "encoder/VeskDoorLockUnit.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstring>
#include <string_view>

#include "common/TextCodecUnit.h"
#include "encoder/CardNumberUnit.h"
#include "encoder/LockNumberUnit.h"
#include "encoder/OptionFormUnit.h"
#include "encoder/OptionUnit.h"
#include "settings/LogFileUnit.h"
#include "veskcom32/Veskcom32.h"

namespace {

constexpr int kBaudRate = 9600;
constexpr int kTimeUnitDays = 1;
constexpr int32_t kIssueNumberModulus = 63;
constexpr size_t kMaxWriteTextBytes = kVeskWriteBufferSize - 1;
static_assert(kMaxLockNoGbkBytes == kMaxWriteTextBytes);

// The dead card that EraseCard writes over whatever card lies on the encoder.
constexpr std::string_view kEraseLockNo = "A0729011";
constexpr std::string_view kEraseTimeText = "1990010100";
constexpr int kEraseSerialInHour = 1;
constexpr int kEraseTimeUnit = 1;
constexpr int kEraseTimeLength = 0;
constexpr int kEraseLostFlag = 0;

// Log lines, exactly as the log readers know them (note the different colons).
constexpr std::string_view kPortOpened = "串口打开成功:";
constexpr std::string_view kPortNotOpened = "串口打开失败:";
constexpr std::string_view kWriteStarted = "开始写卡";
constexpr std::string_view kWriteRefused = "写卡失败，返回: r=";
constexpr std::string_view kWriteDone = "写卡成功，CardNo=";
constexpr std::string_view kRoomNoTooLong = "写卡失败，房号超过192字节";
constexpr std::string_view kReadRefused = "读卡失败，返回：r=";
constexpr std::string_view kReadDone = "读卡成功 CardNo=";
constexpr std::string_view kEraseDone = "注销成功";
constexpr std::string_view kEraseRefused = "注销失败，返回: r=";
constexpr std::string_view kCardNoUnreadable = "卡号转换失败，读回: LockNo=";
constexpr std::string_view kCardNoUnreadableData = " CardData=";

using TWriteBuffer = std::array<char, kVeskWriteBufferSize>;
using TReadBuffer = std::array<char, kVeskReadBufferSize>;

// A NUL-terminated copy of `gbk` in a 193-byte buffer.
// REQUIRES: gbk.size() <= kMaxWriteTextBytes.
TWriteBuffer WriteBuffer(std::string_view gbk) {
  TWriteBuffer buffer{};
  std::memcpy(buffer.data(), gbk.data(), std::min(gbk.size(), kMaxWriteTextBytes));
  return buffer;
}

}  // namespace

std::mutex& DeviceLock() {
  static std::mutex mu;
  return mu;
}

TVeskDoorLock::TVeskDoorLock(TOption& option, const TLogFile& log) : option_(option), log_(log) {}

void TVeskDoorLock::ShowOption() {
  TOptionForm form(option_);
  form.exec();
}

bool TVeskDoorLock::OpenPort() {
  std::scoped_lock lock(DeviceLock());
  const int port = option_.GetPortIndex();
  // A name the port table does not know opens nothing: the library is not
  // asked to guess which port it might mean.
  portOpen_ = port >= 0 && mif_selecom(port, kBaudRate) == 0;
  Log(std::string(portOpen_ ? kPortOpened : kPortNotOpened) + option_.PortName);
  return portOpen_;
}

void TVeskDoorLock::Beep() {}

bool TVeskDoorLock::ClosePort() {
  std::scoped_lock lock(DeviceLock());
  static_cast<void>(mif_closecom());
  portOpen_ = false;
  return true;
}

bool TVeskDoorLock::IsPortOpen() {
  std::scoped_lock lock(DeviceLock());
  return portOpen_;
}

bool TVeskDoorLock::WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                              const std::string& FloorCode, const std::string& RoomNo,
                              const std::string& GuestName, TDateTime StartDate,
                              TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                              bool IsCopy, int64_t& CardNo) {
  std::optional<int32_t> issueNumber;
  return WriteCardWithIssueNumber(RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate,
                                  StartTime, EndDate, EndTime, IsCopy, CardNo, issueNumber);
}

bool TVeskDoorLock::WriteCardWithIssueNumber(
    const std::string& /*RegisterId*/, const std::string& /*BuildingCode*/,
    const std::string& /*FloorCode*/, const std::string& RoomNo, const std::string& /*GuestName*/,
    TDateTime StartDate, TDateTime StartTime, TDateTime EndDate, TDateTime /*EndTime*/, bool IsCopy,
    int64_t& CardNo, std::optional<int32_t>& IssueNumber) {
  std::scoped_lock lock(DeviceLock());
  Log(std::string(kWriteStarted));
  const std::string roomNoGbk = Utf8ToGbk(RoomNo);
  // Refused before the counter moves: the room number could not reach the
  // encoder whole, and a card for a cut room number would open the wrong door.
  if (roomNoGbk.size() > kMaxLockNoGbkBytes) {
    Log(std::string(kRoomNoTooLong));
    return false;
  }
  const std::string hour = FormatDateTime("hh", StartTime);
  const std::string timeText = FormatDateTime("yymmdd", StartDate) + hour;
  const int32_t serial = GetNextXHLocked(hour);  // saved before the encoder is touched
  TWriteBuffer lockNoBuffer = WriteBuffer(roomNoGbk);
  TWriteBuffer timeBuffer = WriteBuffer(timeText);
  const int64_t days = DaysBetween(EndDate, StartDate) + 1;
  const int timeLength = static_cast<int>(std::min<int64_t>(days, INT_MAX));
  const int r = tem_writemsdata1(lockNoBuffer.data(), timeBuffer.data(), serial, kTimeUnitDays,
                                 timeLength, IsCopy ? 0 : 1);
  if (r != 0) {
    Log(std::string(kWriteRefused) + std::to_string(r));
    return false;
  }
  std::string lockNoGbk;
  std::string cardDataGbk;
  static_cast<void>(ReadBackLocked(&lockNoGbk, &cardDataGbk));  // the code is not examined
  const std::optional<int64_t> cardNo = CardNoOrLog(lockNoGbk, cardDataGbk);
  if (!cardNo) return false;
  CardNo = *cardNo;
  IssueNumber = serial;
  Log(std::string(kWriteDone) + std::to_string(*cardNo));
  return true;
}

bool TVeskDoorLock::ReadCard(int64_t& CardNo) {
  std::scoped_lock lock(DeviceLock());
  std::string lockNoGbk;
  return ReadLocked(&CardNo, &lockNoGbk);
}

bool TVeskDoorLock::ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& LockNo) {
  std::string lockNoGbk;
  {
    std::scoped_lock lock(DeviceLock());
    if (!ReadLocked(&CardNo, &lockNoGbk)) return false;
  }
  LockNo = GbkToUtf8(lockNoGbk);
  return true;
}

bool TVeskDoorLock::ReadLocked(int64_t* CardNo, std::string* lockNoGbk) {
  std::string cardDataGbk;
  const int r = ReadBackLocked(lockNoGbk, &cardDataGbk);
  if (r != 0) {
    Log(std::string(kReadRefused) + std::to_string(r));
    return false;
  }
  const std::optional<int64_t> cardNo = CardNoOrLog(*lockNoGbk, cardDataGbk);
  if (!cardNo) return false;
  *CardNo = *cardNo;
  Log(std::string(kReadDone) + std::to_string(*cardNo));
  return true;
}

bool TVeskDoorLock::EraseCard() {
  std::scoped_lock lock(DeviceLock());
  TWriteBuffer lockNoBuffer = WriteBuffer(kEraseLockNo);
  TWriteBuffer timeBuffer = WriteBuffer(kEraseTimeText);
  const int r = tem_writemsdata1(lockNoBuffer.data(), timeBuffer.data(), kEraseSerialInHour,
                                 kEraseTimeUnit, kEraseTimeLength, kEraseLostFlag);
  if (r != 0) {
    Log(std::string(kEraseRefused) + std::to_string(r));
    return false;
  }
  Log(std::string(kEraseDone));
  return true;
}

int32_t TVeskDoorLock::GetNextXHLocked(const std::string& Hour) {
  // The counter is keyed by the hour of day alone: the first card of another
  // hour restarts it, whatever the date.
  if (Hour != option_.CurrentHour) {
    option_.CurrentXH = 0;
    option_.CurrentHour = Hour;
  }
  // Truncating remainder, so 62 is followed by 0 and 63 is never given out.
  // Computed in 64 bits: a hand-edited counter at the top of its range must
  // not overflow.
  option_.CurrentXH =
      static_cast<int32_t>((static_cast<int64_t>(option_.CurrentXH) + 1) % kIssueNumberModulus);
  // Invariant: the counter is never below 0 (TOption::Load reads a negative one
  // as unreadable), so the number handed to the library is within 0 to 62.
  assert(option_.CurrentXH >= 0 && option_.CurrentXH < kIssueNumberModulus);
  option_.Save();  // one durable update holds both the hour and the number
  return option_.CurrentXH;
}

int TVeskDoorLock::ReadBackLocked(std::string* lockNoGbk, std::string* cardDataGbk) {
  // Larger than what is taken from them and zero-filled: a library may write a
  // NUL after the text, and texts without one still end inside the buffer.
  TReadBuffer lockNoBuffer{};
  TReadBuffer cardDataBuffer{};
  const int r = tem_readmsdata1(lockNoBuffer.data(), cardDataBuffer.data());
  lockNoGbk->assign(lockNoBuffer.data(), strnlen(lockNoBuffer.data(), kVeskLockNoChars));
  cardDataGbk->assign(cardDataBuffer.data(), strnlen(cardDataBuffer.data(), kVeskCardDataChars));
  return r;
}

std::optional<int64_t> TVeskDoorLock::CardNoOrLog(const std::string& lockNoGbk,
                                                  const std::string& cardDataGbk) const {
  std::optional<int64_t> cardNo = CardNumberFromTexts(lockNoGbk, cardDataGbk);
  if (!cardNo) {
    Log(std::string(kCardNoUnreadable) + GbkToUtf8(lockNoGbk) + std::string(kCardNoUnreadableData) +
        GbkToUtf8(cardDataGbk));
  }
  return cardNo;
}

void TVeskDoorLock::Log(const std::string& text) const { log_.WriteLine(text); }
