// The key records as card jobs, one table of cases, each against a recording
// device and a real record store (Client.db in a fresh folder): the answer
// byte for byte (AS and CT of every outcome), what reached the encoder, what
// was recorded and the lines of the log.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cardjobs/testing/RecordingDoorlockUnit.h"
#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/VeskErrorUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fiaslink/FiasKeyJobsUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using vesk_testing::At;
using TTexts = std::vector<std::string>;

using vesk_testing::TRecordingDoorlock;

// What reached the device, one text a call: "write <room>|<building>|<floor>|
// <register>|<guest>|<start>|<end>|new" (or "|copy"), "read", "erase". A key
// job writes one moment for both the date and the time of each end.
TTexts CallsOf(const TRecordingDoorlock& device) {
  TTexts texts;
  // Counts the writes already turned into text, so that the nth "WriteCard" in Calls is paired
  // with the nth entry of Writes.
  size_t write = 0;
  for (const std::string& call : device.Calls) {
    // A "WriteCard" with no entry left in Writes falls through to the last branch and shows as the
    // bare call name, which no case expects.
    if (call == "WriteCard" && write < device.Writes.size()) {
      const TRecordingDoorlock::TWrite& w = device.Writes[write++];
      // The text below prints only StartDate and EndDate, so a time argument that differs from its
      // date argument has to be caught here.
      EXPECT_EQ(w.StartDate, w.StartTime);
      EXPECT_EQ(w.EndDate, w.EndTime);
      texts.push_back("write " + w.RoomNo + "|" + w.BuildingCode + "|" + w.FloorCode + "|" +
                      w.RegisterId + "|" + w.GuestName + "|" + DateTimeToText(w.StartDate) + "|" +
                      DateTimeToText(w.EndDate) + (w.IsCopy ? "|copy" : "|new"));
    } else if (call == "ReadCardWithLockNo") {
      texts.emplace_back("read");
    } else if (call == "EraseCard") {
      texts.emplace_back("erase");
    } else {
      // Any other call keeps its own name, so a call that a case did not foresee breaks the
      // comparison instead of being dropped.
      texts.push_back(call);
    }
  }
  return texts;
}

// The request that the cases vary through With. GA is the day of the bench clock, hence not after
// today, which makes the check-in the clock's 14:30 and not midnight. The bar at the end is
// required: With inserts in front of it.
const std::string kKeyRequest =
    "KR|KC2|KTN|RN305|WSFRONT1|GA250601|GD250604|DT11:00|G#48812|GNDoe, J|DA250601|TI143000|";
// Room numbers and lock numbers differ, so an answer or a write shows which of the two was used.
// A101 and B101 share the lock number 0101, which gives the key-read test a lock that fits several
// rooms.
const std::string kRoomMap =
    "PmsRoom,LockNo,BuildingCode,FloorCode\r\n305,0305,01,03\r\nA101,0101,A,1\r\n"
    "B101,0101,B,1\r\n";

// `request` with field `id` given the value `value`, or taken out (nullopt).
std::string With(std::string request, const std::string& id,
                 const std::optional<std::string>& value) {
  // Searching with the leading bar keeps the id from matching inside another field's value.
  // Changing KC to 7 in "KR|KC2|KTN|" finds the bar at 2 and the next one at 6, erases "|KC2" and
  // leaves "KR|KTN|"; the insert then gives "KR|KTN|KC7|".
  const size_t at = request.find("|" + id);
  if (at != std::string::npos) {
    const size_t end = request.find('|', at + 1);
    request.erase(at, end - at);
  }
  // A changed field moves to the end of the record, so the cases also show that the answers do not
  // depend on the order of the request's fields. An empty value still adds the bare id, which is
  // how the empty RN differs from the missing one.
  if (value) request.insert(request.size() - 1, "|" + id + *value);
  return request;
}

