// The card jobs (TCardJobService) against a recording device and a real
// record store: the issue rules on both back ends (SQLite in a temporary
// folder, PostgreSQL on a throw-away server), then read and erase, a busy
// encoder, shut-down and errors from the device.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cardjobs/CardJobObserverUnit.h"
#include "cardjobs/CardJobServiceUnit.h"
#include "cardjobs/testing/RecordingDoorlockUnit.h"
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/VeskErrorUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordBrowserUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "records/testing/ForwardingRecordStoreUnit.h"
#include "records/testing/PostgresClusterUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

// The expected log lines and records below spell this number out as 1104410640659, so a change of
// the recording device's number has to be made in those texts too.
constexpr int64_t kCardNo = TRecordingDoorlock::kCardNo;
// One text serves twice: the guarded store returns it as the error of a failed look-up, and the
// issue test expects it as the store's log line.
constexpr const char* kLookUpFailure = "injected look-up failure";

// The real back end, with the look-ups of chosen rooms failing, and a note of
// any statement made without DoorlockJobLock() held while Watching is set.
class TGuardedStore : public TForwardingRecordStore {
 public:
  using TForwardingRecordStore::TForwardingRecordStore;

  // Holds full room keys, such as 01100305 (building, floor and room joined), because that is what
  // the service hands the store. The transparent comparator lets contains() take a string_view
  // without building a string.
  std::set<std::string, std::less<>> FailLookUpsOf;
  // Set only round the job under test. Set-up calls such as AddRoom go through this same store
  // without the job lock and would otherwise count as violations.
  bool Watching = false;
  // Nothing clears it once set, so a single check after a loop of cases covers every statement
  // noted in them.
  bool Unguarded = false;

  // The note is taken before the injected failure, so a look-up that fails must also happen under
  // the job lock. For a chosen room the back end is not asked and *time stays as the caller left
  // it.
  TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override {
    Note();
    if (FailLookUpsOf.contains(roomNo)) return TStatus::Error(-1, kLookUpFailure);
    return TForwardingRecordStore::SelectLastCheckInTime(roomNo, time);
  }
  TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time, bool* inserted) override {
    Note();
    return TForwardingRecordStore::StoreLastCheckInTime(roomNo, time, inserted);
  }
  TStatus InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) override {
    Note();
    return TForwardingRecordStore::InsertRoom(roomNo, time, inserted);
  }
  // The record insert belongs to the same guarded stretch as the device write. Noting it here
  // would show a service that let go of the lock between writing the card and recording it.
  TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override {
    Note();
    return TForwardingRecordStore::InsertIssueCardRecord(record);
  }

 private:
  void Note() {
    if (Watching && !JobLockHeld()) Unguarded = true;
  }
};

// One issued-card row as read back with the test's own connection.
struct TRecordRow {
  // The times are kept as text, not as the stored reals, so rows compare with readable constants
  // and a mismatch prints as a date rather than a number.
  std::string RegisterId, CardNo, RoomNo;
  int64_t CardType;
  std::string LastCheckInTime, CheckInTime, CheckOutTime;
  int64_t IsCopy;
  std::string GuestName, OpratingTime;
  // Compares every member, so matching two vectors of rows checks each column, the number of rows
  // and their order at once.
  bool operator==(const TRecordRow&) const = default;
};

// GoogleTest finds this by argument-dependent look-up, which is why it sits in the namespace of
// the type. Without it a failed comparison would show the row as raw bytes.
void PrintTo(const TRecordRow& r, std::ostream* out) {
  *out << "{" << r.RegisterId << ", " << r.CardNo << ", " << r.RoomNo << ", " << r.CardType << ", "
       << r.LastCheckInTime << ", " << r.CheckInTime << ", " << r.CheckOutTime << ", " << r.IsCopy
       << ", " << r.GuestName << ", " << r.OpratingTime << "}";
}

// Failures are compared through these names with EXPECT_STREQ, so a mismatch reads "busy" against
// "none" instead of two numbers. The switch has no default, which lets a compiler warn when an
// enumerator is added; the final "?" is reached only by a value outside the enumeration.
const char* FailureName(TCardJobFailure failure) {
  switch (failure) {
    case TCardJobFailure::kNone:
      return "none";
    case TCardJobFailure::kDeviceRefused:
      return "device refused";
    case TCardJobFailure::kNoDevice:
      return "no device";
    case TCardJobFailure::kStartTimeNotLookedUp:
      return "start time not looked up";
    case TCardJobFailure::kBusy:
      return "busy";
    case TCardJobFailure::kShutDown:
      return "shut-down";
    case TCardJobFailure::kPortNotOpen:
      return "port not open";
  }
  return "?";
}

// What differs between the back ends.
struct TBackEnd {
  // Also becomes the last part of the test's name, so it must be unique among the back ends and
  // hold only letters, digits and underscores.
  const char* Name;
  bool Postgres;
};
constexpr TBackEnd kSqlite = {"SQLite", false};
constexpr TBackEnd kPostgres = {"PostgreSQL", true};
void PrintTo(const TBackEnd& backEnd, std::ostream* out) { *out << backEnd.Name; }

// A fresh store (Client.db in a fresh folder, or a fresh database on the
// PostgreSQL server), the clock at 2024-03-05 10:20:30, and the margins of 30
// and 15 minutes.
class CardJobServiceTest : public RecordStoreTest {
 protected:
  // The base set-up comes first, then the choice of back end, then the record manager on top of
  // it. The margins set here give the times expected below: 10:20:30 less 30 minutes is 09:50:30,
  // and 12:00 plus 15 minutes is 12:15.
  void SetUp() override {
    RecordStoreTest::SetUp();
    settings_.DelayMinutes = 30;
    settings_.DelayMinutes2 = 15;
    if (Postgres()) {
      VESK_NEED_POSTGRES(cluster);
      cluster_ = &cluster;
      connection_ = cluster.NewDatabase();
    }
    // The PostgreSQL arm is turned into a unique_ptr to the base class by hand: pointers to two
    // unrelated derived stores have no common type, and the conditional would not compile. The
    // other arm then converts to it.
    auto guarded = std::make_unique<TGuardedStore>(
        Postgres()
            ? std::unique_ptr<TRecordStore>(std::make_unique<TPostgresRecordStore>(connection_))
            : std::make_unique<TSqliteRecordStore>(dbFile_));
    // Taken before the move below. The record manager owns the store from then on, and this plain
    // pointer is good only as long as store_ lives.
    guarded_ = guarded.get();
    store_ = std::make_unique<TDoorlockRecordManager>(std::move(guarded), &log_);
    store_->Open();
  }
  void TearDown() override {
    // A case that stopped the server leaves it running for the next.
    if (cluster_ != nullptr) {
      // Runs after every PostgreSQL case, so Start() must also report success when the server was
      // never stopped.
      EXPECT_TRUE(cluster_->Start()) << cluster_->Error();
    }
    RecordStoreTest::TearDown();
  }

  // False for the plain fixture, so each TEST_F case runs on SQLite only; the parameterised
  // fixture sets it in its constructor.
  bool Postgres() const { return postgres_; }

  // Builds a new service for each call, over the same device, store, log and settings. The
  // settings go in by pointer and are read when an issue starts, so a case can change settings_
  // between two calls and the next issue follows it.
  TCardJobService Jobs(TCardJobPolicy policy = {}) {
    return TCardJobService(&device_, store_.get(), &log_, &settings_, std::move(policy));
  }

  // Opens a connection of its own instead of asking store_, so the tests see what really reached
  // the database and not what the record manager believes it stored.
  std::unique_ptr<TRawStore> Raw() const {
    if (Postgres()) return std::make_unique<TRawPg>(connection_);
    return std::make_unique<TRawDb>(dbFile_);
  }
  // The room's stored time as text, nullopt when it has no row.
  std::optional<std::string> RoomTime(const std::string& key) const {
    const TRows rows = Raw()->Query("select LastCheckInTime from T_Room where RoomNo=?1", {key});
    if (rows.empty()) return std::nullopt;
    // Catches a second row for the same room. It is an EXPECT because an ASSERT returns without a
    // value and cannot be used in a function that returns one.
    EXPECT_EQ(rows.size(), 1u);
    return DateTimeToText(rows[0][0].Real);
  }
  std::vector<TRecordRow> Records(const std::string& key) const {
    std::vector<TRecordRow> records;
    // The columns are picked out by position below, so the select list, the indexes and the member
    // order of TRecordRow have to change together.
    for (const auto& r :
         Raw()->Query("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
                      " CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord"
                      " where RoomNo=?1",
                      {key})) {
      records.push_back({r[0].Text, r[1].Text, r[2].Text, r[3].Integer, DateTimeToText(r[4].Real),
                         DateTimeToText(r[5].Real), DateTimeToText(r[6].Real), r[7].Integer,
                         r[8].Text, DateTimeToText(r[9].Real)});
    }
    return records;
  }

  // A card for room 0305 on floor `floorCode` of building 01, the stay
  // 2024-03-05 14:00:00 to 2024-03-07 12:00:00 with the margins.
  static TCardIssue Card(const std::string& floorCode, bool isCopy) {
    // The floor is the part that varies, and it gives each case its own room and register entry:
    // floor 02 makes the room key 01020305 and the register id R-02, while the log lines name just
    // 0305.
    return {.RegisterId = "R-" + floorCode,
            .BuildingCode = "01",
            .FloorCode = floorCode,
            .RoomNo = "0305",
            .GuestName = "张三",
            .CheckInTime = At(2024, 3, 5, 14, 0, 0),
            .CheckOutTime = At(2024, 3, 7, 12, 0, 0),
            .IsCopy = isCopy,
            .Margins = TStayMargins::kDelayMinutes};
  }

  bool postgres_ = false;
  // The folder comes from the base class, whose members are constructed before this one, so the
  // path is ready when this initialiser runs.
  TSysOption settings_{(dir_ / "Option.ini").string()};
  TRecordingDoorlock device_;
  TGuardedStore* guarded_ = nullptr;
  std::unique_ptr<TDoorlockRecordManager> store_;
  TPostgresCluster* cluster_ = nullptr;
  std::string connection_;
};

// The same on each back end.
class CardJobBackEndTest : public CardJobServiceTest, public testing::WithParamInterface<TBackEnd> {
 protected:
  // Has to happen in the constructor: SetUp() already asks Postgres() to choose the store, and
  // GoogleTest makes the parameter available before the fixture is constructed.
  CardJobBackEndTest() { postgres_ = GetParam().Postgres; }
};

// Every TEST_P of the fixture runs once for each back end, and the generator puts the back end's
// name at the end of the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, CardJobBackEndTest, testing::Values(kSqlite, kPostgres),
                         [](const testing::TestParamInfo<TBackEnd>& param) {
                           return std::string(param.param.Name);
                         });

// What the room holds before the job.
enum class TRoom {
  kStored,       // 2024-03-04 15:12:00
  kNoTime,       // no row
  kLookUpFails,  // 2024-03-04 15:12:00, but every look-up of it fails
};

// The store's own line of a case, before the job's outcome line.
enum class TStoreLine { kNoLine, kNewRoomLine, kLookUpLine };