// A fresh folder with Client.db and the day's log, the clock at 2025-06-01
// 14:30:00, both record switches on, KeyCoder 2 and a room map; the case
// changes what it needs before Run.
class TBench {
 public:
  TBench() {
    // The answers take DA and TI from the process clock and the jobs take the check-in from it, so
    // a fixed clock is what makes the expected texts constant.
    SetProcessClock(&clock_);
    // Copy cards are refused without this switch, so the copy case depends on it; cases that need
    // the other behaviour turn it off in Arrange.
    Settings.UseNativeDoorlockDb = true;
    Settings.SaveDoorlockRecord = true;
    Option.KeyCoder = "2";
    Option.HasRoomMap = true;
    EXPECT_TRUE(Option.RoomMap.Parse(kRoomMap).IsOk());
    Store.Open();
    // The card 0x10124010113, written with issue number 42 (0x2A) unless the
    // case says otherwise; room 305's lock number on the card read.
    Device->IssueNumber = 42;
    // The map turns this into room 305, while the key-read case without a map gets the text itself
    // back.
    Device->ReadLockNo = "0305";
  }
  // The body of a destructor runs before the members are destroyed, so the process clock stops
  // pointing at clock_ while clock_ still exists.
  ~TBench() { SetProcessClock(nullptr); }
  TBench(const TBench&) = delete;
  TBench& operator=(const TBench&) = delete;

  // The answer's data between STX and ETX, or "" without an answer.
  std::string Run(const std::string& requestData, bool stopping = false) {
    // The type is a placeholder that parsing replaces; TFiasRecord is built with a type here
    // before the real one is known.
    TFiasRecord request{"??"};
    EXPECT_TRUE(ParseFiasRecord(requestData, TFiasEncoding::kUtf8, &request).IsOk());
    // The jobs keep references and pointers to the bench's members and are built anew on each run,
    // so whatever Arrange changed is in force. A Device that was reset becomes a null pointer,
    // which is the "no device" case.
    const TFiasKeyJobs jobs(Option, Device ? &*Device : nullptr, &Store, &log_, &Settings);
    // The stop flag is constant for the whole run: a case either has shut-down under way from the
    // start or does not have it at all.
    const std::optional<TFiasRecord> answer = jobs.Handle(request, [stopping] { return stopping; });
    if (!answer) return "";
    const std::string frame = WriteFiasRecord(*answer, TFiasEncoding::kUtf8);
    // Drops the first and the last byte of the frame, its STX and ETX.
    return frame.substr(1, frame.size() - 2);
  }

  // The day's log, each line without its time stamp.
  TTexts Log() const {
    TTexts lines;
    // The log file holds GBK bytes, while the expected lines in this source are UTF-8, so the text
    // is converted before it is cut into lines.
    const std::string text = GbkToUtf8(ReadFileBytes(log_.FileName));
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      // The time stamp takes 19 characters and the space after it one more, hence 20; the length
      // is reduced by the same 20 to stop in front of the line break.
      lines.push_back(text.substr(at + 20, end - at - 20));  // after "yyyy-mm-dd hh:nn:ss "
      at = end + 2;
    }
    return lines;
  }

  // The issued-card records, one text per row.
  TTexts Records() const {
    TTexts rows;
    sqlite3* db = nullptr;
    // Reads through a connection of its own instead of through Store, so the rows compared are
    // those that reached the database file.
    sqlite3_open_v2((Dir / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "select RegisterId, CardNo, RoomNo, LastCheckInTime, CheckInTime, "
                       "CheckOutTime, IsCopy, GuestName from T_IssueCardRecord order by rowid",
                       -1, &stmt, nullptr);
    // When the statement cannot be prepared, SQLite leaves stmt null and the result is an empty
    // list. The case that overwrites Client.db with plain bytes relies on this for its empty
    // Records.
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto text = [stmt](int col) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
      };
      // The three times are stored as TDateTime numbers and are printed as text, so a failed
      // comparison can be read directly. The first of them is the stay's start, the second the
      // check-in of this issue; they differ for a copy card.
      rows.push_back(text(0) + "|" + text(1) + "|" + text(2) + "|" +
                     DateTimeToText(sqlite3_column_double(stmt, 3)) + "|" +
                     DateTimeToText(sqlite3_column_double(stmt, 4)) + "|" +
                     DateTimeToText(sqlite3_column_double(stmt, 5)) + "|" +
                     std::to_string(sqlite3_column_int(stmt, 6)) + "|" + text(7));
    }
    // Finalizing a null statement does nothing, so the path of the failed prepare needs no branch
    // of its own.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // Declared first because the paths of the settings, the log and the store are built from it.
  // Members are destroyed in reverse order, so the folder also outlives the store that works in
  // it.
  TTempDir Dir;
  TSysOption Settings{(Dir / "Option.ini").string()};
  TFiasLinkOption Option;
  // Optional so that a case can take the device away with reset().
  std::optional<TRecordingDoorlock> Device{std::in_place};

 private:
  TFixedClock clock_{At(2025, 6, 1, 14, 30, 0)};
  // The name carries the day of clock_; Log() reads the file back through the FileName of this
  // object.
  TLogFile log_{Dir / "20250601.LOG", nullptr};

 public:
  // Has to follow log_, whose address it receives, and is public for the cases that prepare a
  // stay. That is why a second public section stands after the private members.
  TDoorlockRecordManager Store{Dir / "Client.db", &log_};
};