// Runs the full product of room store on or off, new or copy card, three room states and write
// success or failure: 24 rows, each without and with records, so 48 issues. Each one is checked at
// the device, in both tables, in the result and in the log.
TEST_P(CardJobBackEndTest, AnIssueWritesAndRecordsByTheRules) {
  constexpr const char* kStoredTime = "2024-03-04 15:12:00";
  constexpr const char* kCheckIn = "2024-03-05 13:30:00";   // 14:00 less DelayMinutes
  constexpr const char* kCheckOut = "2024-03-07 12:15:00";  // 12:00 plus DelayMinutes2
  constexpr const char* kFresh = "2024-03-05 09:50:30";     // now less DelayMinutes
  constexpr const char* kRecorded = "2024-03-05 10:20:30";  // now
  struct TCase {
    bool UseNativeDoorlockDb;
    bool IsCopy;
    TRoom Room;
    bool WriteOk;
    const char* Start;      // the card's start; nullptr: no card is tried
    const char* RoomAfter;  // the room's time afterwards; nullptr: no row
    TStoreLine Line;
    bool RoomTimeStored;
  };
  using enum TRoom;
  using enum TStoreLine;
  const std::vector<TCase> cases = {
      // Without the room store: the stay's check-in, and the room is never touched.
      {false, false, kStored, true, kCheckIn, kStoredTime, kNoLine, false},
      {false, false, kStored, false, kCheckIn, kStoredTime, kNoLine, false},
      {false, false, kNoTime, true, kCheckIn, nullptr, kNoLine, false},
      {false, false, kNoTime, false, kCheckIn, nullptr, kNoLine, false},
      {false, false, kLookUpFails, true, kCheckIn, kStoredTime, kNoLine, false},
      {false, false, kLookUpFails, false, kCheckIn, kStoredTime, kNoLine, false},
      {false, true, kStored, true, kCheckIn, kStoredTime, kNoLine, false},
      {false, true, kStored, false, kCheckIn, kStoredTime, kNoLine, false},
      {false, true, kNoTime, true, kCheckIn, nullptr, kNoLine, false},
      {false, true, kNoTime, false, kCheckIn, nullptr, kNoLine, false},
      {false, true, kLookUpFails, true, kCheckIn, kStoredTime, kNoLine, false},
      {false, true, kLookUpFails, false, kCheckIn, kStoredTime, kNoLine, false},
      // A new card starts now; a written one becomes the room's start.
      {true, false, kStored, true, kFresh, kFresh, kNoLine, true},
      {true, false, kStored, false, kFresh, kStoredTime, kNoLine, false},
      {true, false, kNoTime, true, kFresh, kFresh, kNewRoomLine, true},
      {true, false, kNoTime, false, kFresh, nullptr, kNoLine, false},
      {true, false, kLookUpFails, true, kFresh, kFresh, kNoLine, true},
      {true, false, kLookUpFails, false, kFresh, kStoredTime, kNoLine, false},
      // A copy card carries the room's start; a room without one gets a fresh
      // start, stored before the write; one that cannot be looked up gets no card.
      {true, true, kStored, true, kStoredTime, kStoredTime, kNoLine, false},
      {true, true, kStored, false, kStoredTime, kStoredTime, kNoLine, false},
      {true, true, kNoTime, true, kFresh, kFresh, kNewRoomLine, true},
      {true, true, kNoTime, false, kFresh, kFresh, kNewRoomLine, true},
      {true, true, kLookUpFails, true, nullptr, kStoredTime, kLookUpLine, false},
      {true, true, kLookUpFails, false, nullptr, kStoredTime, kLookUpLine, false},
  };
  int n = 0;
  for (const TCase& c : cases) {
    for (const bool save : {false, true}) {
      // The counter is raised here, so the first case uses floor 10 and is traced as case 1, and
      // the last uses floor 57. All floors have two digits, and no case meets a room left by an
      // earlier one.
      const std::string floor = std::to_string(10 + n++);  // a room of its own
      const std::string key = "01" + floor + "0305";
      SCOPED_TRACE("case " + std::to_string(n) + ": room " + key + (c.IsCopy ? " copy" : " new") +
                   (c.UseNativeDoorlockDb ? ", room store" : "") +
                   (c.WriteOk ? ", written" : ", write fails") + (save ? ", records" : ""));
      // Done before the look-up failure is injected and before the log is removed, so preparing
      // the room neither fails nor leaves a line among those the job is checked for.
      if (c.Room != kNoTime) store_->AddRoom(key, At(2024, 3, 4, 15, 12, 0));
      if (c.Room == kLookUpFails) guarded_->FailLookUpsOf.insert(key);
      std::filesystem::remove(log_.FileName);
      // Must be set before Issue(), which copies the settings once at its start.
      settings_.UseNativeDoorlockDb = c.UseNativeDoorlockDb;
      settings_.SaveDoorlockRecord = save;
      device_.Writes.clear();
      device_.WriteResult = c.WriteOk;

      guarded_->Watching = true;
      const TCardIssueResult result = Jobs().Issue(Card(floor, c.IsCopy));
      guarded_->Watching = false;

      // A card counts as written only when a start was found and the device accepted it; a null
      // Start means the service stopped before the device call, whatever WriteOk says.
      const bool written = c.Start != nullptr && c.WriteOk;
      // The device call.
      EXPECT_EQ(device_.Writes.size(), c.Start != nullptr ? 1u : 0u);
      // The size is tested again because EXPECT does not stop the test, and Writes[0] on an empty
      // list would be undefined behaviour.
      if (c.Start != nullptr && device_.Writes.size() == 1) {
        const TRecordingDoorlock::TWrite& w = device_.Writes[0];
        EXPECT_EQ(w.RegisterId, "R-" + floor);
        EXPECT_EQ(w.BuildingCode + "|" + w.FloorCode + "|" + w.RoomNo, "01|" + floor + "|0305");
        EXPECT_EQ(w.GuestName, "张三");
        EXPECT_EQ(DateTimeToText(w.StartDate), c.Start);
        // The service passes the chosen start for both the date and the time argument, and the
        // check-out likewise for both end arguments, so each pair must be equal.
        EXPECT_EQ(w.StartTime, w.StartDate);
        EXPECT_EQ(DateTimeToText(w.EndDate), kCheckOut);
        EXPECT_EQ(w.EndTime, w.EndDate);
        EXPECT_EQ(w.IsCopy, c.IsCopy);
      }
      // The rows.
      EXPECT_EQ(RoomTime(key),
                c.RoomAfter != nullptr ? std::optional<std::string>(c.RoomAfter) : std::nullopt);
      std::vector<TRecordRow> records;
      // A refused write is still recorded, with card number 0, but a failed look-up leaves no
      // record since the store step is skipped with the write. The record holds two times: a new
      // card under the room store has 09:50:30 as its start and 13:30:00 as its check-in.
      if (save && c.Start != nullptr) {
        records.push_back({"R-" + floor, written ? "1104410640659" : "0", key, 1, c.Start, kCheckIn,
                           kCheckOut, c.IsCopy ? 1 : 0, "张三", kRecorded});
      }
      EXPECT_EQ(Records(key), records);
      // The outcome.
      EXPECT_EQ(result.Written, written);
      EXPECT_STREQ(FailureName(result.Failure),
                   FailureName(c.Start == nullptr ? TCardJobFailure::kStartTimeNotLookedUp
                               : c.WriteOk        ? TCardJobFailure::kNone
                                                  : TCardJobFailure::kDeviceRefused));
      EXPECT_EQ(result.CardNo, written ? kCardNo : 0);
      // Can be true for a card that was not written: a copy card for a room without a row stores
      // its fresh start first, and that stays when the device then refuses. For a new card it
      // needs a successful write.
      EXPECT_EQ(result.RoomTimeStored, c.RoomTimeStored);
      EXPECT_EQ(result.RecordAdded, !records.empty());
      // The log: the store's line, then the outcome line.
      TTexts lines;
      // The store's line comes first because it is written while the job runs, and the outcome
      // line only after the job lock has been released.
      if (c.Line == kNewRoomLine) lines.push_back("新建房间" + key);
      if (c.Line == kLookUpLine) lines.push_back(kLookUpFailure);
      lines.push_back(written ? "房间(0305)发卡成功" : "房间(0305)发卡失败");
      EXPECT_EQ(Log(), lines);
    }
  }
  EXPECT_FALSE(device_.Unguarded);
  EXPECT_FALSE(guarded_->Unguarded);
}

// A store that cannot be reached: a copy card whose start cannot be looked up
// is not written, and nothing is stored, whatever the store's fault.
TEST_P(CardJobBackEndTest, ACopyCardIsNotWrittenWhileTheStoreIsDown) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  std::string line;
  std::unique_ptr<TDoorlockRecordManager> down;
  if (Postgres()) {
    // The stopped server is met by a record manager of its own, made after the stop. The SQLite
    // branch leaves `down` empty, and the service then gets the fixture's store over a ruined
    // file.
    cluster_->Stop();
    down = std::make_unique<TDoorlockRecordManager>(
        std::make_unique<TPostgresRecordStore>(connection_), &log_);
    line = "connection to server at \"127.0.0.1\", port " + std::to_string(cluster_->Port()) +
           " failed: Connection refused Is the server running on that host and accepting TCP/IP "
           "connections?";
  } else {
    // 4096 bytes of x hold no SQLite header, so the next look-up gets SQLite's own message that
    // the file is not a database.
    WriteFileBytes(dbFile_, std::string(4096, 'x'));
    line = "file is not a database";
  }
  std::filesystem::remove(log_.FileName);
  TCardJobService jobs(&device_, down != nullptr ? down.get() : store_.get(), &log_, &settings_);
  const TCardIssueResult result = jobs.Issue(Card("02", true));
  EXPECT_FALSE(result.Written);
  EXPECT_STREQ(FailureName(result.Failure), "start time not looked up");
  EXPECT_FALSE(result.RoomTimeStored);
  EXPECT_FALSE(result.RecordAdded);
  // Calls must be empty, not merely free of a successful write: without a start the service goes
  // straight to the outcome line and never reaches the device.
  EXPECT_TRUE(device_.Calls.empty());
  EXPECT_EQ(Log(), (TTexts{line, "房间(0305)发卡失败"}));

  if (Postgres()) {
    // The rows can only be read once the server is up again, and an ASSERT stops here because the
    // checks after it would have no connection.
    ASSERT_TRUE(cluster_->Start()) << cluster_->Error();
    EXPECT_EQ(RoomTime("01020305"), std::nullopt);
    EXPECT_TRUE(Records("01020305").empty());
  } else {
    // Equal bytes show that the failed look-up did not recreate or repair the file.
    EXPECT_EQ(ReadFileBytes(dbFile_), std::string(4096, 'x'));
  }
}

// Separates the two places where DelayMinutes counts: the stay's margins, which the card asks for,
// and a fresh start, which takes it off the clock regardless. In the third row the card starts at
// 09:50:30 while the record keeps the unmoved check-in of 14:00.
TEST_F(CardJobServiceTest, MarginsApplyOnlyWhenAsked) {
  settings_.SaveDoorlockRecord = true;
  struct TCase {
    const char* Floor;
    bool UseNativeDoorlockDb;
    TStayMargins Margins;
    const char* Start;
    const char* End;
    const char* RecordedCheckIn;
  };
  const std::vector<TCase> cases = {
      {"11", false, TStayMargins::kDelayMinutes, "2024-03-05 13:30:00", "2024-03-07 12:15:00",
       "2024-03-05 13:30:00"},
      {"12", false, TStayMargins::kFinal, "2024-03-05 14:00:00", "2024-03-07 12:00:00",
       "2024-03-05 14:00:00"},
      // A fresh start is always now less DelayMinutes.
      {"13", true, TStayMargins::kFinal, "2024-03-05 09:50:30", "2024-03-07 12:00:00",
       "2024-03-05 14:00:00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Floor);
    settings_.UseNativeDoorlockDb = c.UseNativeDoorlockDb;
    TCardIssue card = Card(c.Floor, false);
    card.Margins = c.Margins;
    // Asserted because back() below needs at least one write. The list is not cleared between
    // cases, so the last entry is the one that belongs to this case.
    ASSERT_TRUE(Jobs().Issue(card).Written);
    EXPECT_EQ(DateTimeToText(device_.Writes.back().StartDate), c.Start);
    EXPECT_EQ(DateTimeToText(device_.Writes.back().EndDate), c.End);
    const std::vector<TRecordRow> records = Records(std::string("01") + c.Floor + "0305");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].CheckInTime, c.RecordedCheckIn);
    EXPECT_EQ(records[0].CheckOutTime, c.End);
  }
}