// One request with its complete expected outcome. Calls, Records and Log are compared as whole
// lists, so an extra write, row or log line fails a case just as a missing one does.
struct TCase {
  const char* Name;
  std::string Request;
  // Runs after the bench is set up and before the request; null when the defaults of TBench fit.
  std::function<void(TBench&)> Arrange;
  std::string Answer;  // "" when none
  TTexts Calls;        // what reached the device
  TTexts Records;      // T_IssueCardRecord afterwards
  TTexts Log;          // the day's log afterwards
  // Last and with a default, so only the shut-down case has to spell it out.
  bool Stopping = false;
};

// The value of $2 is the card number 0x10124010113 without leading zeros followed by issue number
// 42 as two digits: "10124010113" and "2A" give "101240101132A".
const std::string kOkAnswer =
    "KA|ASOK|CTCard encoded|KC2|WSFRONT1|G#48812|DA250601|TI143000|$2101240101132A|";
// The room map turned RN 305 into lock 0305, building 01 and floor 03. The start is the clock's
// time, the end is GD 250604 at DT 11:00.
const std::string kNewWrite =
    "write 0305|01|03|48812|Doe, J|2025-06-01 14:30:00|2025-06-04 11:00:00|new";
// 1104410640659 is 0x10124010113 in decimal. The room is stored as building, floor and lock number
// joined: 01, 03 and 0305 give 01030305.
const std::string kNewRecord =
    "48812|1104410640659|01030305|2025-06-01 14:30:00|2025-06-01 14:30:00|2025-06-04 "
    "11:00:00|0|Doe, J";

// Builds lock numbers at the encoder's limit: 房 takes two bytes in GBK and three in UTF-8, so 96
// of them are 192 and 288 bytes. The limit counts the GBK bytes, and one more digit makes 193 and
// is refused.
std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The KA answer without $2, which also serves the OK cases that carry none. KC2 is fixed in it, so
// cases with another KC write their answer out in full.
std::string Refused(const std::string& as, const std::string& ct) {
  return "KA|AS" + as + "|CT" + ct + "|KC2|WSFRONT1|G#48812|DA250601|TI143000|";
}