TEST_F(CardJobServiceTest, AFailedWriteRecordsTheNumberTheDeviceLeftUnlessAskedForZero) {
  settings_.SaveDoorlockRecord = true;
  device_.WriteResult = false;
  device_.CardNoOnFailedWrite = 77;
  TCardIssue card = Card("01", false);
  // The same number must reach both the caller and the record: the store step takes its text from
  // the result, after the zero rule has been applied. Hence 77 in the first row and 0 in the
  // second.
  EXPECT_EQ(Jobs().Issue(card).CardNo, 77);
  card.ZeroCardNoUnlessWritten = true;
  EXPECT_EQ(Jobs().Issue(card).CardNo, 0);
  const std::vector<TRecordRow> records = Records("01010305");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].CardNo, "77");
  EXPECT_EQ(records[1].CardNo, "0");
}

TEST_F(CardJobServiceTest, AWrittenCardCarriesTheIssueNumberTheDeviceWroteItWith) {
  const struct {
    const char* Name;
    bool WriteResult;
    std::optional<int32_t> Told;
    std::optional<int32_t> IssueNumber;
  } cases[] = {
      {"written and told", true, 17, 17},
      {"told on a refused write", false, 17, std::nullopt},
      {"a device that cannot tell it", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    device_.WriteResult = c.WriteResult;
    // Told is what the device puts out and IssueNumber what the service may pass on. They differ
    // in the refused case, where the device offers 17 but no card carries it, so the result stays
    // empty.
    device_.IssueNumber = c.Told;
    const TCardIssueResult issued = Jobs().Issue(Card("01", false));
    EXPECT_EQ(issued.Written, c.WriteResult);
    EXPECT_EQ(issued.IssueNumber, c.IssueNumber);
  }
}

TEST_F(CardJobServiceTest, ReadAndEraseAnswerWithTheDevicesOutcome) {
  struct TCase {
    const char* Name;
    bool Ok;
    std::optional<std::string> DeviceLockNo;
    int64_t CardNo;
    std::optional<std::string> LockNo;
    TCardJobFailure Failure;
    TTexts Lines;
  };
  const std::vector<TCase> cases = {
      {"read",
       true,
       "00000101",
       kCardNo,
       "00000101",
       TCardJobFailure::kNone,
       {"读卡成功，卡号为：1104410640659", "注销卡成功"}},
      {"read, no lock number from the device",
       true,
       std::nullopt,
       kCardNo,
       std::nullopt,
       TCardJobFailure::kNone,
       {"读卡成功，卡号为：1104410640659", "注销卡成功"}},
      {"refused",
       false,
       "00000101",
       0,
       std::nullopt,
       TCardJobFailure::kDeviceRefused,
       {"读卡失败", "注销卡失败"}},
  };
  // Every case runs twice, with and without outcome lines, since the policy may silence the log
  // but must not change any result. In the refused case the device still has a lock number to
  // offer, and the result must not contain it.
  for (const TCase& c : cases) {
    for (const bool logOutcome : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (logOutcome ? "" : ", no outcome lines"));
      std::filesystem::remove(log_.FileName);
      device_.ReadResult = c.Ok;
      device_.EraseResult = c.Ok;
      device_.ReadLockNo = c.DeviceLockNo;
      TCardJobService jobs = Jobs({.LogOutcome = logOutcome});
      const TCardReadResult read = jobs.Read();
      EXPECT_EQ(read.Read, c.Ok);
      EXPECT_EQ(read.CardNo, c.CardNo);
      EXPECT_EQ(read.LockNo, c.LockNo);
      EXPECT_STREQ(FailureName(read.Failure), FailureName(c.Failure));
      const TCardEraseResult erased = jobs.Erase();
      EXPECT_EQ(erased.Erased, c.Ok);
      EXPECT_STREQ(FailureName(erased.Failure), FailureName(c.Failure));
      EXPECT_EQ(Log(), logOutcome ? c.Lines : TTexts{});
    }
  }
  // Three cases, two log settings and two jobs each make 12 device calls. The next check shows
  // that a read goes through ReadCardWithLockNo and not through the plain ReadCard.
  EXPECT_EQ(device_.Calls.size(), 12u);
  EXPECT_EQ(std::count(device_.Calls.begin(), device_.Calls.end(), "ReadCard"), 0);
  EXPECT_FALSE(device_.Unguarded);
}

TEST_F(CardJobServiceTest, WithoutADeviceEveryJobFailsButTheIssueStillRecords) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  // The default policy does not require an open port, so the jobs start and meet the missing
  // device only at their device step. That is why the issue has already stored a room time, and
  // goes on to record card number 0.
  TCardJobService jobs(nullptr, store_.get(), &log_, &settings_);
  const TCardIssueResult issued = jobs.Issue(Card("02", true));
  EXPECT_FALSE(issued.Written);
  EXPECT_STREQ(FailureName(issued.Failure), "no device");
  EXPECT_TRUE(issued.RoomTimeStored);  // the copy card's room, created before the write
  EXPECT_TRUE(issued.RecordAdded);
  EXPECT_STREQ(FailureName(jobs.Read().Failure), "no device");
  EXPECT_STREQ(FailureName(jobs.Erase().Failure), "no device");
  EXPECT_EQ(RoomTime("01020305"), "2024-03-05 09:50:30");
  const std::vector<TRecordRow> records = Records("01020305");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].CardNo, "0");
  EXPECT_EQ(Log(), (TTexts{"新建房间01020305", "房间(0305)发卡失败", "读卡失败", "注销卡失败"}));
}

// Every job, and what it must not have done when it did not start.
struct TJob {
  // Lets a test run the same check over all three jobs. Run gets the service from the caller, so
  // each test brings its own policy, and returns only the failure because the result types differ.
  const char* Name;
  std::function<TCardJobFailure(TCardJobService&)> Run;
};
const std::vector<TJob>& EveryJob() {
  static const std::vector<TJob> jobs = {
      {"issue",
       [](TCardJobService& s) {
         // A copy card is the strictest probe here: with the room store on, it would store a room
         // time even before the device write. An empty T_Room then shows that the job really did
         // not start. Building and floor are empty, so its room key is just 0305.
         TCardIssue card{.RoomNo = "0305", .IsCopy = true};
         return s.Issue(card).Failure;
       }},
      {"read", [](TCardJobService& s) { return s.Read().Failure; }},
      {"erase", [](TCardJobService& s) { return s.Erase().Failure; }},
  };
  return jobs;
}

TEST_F(CardJobServiceTest, AJobThatFindsTheEncoderBusyBeyondItsWaitDoesNotStart) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  // Held by the test's own thread while the jobs run on others, so each of them truly waits and
  // gives up after its 20 ms.
  std::unique_lock<TTimedMutex> other(DoorlockJobLock());  // a job of another front end
  for (const TJob& job : EveryJob()) {
    SCOPED_TRACE(job.Name);
    const TCardJobFailure failure = std::async(std::launch::async, [&] {
                                      TCardJobService jobs = Jobs({.MaxWait = 20ms});
                                      return job.Run(jobs);
                                    }).get();
    EXPECT_STREQ(FailureName(failure), "busy");
  }
  EXPECT_TRUE(device_.Calls.empty());
  EXPECT_EQ(Raw()->Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(Raw()->Count("select count(*) from T_IssueCardRecord"), 0);
  // A busy job returns before anything is logged, so not even the file exists. A job stopped by
  // shut-down differs: it leaves one line.
  EXPECT_FALSE(std::filesystem::exists(log_.FileName));

  // The encoder freed within the wait: the job runs.
  std::latch started(1);
  auto read = std::async(std::launch::async, [&] {
    TCardJobService jobs = Jobs({.MaxWait = 60s});
    started.count_down();
    return jobs.Read();
  });
  // Makes sure the other thread is running before the lock is freed. Whether it is already waiting
  // by then does not matter, as the read succeeds either way within its 60 s.
  started.wait();
  other.unlock();
  EXPECT_TRUE(read.get().Read);
  EXPECT_EQ(device_.Calls, std::vector<std::string>{"ReadCardWithLockNo"});
}

// Jobs of several front ends that wait for the encoder at once get it in the
// order they came, whatever wait each front end allows; the job that held it
// and asks again at once comes after them all.
TEST_F(CardJobServiceTest, JobsOfSeveralFrontEndsGetTheEncoderInTheOrderTheyCame) {
  const TCardJobPolicy fias{.MaxWait = 60s, .RequireOpenPort = true};  // BusyWaitSeconds
  const TCardJobPolicy xml{};                                          // until it is free
  const struct {
    const char* FrontEnd;
    const TCardJobPolicy& Policy;
    // An index and not a copy of the job, so the order of EveryJob() matters here: 0 is the issue,
    // 1 the read and 2 the erase.
    size_t Job;  // in EveryJob()
  } arrivals[] = {
      {"a FIAS key request", fias, 0},  // issue: WriteCard
      {"an XML read", xml, 1},          // ReadCardWithLockNo
      {"an XML erase", xml, 2},         // EraseCard
  };
  std::unique_lock<TTimedMutex> other(DoorlockJobLock());  // the test window's job, say
  std::vector<std::future<TCardJobFailure>> jobs;
  for (const auto& arrival : arrivals) {
    jobs.push_back(std::async(std::launch::async, [this, &arrival] {
      TCardJobService service = Jobs(arrival.Policy);
      return EveryJob()[arrival.Job].Run(service);
    }));
    // The next one comes only once this one waits: the order is known.
    const int waiting = static_cast<int>(jobs.size());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls until the lock counts as many waiters as jobs were launched, for at most 10 s. Without
    // this the threads could reach the lock in any order and the expected call order would mean
    // nothing.
    while (DoorlockJobLock().Waiting() != waiting && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(DoorlockJobLock().Waiting(), waiting) << arrival.FrontEnd;
  }
  other.unlock();
  // The thread that just released the lock asks for it again at once. Its read must be the fourth
  // device call, which shows that it cannot overtake the three that were already waiting.
  TCardJobService again = Jobs(fias);
  EXPECT_STREQ(FailureName(again.Read().Failure), "none");
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_STREQ(FailureName(jobs[i].get()), "none") << arrivals[i].FrontEnd;
  }
  EXPECT_EQ(device_.Calls, (std::vector<std::string>{"WriteCard", "ReadCardWithLockNo", "EraseCard",
                                                     "ReadCardWithLockNo"}));
}

// The issued-card history is read while a card job holds the encoder: the
// window's query, a further page and a whole export finish while the write is
// at the encoder under DoorlockJobLock(), and the card is then recorded.
TEST_F(CardJobServiceTest, TheHistoryIsReadWhileACardIsAtTheEncoder) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  ASSERT_TRUE(Jobs().Issue(Card("01", false)).Written);
  ASSERT_TRUE(Jobs().Issue(Card("02", false)).Written);
  TIssueRecordFilter everything;
  ASSERT_TRUE(TIssueRecordBrowser::MakeFilter("", {2000, 1, 1}, {2099, 12, 31}, &everything));

  std::optional<bool> readDuringWrite;
  // Runs inside the device's write, while the issuing thread holds the job lock. The history is
  // read on another thread, so a read that needed that lock could not finish before the write did.
  device_.DuringCall = [&] {
    auto read = std::async(std::launch::async, [&] {
      TIssueRecordBrowser browser(store_.get(), 1);
      std::string bytes;
      int64_t rows = 0;
      // The third card is still at the device and is recorded only after its write returns, so the
      // export must hold exactly the two cards issued before.
      return browser.Query(everything).IsOk() && browser.NextPage().IsOk() &&
             browser.ExportCsv(&bytes, &rows).IsOk() && rows == 2;
    });
    // Bounded: a read that waited for the job lock would wait here for ever.
    if (read.wait_for(20s) == std::future_status::ready) readDuringWrite = read.get();
  };
  const TCardIssueResult third = Jobs().Issue(Card("03", false));
  // The callback refers to locals of this test, while device_ belongs to the fixture and outlives
  // them.
  device_.DuringCall = nullptr;

  // No value means that the read was not ready within 20 s; false would mean that it finished but
  // failed or exported a different number of rows.
  ASSERT_TRUE(readDuringWrite.has_value()) << "a history read waited for DoorlockJobLock";
  EXPECT_TRUE(*readDuringWrite);
  EXPECT_TRUE(third.Written);
  EXPECT_TRUE(third.RecordAdded);
  EXPECT_FALSE(device_.Unguarded);
}