// Runs each request through Handle and compares the four visible effects: answer, encoder calls,
// records and log. The cases go from written cards over failures of the encoder or the store and
// an unusable device to requests refused before a job exists. KM stands at the end because its
// refusal has the same form as that of a KR.
TEST(FiasKeyJobsTest, KeyRequestsAnswerByOutcome) {
  const std::vector<TCase> cases = {
      {"a new card",
       kKeyRequest,
       nullptr,
       kOkAnswer,
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"a copy card carries the room's stored start",
       With(kKeyRequest, "KT", "D"),
       [](TBench& t) {
         // The key has to be building, floor and lock number joined, as the issue looks the room
         // up by it. The copy then starts at this 09:15 of the day before, while its record keeps
         // 14:30 as the time of its own check-in.
         static_cast<void>(t.Store.AddRoom("01030305", At(2025, 5, 31, 9, 15)));
         // 7 is padded to "07", so $2 ends in 07 where the new card's ends in 2A.
         t.Device->IssueNumber = 7;  // the same card number as the new card's, its own $2
       },
       "KA|ASOK|CTCopy card encoded|KC2|WSFRONT1|G#48812|DA250601|TI143000|$21012401011307|",
       {"write 0305|01|03|48812|Doe, J|2025-05-31 09:15:00|2025-06-04 11:00:00|copy"},
       {"48812|1104410640659|01030305|2025-05-31 09:15:00|2025-06-01 14:30:00|2025-06-04 "
        "11:00:00|1|Doe, J"},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"no $2 when the KR brought its own",
       With(kKeyRequest, "$2", "1234567890123456"),
       nullptr,
       Refused("OK", "Card encoded"),
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"a device that cannot tell the issue number gives the card number alone",
       kKeyRequest,
       [](TBench& t) { t.Device->IssueNumber.reset(); },
       "KA|ASOK|CTCard encoded|KC2|WSFRONT1|G#48812|DA250601|TI143000|$210124010113|",
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"no $2 when CardIdInAnswer is 0",
       kKeyRequest,
       [](TBench& t) { t.Option.CardIdInAnswer = false; },
       Refused("OK", "Card encoded"),
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"without a room map RN is the lock number, no building or floor",
       With(kKeyRequest, "RN", "0305"),
       [](TBench& t) { t.Option.HasRoomMap = false; },
       kOkAnswer,
       {"write 0305|||48812|Doe, J|2025-06-01 14:30:00|2025-06-04 11:00:00|new"},
       {"48812|1104410640659|0305|2025-06-01 14:30:00|2025-06-01 14:30:00|2025-06-04 "
        "11:00:00|0|Doe, J"},
       {"新建房间0305", "房间(0305)发卡成功"}},
      {"a card made ahead of arrival starts on the arrival day",
       With(With(kKeyRequest, "GA", "250603"), "DT", std::nullopt),
       [](TBench& t) {
         t.Settings.UseNativeDoorlockDb = false;
         // GA 250603 is after today, so the check-in is that day at 00:00, and 30 minutes earlier
         // is 23:30 on 2025-06-02. The margin may thus move the start to the day before the
         // arrival.
         t.Settings.DelayMinutes = 30;
         // Added to the check-out: with DT taken out the default time of 12:00 applies, and 15
         // minutes more give the expected 12:15.
         t.Settings.DelayMinutes2 = 15;
       },
       kOkAnswer,
       {"write 0305|01|03|48812|Doe, J|2025-06-02 23:30:00|2025-06-04 12:15:00|new"},
       {"48812|1104410640659|01030305|2025-06-02 23:30:00|2025-06-02 23:30:00|2025-06-04 "
        "12:15:00|0|Doe, J"},
       {"房间(0305)发卡成功"}},
      {"an arrival today or before, or none, starts now",
       With(With(kKeyRequest, "GA", std::nullopt), "DT", "0915"),
       [](TBench& t) { t.Settings.UseNativeDoorlockDb = false; },
       kOkAnswer,
       {"write 0305|01|03|48812|Doe, J|2025-06-01 14:30:00|2025-06-04 09:15:00|new"},
       {"48812|1104410640659|01030305|2025-06-01 14:30:00|2025-06-01 14:30:00|2025-06-04 "
        "09:15:00|0|Doe, J"},
       {"房间(0305)发卡成功"}},
      {"any KC is served by a desk without KeyCoder",
       With(kKeyRequest, "KC", "7"),
       [](TBench& t) { t.Option.KeyCoder.clear(); },
       "KA|ASOK|CTCard encoded|KC7|WSFRONT1|G#48812|DA250601|TI143000|$2101240101132A|",
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"KC01 is KeyCoder 1: all digits match by value",
       With(kKeyRequest, "KC", "01"),
       [](TBench& t) { t.Option.KeyCoder = "1"; },
       "KA|ASOK|CTCard encoded|KC01|WSFRONT1|G#48812|DA250601|TI143000|$2101240101132A|",
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"KC2 is KeyCoder 0002",
       kKeyRequest,
       [](TBench& t) { t.Option.KeyCoder = "0002"; },
       kOkAnswer,
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"a 192-byte lock number in GBK is written (288 bytes of UTF-8)",
       With(kKeyRequest, "RN", Repeated("房", 96)),
       [](TBench& t) { t.Option.HasRoomMap = false; },
       kOkAnswer,
       {"write " + Repeated("房", 96) +
        "|||48812|Doe, J|2025-06-01 14:30:00|2025-06-04 11:00:00|new"},
       {"48812|1104410640659|" + Repeated("房", 96) +
        "|2025-06-01 14:30:00|2025-06-01 14:30:00|2025-06-04 11:00:00|0|Doe, J"},
       {"新建房间" + Repeated("房", 96), "房间(" + Repeated("房", 96) + ")发卡成功"}},
      {"a request's DA that does not read refuses nothing",
       With(kKeyRequest, "DA", "25-06-01"),
       nullptr,
       kOkAnswer,
       {kNewWrite},
       {kNewRecord},
       {"FIAS KR：DA 的值无法识别：25-06-01，已忽略（制卡只用本机时钟）", "新建房间01030305",
        "房间(0305)发卡成功"}},
      {"a request's TI with colons refuses nothing",
       With(kKeyRequest, "TI", "14:30:05"),
       nullptr,
       kOkAnswer,
       {kNewWrite},
       {kNewRecord},
       {"FIAS KR：TI 的值无法识别：14:30:05，已忽略（制卡只用本机时钟）", "新建房间01030305",
        "房间(0305)发卡成功"}},
      {"a KR without KC is served",
       With(kKeyRequest, "KC", std::nullopt),
       nullptr,
       "KA|ASOK|CTCard encoded|KC|WSFRONT1|G#48812|DA250601|TI143000|$2101240101132A|",
       {kNewWrite},
       {kNewRecord},
       {"新建房间01030305", "房间(0305)发卡成功"}},
      {"check-out made later than check-in by the margins",
       With(With(kKeyRequest, "GD", "250601"), "DT", "14:00"),
       [](TBench& t) {
         t.Settings.UseNativeDoorlockDb = false;
         // The check-out at 14:00 lies before the clock's 14:30, but the margin moves the check-in
         // back to 13:30. The stay is judged after the margins, so this card is written and not
         // refused.
         t.Settings.DelayMinutes = 60;
       },
       kOkAnswer,
       {"write 0305|01|03|48812|Doe, J|2025-06-01 13:30:00|2025-06-01 14:00:00|new"},
       {"48812|1104410640659|01030305|2025-06-01 13:30:00|2025-06-01 13:30:00|2025-06-01 "
        "14:00:00|0|Doe, J"},
       {"房间(0305)发卡成功"}},

      // The encoder or the store failed: RY, and a write that reached the
      // encoder is recorded as an XML issue is.
      {"the encoder refused the write",
       kKeyRequest,
       [](TBench& t) { t.Device->WriteResult = false; },
       Refused("RY", "Card not encoded, retry"),
       {kNewWrite},
       {"48812|0|01030305|2025-06-01 14:30:00|2025-06-01 14:30:00|2025-06-04 11:00:00|0|Doe, J"},
       {"房间(0305)发卡失败"}},
      {"the copy card's stored start could not be looked up",
       With(kKeyRequest, "KT", "D"),
       [](TBench& t) { WriteFileBytes(t.Dir / "Client.db", std::string(4096, 'x')); },
       Refused("RY", "Stored stay unavailable, retry"),
       {},
       {},
       {"file is not a database", "房间(0305)发卡失败"}},
      {"shut-down began",
       kKeyRequest,
       nullptr,
       Refused("RY", "Interface closing, retry later"),
       {},
       {},
       {"接口监听服务器正在停止，本次操作未执行", "FIAS 拒绝 KR，回复 RY：接口正在关闭"},
       /*Stopping=*/true},

      // The device could not be used: UR, nothing called, nothing recorded.
      {"no device",
       kKeyRequest,
       [](TBench& t) { t.Device.reset(); },
       Refused("UR", "No encoder"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：没有门锁设备"}},
      {"the port is not open",
       kKeyRequest,
       [](TBench& t) { t.Device->PortOpen = false; },
       Refused("UR", "Encoder port not open"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：编码器串口未打开"}},
      {"the issue counter cannot be saved",
       kKeyRequest,
       [](TBench& t) {
         // Thrown from inside the device's call, so the write already stands among the calls, yet
         // no row follows. TVeskError is caught ahead of std::exception, which is what selects
         // "Issue counter not saved" over the general "Interface error".
         t.Device->DuringCall = [] { throw TVeskError("Unable to write to /opt/Option.ini"); };
       },
       Refused("UR", "Issue counter not saved"),
       {kNewWrite},
       {},
       {"FIAS 未完成 KR，回复 UR：Unable to write to /opt/Option.ini"}},

      // Refused requests: UR, one line, no encoder call, no record.
      {"KT O",
       With(kKeyRequest, "KT", "O"),
       nullptr,
       Refused("UR", "One-shot keys not supported"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：不支持一次性钥匙 KTO"}},
      {"another KT",
       With(kKeyRequest, "KT", "X"),
       nullptr,
       Refused("UR", "Unknown key type"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：钥匙类型 KTX 无法识别"}},
      {"no KT",
       With(kKeyRequest, "KT", std::nullopt),
       nullptr,
       Refused("UR", "Unknown key type"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：钥匙类型 KT 无法识别"}},
      {"K# over 1",
       With(kKeyRequest, "K#", "2"),
       nullptr,
       Refused("UR", "One key per request"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：K# 为 2，每个请求只制一张卡"}},
      {"K# not a number",
       With(kKeyRequest, "K#", "x"),
       nullptr,
       Refused("UR", "Unreadable key count"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：K# 的值无法识别：x"}},
      {"no RN",
       With(kKeyRequest, "RN", std::nullopt),
       nullptr,
       Refused("UR", "Room number missing"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：缺少房号 RN"}},
      {"an empty RN",
       With(kKeyRequest, "RN", ""),
       nullptr,
       Refused("UR", "Room number missing"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：缺少房号 RN"}},
      {"no GD",
       With(kKeyRequest, "GD", std::nullopt),
       nullptr,
       Refused("UR", "Departure date missing"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：缺少离店日期 GD"}},
      {"GD not a date",
       With(kKeyRequest, "GD", "250631"),
       nullptr,
       Refused("UR", "Unreadable date or time"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：GD 的值无法识别：250631"}},
      {"DT not a time",
       With(kKeyRequest, "DT", "25:00"),
       nullptr,
       Refused("UR", "Unreadable date or time"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：DT 的值无法识别：25:00"}},
      {"GA not a date",
       With(kKeyRequest, "GA", "2506"),
       nullptr,
       Refused("UR", "Unreadable date or time"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：GA 的值无法识别：2506"}},
      {"an unreadable DA or TI is logged even when the request is refused",
       With(With(kKeyRequest, "TI", "1430"), "GD", std::nullopt),
       nullptr,
       Refused("UR", "Departure date missing"),
       {},
       {},
       {"FIAS KR：TI 的值无法识别：1430，已忽略（制卡只用本机时钟）",
        "FIAS 拒绝 KR，回复 UR：缺少离店日期 GD"}},
      {"check-out not after check-in",
       With(With(kKeyRequest, "GD", "250601"), "DT", "14:30"),
       nullptr,
       Refused("UR", "Departure not after arrival"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：离店时间不晚于入住时间（含 DelayMinutes 调整）"}},
      {"check-out not after check-in once the margins apply",
       With(With(kKeyRequest, "GD", "250601"), "DT", "15:00"),
       [](TBench& t) {
         // The check-in becomes 14:30 plus 31 minutes, 15:01, which is past the check-out at
         // 15:00. Without the margin the same request would pass.
         t.Settings.DelayMinutes = -31;  // a negative margin moves the check-in later
       },
       Refused("UR", "Departure not after arrival"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：离店时间不晚于入住时间（含 DelayMinutes 调整）"}},
      {"a room not in the map",
       With(kKeyRequest, "RN", "0305"),
       nullptr,
       Refused("UR", "Room not in room map"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：房号 0305 不在 RoomMap.csv 中"}},
      {"another KC",
       With(kKeyRequest, "KC", "3"),
       nullptr,
       "KA|ASUR|CTOther key coder|KC3|WSFRONT1|G#48812|DA250601|TI143000|",
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：KC3 不是本机编码器（KeyCoder=2）"}},
      {"a KC that is not all digits matches exactly",
       With(kKeyRequest, "KC", "A01"),
       [](TBench& t) { t.Option.KeyCoder = "A1"; },
       "KA|ASUR|CTOther key coder|KCA01|WSFRONT1|G#48812|DA250601|TI143000|",
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：KCA01 不是本机编码器（KeyCoder=A1）"}},
      {"a lock number the encoder can never take",
       With(kKeyRequest, "RN", Repeated("房", 96) + "7"),
       [](TBench& t) { t.Option.HasRoomMap = false; },
       Refused("UR", "Lock number too long"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：锁号超过编码器可写的 192 字节（GBK）"}},
      {"a copy card without UseNativeDoorlockDb",
       With(kKeyRequest, "KT", "D"),
       [](TBench& t) { t.Settings.UseNativeDoorlockDb = false; },
       Refused("UR", "Copy keys need stored stays"),
       {},
       {},
       {"FIAS 拒绝 KR，回复 UR：复制卡 KTD 需要 UseNativeDoorlockDb=1"}},
      {"KM",
       "KM|KC2|RN305|WSFRONT1|G#48812|GD250605|DA250601|TI143000|",
       nullptr,
       Refused("UR", "Key change not supported"),
       {},
       {},
       {"FIAS 拒绝 KM，回复 UR：不支持 KM（离线门锁的卡无法修改）"}},
  };
  for (const TCase& c : cases) {
    // Adds the case's name to each failure message, since all cases share the same lines below.
    SCOPED_TRACE(c.Name);
    // A new bench for each case gives it its own folder, database and log, so no row or line
    // carries over and the order of the cases does not matter.
    TBench bench;
    if (c.Arrange) c.Arrange(bench);
    EXPECT_EQ(bench.Run(c.Request, c.Stopping), c.Answer);
    // A case that removed the device has nothing to ask for calls and is compared as an empty
    // list.
    EXPECT_EQ(bench.Device ? CallsOf(*bench.Device) : TTexts{}, c.Calls);
    // Read only after Run has returned, when the job has finished its recording and logging.
    EXPECT_EQ(bench.Records(), c.Records);
    EXPECT_EQ(bench.Log(), c.Log);
  }
}

TEST(FiasKeyJobsTest, AnEncoderNotFreeWithinTheWaitAnswersBusy) {
  TBench bench;
  // With no time to wait, the lock held below is reported as busy at once, and the 0 appears in
  // the log lines.
  bench.Option.BusyWaitSeconds = 0;
  std::unique_lock<TTimedMutex> other(DoorlockJobLock());  // a job of another front end
  // Run goes to another thread because this one already holds the job lock. Calling get() at once
  // waits for it, so the bench is still used by one thread at a time.
  EXPECT_EQ(std::async(std::launch::async, [&] { return bench.Run(kKeyRequest); }).get(),
            Refused("BY", "Encoder busy"));
  // A busy KZ is answered by a KZ record and not by a KA, with RN present but empty because no
  // card was read.
  EXPECT_EQ(std::async(std::launch::async,
                       [&] { return bench.Run("KZ|KC2|WSFRONT1|DA250601|TI143000|"); })
                .get(),
            "KZ|ASBY|CTEncoder busy|KC2|WSFRONT1|DA250601|TI143000|RN|");
  EXPECT_TRUE(bench.Device->Calls.empty());
  EXPECT_TRUE(bench.Records().empty());
  // Both runs share one bench, so the log holds one line for each request, in the order they were
  // made.
  EXPECT_EQ(bench.Log(), (TTexts{"FIAS 拒绝 KR，回复 BY：编码器 0 秒内未空闲",
                                 "FIAS 拒绝 KZ，回复 BY：编码器 0 秒内未空闲"}));
}

// The first request names this desk's KeyCoder and is acknowledged, the second names coder 3 and
// is refused. Neither starts a job, so the device's list of calls and the record table stay empty
// in both cases.
TEST(FiasKeyJobsTest, KeyDeleteIsAcknowledgedWithoutTheEncoder) {
  TBench bench;
  EXPECT_EQ(bench.Run("KD|KC2|RN305|WSFRONT1|G#48812|DA250601|TI143000|"),
            "KA|ASOK|CTKey delete noted|KC2|WSFRONT1|G#48812|DA250601|TI143000|");
  EXPECT_EQ(bench.Run("KD|KC3|RN305|WSFRONT1|G#48812|DA250601|TI143000|"),
            "KA|ASUR|CTOther key coder|KC3|WSFRONT1|G#48812|DA250601|TI143000|");
  EXPECT_TRUE(bench.Device->Calls.empty());
  EXPECT_TRUE(bench.Records().empty());
  EXPECT_EQ(bench.Log(), (TTexts{"FIAS KD：房间 305 的钥匙删除已确认，编码器无需写卡",
                                 "FIAS 拒绝 KD，回复 UR：KC3 不是本机编码器（KeyCoder=2）"}));
}

// Covers how a lock number becomes a room: exactly one match in the map gives RN its room, none or
// several leave RN empty and let CT name the lock. AS stays OK in those two cases, because the
// card itself was read.
TEST(FiasKeyJobsTest, KeyReadNamesTheRoomOfTheLockNumberRead) {
  // Carries no G#, and the expected answers have none either: a KZ answer leaves the reservation
  // out.
  const std::string read = "KZ|KC2|WSFRONT1|DA250601|TI143000|";
  const struct {
    const char* Name;
    std::function<void(TBench&)> Arrange;
    std::string Answer;
  } cases[] = {
      {"the room of the lock number", nullptr,
       "KZ|ASOK|CTCard read|KC2|WSFRONT1|DA250601|TI143000|RN305|"},
      {"without a map, the lock number itself", [](TBench& t) { t.Option.HasRoomMap = false; },
       "KZ|ASOK|CTCard read|KC2|WSFRONT1|DA250601|TI143000|RN0305|"},
      {"a lock number the map does not hold (a padding library)",
       [](TBench& t) { t.Device->ReadLockNo = "00000305"; },
       "KZ|ASOK|CTLock 00000305 not in room map|KC2|WSFRONT1|DA250601|TI143000|RN|"},
      {"a lock number of several rooms", [](TBench& t) { t.Device->ReadLockNo = "0101"; },
       "KZ|ASOK|CTLock 0101 fits several rooms|KC2|WSFRONT1|DA250601|TI143000|RN|"},
      {"no card read", [](TBench& t) { t.Device->ReadResult = false; },
       "KZ|ASRY|CTCard not read, retry|KC2|WSFRONT1|DA250601|TI143000|RN|"},
      {"the port is not open", [](TBench& t) { t.Device->PortOpen = false; },
       "KZ|ASUR|CTEncoder port not open|KC2|WSFRONT1|DA250601|TI143000|RN|"},
      {"another KC", [](TBench& t) { t.Option.KeyCoder = "9"; },
       "KZ|ASUR|CTOther key coder|KC2|WSFRONT1|DA250601|TI143000|RN|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBench bench;
    if (c.Arrange) c.Arrange(bench);
    EXPECT_EQ(bench.Run(read), c.Answer);
    // Reading a card leaves the table of issued cards untouched, whatever the outcome.
    EXPECT_TRUE(bench.Records().empty());
  }
}

// GI is not a key record, so Handle returns nullopt, which Run turns into an empty text. The log
// line is the only trace the record leaves.
TEST(FiasKeyJobsTest, OtherRecordsGetNoAnswer) {
  TBench bench;
  EXPECT_EQ(bench.Run("GI|RN305|G#1|"), "");
  EXPECT_TRUE(bench.Device->Calls.empty());
  EXPECT_EQ(bench.Log(), TTexts{"FIAS 不处理 GI 记录，已忽略"});
}

}  // namespace