TEST_F(CardJobServiceTest, AJobThatGetsTheEncoderAfterShutDownBeganDoesNotStart) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  // Atomic because the test thread sets it while the job's thread asks for it through the policy.
  std::atomic<bool> stopping{false};
  const TCardJobPolicy policy{.Stopping = [&stopping] { return stopping.load(); }};
  for (const TJob& job : EveryJob()) {
    SCOPED_TRACE(job.Name);
    // Waiting behind another job when shut-down begins.
    stopping = false;
    std::unique_lock<TTimedMutex> other(DoorlockJobLock());
    auto waiting = std::async(std::launch::async, [&] {
      TCardJobService jobs = Jobs(policy);
      return job.Run(jobs);
    });
    // Set before the lock is freed, so the job sees it whenever it gets the lock, even if its
    // thread had not begun to wait. In the other order a job could slip in and run.
    stopping = true;
    other.unlock();
    EXPECT_STREQ(FailureName(waiting.get()), "shut-down");
    EXPECT_FALSE(JobLockHeld());
  }
  EXPECT_TRUE(device_.Calls.empty());
  EXPECT_EQ(Raw()->Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(Raw()->Count("select count(*) from T_IssueCardRecord"), 0);
  // One line for each of the three jobs. It does not depend on LogOutcome, and no outcome line
  // follows it.
  EXPECT_EQ(Log(), TTexts(3, "接口监听服务器正在停止，本次操作未执行"));

  // A job that had started runs to its end.
  std::filesystem::remove(log_.FileName);
  stopping = false;
  // Shut-down begins in the middle of the device call. The policy is asked only once, just after
  // the lock is taken, so this issue still writes, records and logs its success.
  device_.DuringCall = [&stopping] { stopping = true; };
  const TCardIssueResult issued = Jobs(policy).Issue(Card("03", false));
  EXPECT_TRUE(issued.Written);
  EXPECT_TRUE(issued.RecordAdded);
  EXPECT_EQ(Log(), (TTexts{"新建房间01030305", "房间(0305)发卡成功"}));
}

TEST_F(CardJobServiceTest, AFrontEndThatRequiresAnOpenPortStartsNoJobWithoutOne) {
  settings_.UseNativeDoorlockDb = true;
  settings_.SaveDoorlockRecord = true;
  const TCardJobPolicy policy{.RequireOpenPort = true};
  device_.PortOpen = false;
  for (const TJob& job : EveryJob()) {
    SCOPED_TRACE(job.Name);
    TCardJobService jobs = Jobs(policy);
    EXPECT_STREQ(FailureName(job.Run(jobs)), "port not open");
    // The same policy without a device: the missing device is checked before the port, so the
    // answer names the device.
    TCardJobService noDevice(nullptr, store_.get(), &log_, &settings_, policy);
    EXPECT_STREQ(FailureName(job.Run(noDevice)), "no device");
  }
  // Not even the copy card's room time is stored, and no line is written.
  EXPECT_TRUE(device_.Calls.empty());
  EXPECT_FALSE(device_.Unguarded);
  EXPECT_EQ(Raw()->Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(Raw()->Count("select count(*) from T_IssueCardRecord"), 0);
  EXPECT_FALSE(std::filesystem::exists(log_.FileName));

  // The port open: every job runs; without the requirement a closed port
  // changes nothing (the XML jobs fail at the device, and record).
  device_.PortOpen = true;
  for (const TJob& job : EveryJob()) {
    TCardJobService jobs = Jobs(policy);
    EXPECT_STREQ(FailureName(job.Run(jobs)), "none");
  }
  device_.PortOpen = false;
  // The default policy never asks for the port, and the recording device answers a read even with
  // its port closed, so only the service could have stopped this job.
  EXPECT_STREQ(FailureName(Jobs().Read().Failure), "none");
  EXPECT_EQ(device_.Calls, (std::vector<std::string>{"WriteCard", "ReadCardWithLockNo", "EraseCard",
                                                     "ReadCardWithLockNo"}));
}

TEST_F(CardJobServiceTest, AnErrorFromTheDevicePassesThroughWithTheJobLockReleased) {
  settings_.SaveDoorlockRecord = true;
  // Stands for a driver that fails in the middle of its work: the exception leaves the device
  // call, and everything after it in the job is skipped.
  device_.DuringCall = [] { throw TVeskError("Unable to write to /opt/vesk/Option.ini"); };
  for (const TJob& job : EveryJob()) {
    SCOPED_TRACE(job.Name);
    TCardJobService jobs = Jobs();
    EXPECT_THROW(job.Run(jobs), TVeskError);
    // By now the exception has unwound the job and destroyed its lock object. The question is put
    // from a fresh thread, not from the one that ran the job.
    EXPECT_FALSE(std::async(std::launch::async, JobLockHeld).get());
  }
  EXPECT_EQ(device_.Calls.size(), 3u);
  // The issue ended at the error: no record, and no job wrote its outcome line.
  EXPECT_EQ(Raw()->Count("select count(*) from T_IssueCardRecord"), 0);
  EXPECT_FALSE(std::filesystem::exists(log_.FileName));
}

// Notes each outcome it is told and whether DoorlockJobLock() was held then.
class TRecordingObserver : public TCardJobObserver {
 public:
  void CardJobEnded(const TCardJobOutcome& outcome) override {
    // Copied, because the outcome is a temporary of the reporting destructor and is gone when this
    // call returns. The list needs no lock of its own here, since these tests run their jobs on
    // one thread.
    Outcomes.push_back(outcome);
    if (JobLockHeld()) ToldUnderJobLock = true;
  }
  std::vector<TCardJobOutcome> Outcomes;
  bool ToldUnderJobLock = false;
};

TEST_F(CardJobServiceTest, EveryJobTellsTheObserverOnceHowItEndedWithTheJobLockFree) {
  struct TCase {
    const char* Name;
    TCardJobKind Kind;
    TCardJobPolicy Policy;
    // Changes the device for one case, after the loop has put it back to a working state.
    std::function<void(TRecordingDoorlock&)> Arrange;
    bool Done;
    TCardJobFailure Failure;
    bool Raised;
  };
  const auto nothing = [](TRecordingDoorlock&) {};
  const TCase cases[] = {
      {"issue written",
       TCardJobKind::kIssue,
       {.FrontEnd = TCardJobFrontEnd::kXml},
       nothing,
       true,
       TCardJobFailure::kNone,
       false},
      {"read refused",
       TCardJobKind::kRead,
       {.FrontEnd = TCardJobFrontEnd::kFias},
       [](TRecordingDoorlock& d) { d.ReadResult = false; },
       false,
       TCardJobFailure::kDeviceRefused,
       false},
      {"erase not started: port closed",
       TCardJobKind::kErase,
       {.RequireOpenPort = true, .FrontEnd = TCardJobFrontEnd::kFias},
       [](TRecordingDoorlock& d) { d.PortOpen = false; },
       false,
       TCardJobFailure::kPortNotOpen,
       false},
      {"erase not started: shut-down",
       TCardJobKind::kErase,
       {.Stopping = [] { return true; }, .FrontEnd = TCardJobFrontEnd::kXml},
       nothing,
       false,
       TCardJobFailure::kShutDown,
       false},
      {"issue raised",
       TCardJobKind::kIssue,
       {.FrontEnd = TCardJobFrontEnd::kTestWindow},
       [](TRecordingDoorlock& d) { d.DuringCall = [] { throw TVeskError("counter not saved"); }; },
       false,
       TCardJobFailure::kNone,
       true},
      {"read done, front end unnamed",
       TCardJobKind::kRead,
       {},
       nothing,
       true,
       TCardJobFailure::kNone,
       false},
  };
  TRecordingObserver observer;
  SetCardJobObserver(&observer);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Undoes what an earlier case arranged. Without it the closed port or the throwing callback
    // would carry over into the cases that follow.
    device_.ReadResult = true;
    device_.PortOpen = true;
    device_.DuringCall = nullptr;
    c.Arrange(device_);
    observer.Outcomes.clear();
    TCardJobService jobs = Jobs(c.Policy);
    try {
      switch (c.Kind) {
        case TCardJobKind::kIssue:
          (void)jobs.Issue(Card("02", false));
          break;
        case TCardJobKind::kRead:
          (void)jobs.Read();
          break;
        case TCardJobKind::kErase:
          (void)jobs.Erase();
          break;
        // These kinds are reported by front ends and have no job to run. Listing them keeps the
        // switch complete, and a table row that used one would fail instead of passing unnoticed.
        case TCardJobKind::kKeyDelete:
        case TCardJobKind::kRefused:
          ADD_FAILURE() << "not a card job";
          break;
      }
    } catch (const TVeskError&) {
      // Covers just one direction, an exception nobody expected. A missing one shows up below,
      // where the reported Raised is compared with the expected value.
      EXPECT_TRUE(c.Raised);
    }
    ASSERT_EQ(observer.Outcomes.size(), 1u);
    const TCardJobOutcome& told = observer.Outcomes[0];
    EXPECT_EQ(told.FrontEnd, c.Policy.FrontEnd);
    EXPECT_EQ(told.Kind, c.Kind);
    EXPECT_EQ(told.Done, c.Done);
    // The raised issue reports no failure, because the exception left before the service could set
    // one; Raised is what tells it apart from a success.
    EXPECT_STREQ(FailureName(told.Failure), FailureName(c.Failure));
    EXPECT_EQ(told.Raised, c.Raised);
  }
  // The observer is a local of this test and is not owned by the registry, so it has to be taken
  // out before it goes out of scope.
  SetCardJobObserver(nullptr);
  EXPECT_FALSE(observer.ToldUnderJobLock);
  // Without an observer the jobs run as before.
  observer.Outcomes.clear();
  EXPECT_TRUE(Jobs().Read().Read);
  EXPECT_TRUE(observer.Outcomes.empty());
}

TEST_F(CardJobServiceTest, TheObserverIsToldACopyApartFromANewCardAndHowLongTheJobTook) {
  TRecordingObserver observer;
  SetCardJobObserver(&observer);
  device_.PortOpen = true;
  // The device takes a while: the duration covers it.
  device_.DuringCall = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  (void)Jobs().Issue(Card("02", false));
  (void)Jobs().Issue(Card("02", true));
  SetCardJobObserver(nullptr);
  ASSERT_EQ(observer.Outcomes.size(), 2u);
  EXPECT_FALSE(observer.Outcomes[0].IsCopy);
  EXPECT_TRUE(observer.Outcomes[1].IsCopy);
  for (const TCardJobOutcome& told : observer.Outcomes) {
    // The clock starts before the job waits for its lock and stops after the lock is released, so
    // the 20 ms spent in the device call is a lower bound. No upper bound is checked, since a
    // loaded machine may take longer.
    EXPECT_GE(told.Duration, std::chrono::milliseconds(20));
  }
}

}  // namespace
