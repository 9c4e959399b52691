// The record store's tests: the cases that hold on every back end run on
// SQLite and on PostgreSQL (RecordStoreBackEndTest); those about the SQLite
// file follow (RecordStoreTest). PostgresRecordStoreUnitTest.cpp has the cases
// of a store shared by several desks.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"
#include "common/testing/UnprivilegedUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "records/testing/FaultVfsUnit.h"
#include "records/testing/PostgresClusterUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "settings/LogFileUnit.h"

namespace {

using namespace vesk_testing;

// The tables as an administrator's copy of Client.db has them.
constexpr const char* kAdminSchema =
    "create table T_Room(RoomNo TEXT, LastCheckInTime REAL);"
    "create table T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, CardType INTEGER,"
    " LastCheckInTime REAL, CheckInTime REAL, CheckOutTime REAL, IsCopy INTEGER,"
    " GuestName TEXT, OpratingTime REAL);";

// A good database as an administrator would copy it in, holding room "G" at 7.25.
void WriteGoodDatabase(const fs::path& file) {
  // The schema and the row go in through a plain connection, not through the store, so the file
  // owes nothing to the code under test.
  TRawDb db(file);
  // A failed ASSERT in a helper like this returns from the helper alone; the calling test goes on
  // with the failure recorded.
  ASSERT_EQ(db.Exec(std::string(kAdminSchema) + "insert into T_Room values('G', 7.25);"), SQLITE_OK)
      << db.Error();
}

// Puts a good database at `target` the way a copy tool does: a new file renamed over it.
void PutGoodDatabaseInPlace(const fs::path& target) {
  // The temporary file lies in the target's own folder, because rename() works only within one
  // file system.
  const fs::path made = target.parent_path() / "good.db.tmp";
  WriteGoodDatabase(made);
  // The rename swaps the directory entry in one step, so no half-written database is seen under
  // the target's name. A connection that has the old file open keeps the old inode and has to find
  // out by itself that the path now names another file.
  fs::rename(made, target);
}

// Fills the root page of `table` with bytes that no b-tree page holds, in
// place, and marks the file as changed (as any writer does), so a connection
// that has the file open reads the page afresh and finds it damaged.
void DamageTablePage(const fs::path& file, const std::string& table) {
  int64_t root = 0;
  int64_t pageSize = 0;
  {
    // The block closes this connection before the file is written behind SQLite's back, so no
    // cached page or lock of it is left.
    TRawDb db(file);
    root = db.Count("select rootpage from sqlite_master where name=?1", {table});
    pageSize = db.Count("pragma page_size");
  }
  // Page 1 holds the file header and the schema table, so an ordinary table has its root further
  // on. Overwriting page 1 would make the whole file unreadable instead of one table.
  ASSERT_GT(root, 1);
  ASSERT_GT(pageSize, 0);
  // On POSIX, closing a descriptor drops the locks the process holds on that file through other
  // descriptors too. Call this helper only while the store's own connection is idle.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A b-tree page begins with a type byte, and 0xFF is not one of the valid types, so SQLite
  // reports the page as corrupt as soon as it reads it.
  const std::string garbage(static_cast<size_t>(pageSize), '\xFF');
  // SQLite numbers its pages from 1, hence the minus one: root page 3 with 4096-byte pages starts
  // at byte 8192.
  EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (root - 1) * pageSize),
            static_cast<ssize_t>(garbage.size()));
  // The change counter (offset 24) and the version it is valid for (92).
  unsigned char counter[4] = {};
  EXPECT_EQ(::pread(fd, counter, 4, 24), 4);
  // The header stores its numbers big-endian. Bytes 00 00 01 02 become 258, are raised to 259 and
  // go back as 00 00 01 03. The casts to uint32_t keep a high first byte from shifting into a sign
  // bit.
  uint32_t value = (uint32_t{counter[0]} << 24) | (uint32_t{counter[1]} << 16) |
                   (uint32_t{counter[2]} << 8) | counter[3];
  ++value;
  for (int i = 0; i < 4; ++i) counter[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  // A connection compares this counter with the one it remembers when it starts to read, and drops
  // its cached pages if they differ. Without the new value the store could go on answering from
  // its cache and miss the damage.
  EXPECT_EQ(::pwrite(fd, counter, 4, 24), 4);
  // Both places get the same number, since SQLite trusts the page count in the header only while
  // the two agree.
  EXPECT_EQ(::pwrite(fd, counter, 4, 92), 4);
  ::close(fd);
}

// What differs between the back ends where a shared case looks inside.
struct TBackEnd {
  // Also the last part of the test's name, so it must consist of letters, digits and underscores.
  const char* Name;
  // Picks the store and the raw connection in the fixture, and the expectations wherever the two
  // engines word things differently.
  bool Postgres;
  // Orders T_IssueCardRecord rows as they were added.
  const char* InsertionOrder;
  // One row (or one per record) naming the value types of T_IssueCardRecord.
  const char* RecordTypesQuery;
  // The text expected in the first column of each row that RecordTypesQuery returns.
  const char* RecordTypes;
  // The store's line after another program dropped T_Room.
  const char* MissingRoomTableLine;
};

// SQLite types belong to values, not columns, so typeof() is asked of the stored rows and the
// query gives one row per record. The ten names are joined without a separator, in column order.
const TBackEnd kSqlite = {
    "SQLite",
    false,
    "rowid",
    "select typeof(RegisterId) || typeof(CardNo) || typeof(RoomNo) || typeof(CardType) ||"
    " typeof(LastCheckInTime) || typeof(CheckInTime) || typeof(CheckOutTime) ||"
    " typeof(IsCopy) || typeof(GuestName) || typeof(OpratingTime) from T_IssueCardRecord",
    "texttexttextintegerrealrealrealintegertextreal",
    "no such table: T_Room"};
// PostgreSQL fixes types per column, so the catalog is asked and one row comes back. Table names
// appear in lower case because the server folds unquoted names. ctid is a row's physical place,
// which follows the order of insertion only in a table without updates or deletes.
const TBackEnd kPostgres = {
    "PostgreSQL",
    true,
    "ctid",
    "select string_agg(data_type, ',' order by ordinal_position) from information_schema.columns"
    " where table_name = 't_issuecardrecord'",
    "text,text,text,integer,double precision,double precision,double precision,integer,text,"
    "double precision",
    "relation \"t_room\" does not exist"};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of TBackEnd. Without it a failing case would print the parameter as raw bytes.
void PrintTo(const TBackEnd& backEnd, std::ostream* out) { *out << backEnd.Name; }

// Runs a case once per back end. The case gets its store from NewStore() and checks the stored
// rows through Raw(), a second connection to the same database that bypasses the store.
class RecordStoreBackEndTest : public RecordStoreTest,
                               public testing::WithParamInterface<TBackEnd> {
 protected:
  // The base fixture comes first, since the folder and the log it provides serve both back ends.
  // For PostgreSQL a new database follows for each case, which is why cases can count whole
  // tables; for SQLite connection_ stays empty.
  void SetUp() override {
    RecordStoreTest::SetUp();
    if (GetParam().Postgres) {
      VESK_NEED_POSTGRES(cluster);
      connection_ = cluster.NewDatabase();
    }
  }

  // Makes a manager that is not opened yet. Several cases go straight to an operation, which
  // relies on the store opening its database at first use. A second call gives another manager on
  // the same database.
  std::unique_ptr<TDoorlockRecordManager> NewStore() {
    if (!GetParam().Postgres) return std::make_unique<TDoorlockRecordManager>(dbFile_, &log_);
    return std::make_unique<TDoorlockRecordManager>(
        std::make_unique<TPostgresRecordStore>(connection_), &log_);
  }

  // The case's SQL has to suit both engines here, down to the ?1 style of parameters; where it
  // can't, the text comes from TBackEnd.
  std::unique_ptr<TRawStore> Raw() {
    if (!GetParam().Postgres) return std::make_unique<TRawDb>(dbFile_);
    return std::make_unique<TRawPg>(connection_);
  }

  std::string connection_;
};

// Gives each TEST_P two runs, named for example
// BothBackEnds/RecordStoreBackEndTest.CloseMakesLaterCallsHarmless/SQLite.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, RecordStoreBackEndTest, testing::Values(kSqlite, kPostgres),
                         [](const testing::TestParamInfo<TBackEnd>& param) {
                           return std::string(param.param.Name);
                         });

// Room keys, guest names and register ids are data to the store: quotes, SQL fragments, blanks and
// Chinese text must neither change a statement nor be trimmed or folded.
TEST_P(RecordStoreBackEndTest, KeysAndNamesOfEveryKindAreStoredAndMatchedUnchanged) {
  struct TCase {
    std::string Room, Guest, RegisterId;
  };
  // The rows are chosen to collide if keys were altered: "0101" and "0101 " differ by a trailing
  // blank, and the empty key must be a room of its own instead of matching others.
  const std::vector<TCase> cases = {
      {"0101", "张三", "R1"},
      {"A'01", "O'Neil", "it's"},
      {"东楼0301", "欧阳 娜娜", ""},
      {"x' OR '1'='1", "'); drop table T_Room; --", "\"q\""},
      {"0101 ", "trailing blank is another key", "r"},
      {"", "", ""},
  };
  const TDateTime t1 = At(2024, 3, 5, 12, 0, 0);
  const TDateTime t2 = At(2024, 3, 6, 13, 30, 15);
  TTexts expectedLog;
  {
    const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
    store->Open();
    for (const TCase& c : cases) {
      SCOPED_TRACE("room [" + c.Room + "]");
      // A room without a row reads as 0. Since the earlier rooms are stored by then, this also
      // shows that the new key matches none of them.
      EXPECT_EQ(store->GetLastCheckInTime(c.Room), 0);
      store->SetLastCheckInTime(c.Room, t1);
      // The line that reports a new room, followed by its key. It is expected after the first
      // SetLastCheckInTime, which has to add the row, and not after the second, which finds it.
      expectedLog.push_back("新建房间" + c.Room);
      EXPECT_EQ(Log(), expectedLog);
      EXPECT_EQ(store->GetLastCheckInTime(c.Room), t1);
      store->SetLastCheckInTime(c.Room, t2);
      EXPECT_EQ(store->GetLastCheckInTime(c.Room), t2);
      store->AddIssueCardRecord(c.RegisterId, "42", c.Room, 1, t2, t1, t2, false, c.Guest, t1);
      EXPECT_EQ(Log(), expectedLog);  // stored rooms and records log nothing
    }
  }
  // The raw bytes of the log, which holds two bytes per Chinese character and ends its lines in
  // CRLF. The literals are split after a hex escape where the next character is itself a hex
  // digit: "\xE4" directly followed by "0101" would be read as one oversized escape. Before "x'"
  // no split is needed.
  EXPECT_EQ(ReadFileBytes(log_.FileName),
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4"
            "0101\r\n"
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4"
            "A'01\r\n"
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4\xB6\xAB\xC2\xA5"
            "0301\r\n"
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4x' OR '1'='1\r\n"
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4"
            "0101 \r\n"
            "2024-03-05 10:20:30 \xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4\r\n");

  // The store went out of scope above, so what is read here is in the database and not just in the
  // store's memory.
  const std::unique_ptr<TRawStore> db = Raw();
  // Six keys, six rows: no two keys were merged, and the table named in the guest text is still
  // there.
  EXPECT_EQ(db->Count("select count(*) from T_Room"), static_cast<int64_t>(cases.size()));
  EXPECT_EQ(db->Count("select count(*) from T_IssueCardRecord"),
            static_cast<int64_t>(cases.size()));
  for (const TCase& c : cases) {
    SCOPED_TRACE("room [" + c.Room + "]");
    const TRows room = db->Query("select LastCheckInTime from T_Room where RoomNo=?1", {c.Room});
    ASSERT_EQ(room.size(), 1u);
    // Compared without tolerance; t2 also shows that the second call replaced t1 instead of adding
    // a row.
    EXPECT_EQ(room[0][0].Real, t2);
    const TRows record =
        db->Query("select RegisterId, GuestName from T_IssueCardRecord where RoomNo=?1", {c.Room});
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0][0].Text, c.RegisterId);
    EXPECT_EQ(record[0][1].Text, c.Guest);
  }
}

// Tables made by someone else may hold NULL times and repeated room keys. Reads must cope with
// both, and an update goes to the rows that share the key.
TEST_F(RecordStoreTest, EmptyTimesReadAsZeroAndEveryRowOfAKeyIsUpdated) {
  {
    TRawDb db(dbFile_);
    ASSERT_EQ(db.Exec(std::string(kAdminSchema) + "insert into T_Room values('N', NULL);"
                                                  "insert into T_Room values('M', 1.5);"
                                                  "insert into T_Room values('M', 2.5);"),
              SQLITE_OK);
  }
  TDoorlockRecordManager store(dbFile_, &log_);
  store.Open();
  EXPECT_EQ(store.GetLastCheckInTime("N"), 0);
  // Two rows carry the key M and no order is promised between them, so either time is a right
  // answer.
  const TDateTime first = store.GetLastCheckInTime("M");
  EXPECT_TRUE(first == 1.5 || first == 2.5) << first;

  // One call must change both rows of M, which the count of 2 below confirms.
  store.SetLastCheckInTime("M", 3.25);
  store.SetLastCheckInTime("N", 4.0);
  EXPECT_FALSE(fs::exists(log_.FileName));  // stored rooms: updated, not added
  store.AddRoom("M", 5.0);                  // the store keeps no key unique
  // AddRoom inserts without looking for the key first, so M gets a third row and the log gets the
  // line of a new room. The two updates above left no log file at all.
  EXPECT_EQ(Log(), TTexts{"新建房间M"});

  TRawDb db(dbFile_);
  EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo='M' and LastCheckInTime=3.25"), 2);
  EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo='M' and LastCheckInTime=5.0"), 1);
  EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo='N' and LastCheckInTime=4.0"), 1);
  // N, the two old rows of M and the one AddRoom made: 1 + 2 + 1 = 4.
  EXPECT_EQ(db.Count("select count(*) from T_Room"), 4);
}

// One record with awkward values and one with empty or zero ones, read back column by column and
// by type.
TEST_P(RecordStoreBackEndTest, IssueCardRecordsKeepExactValuesAndColumnTypes) {
  // The milliseconds give the time a fraction that has no short decimal form, so a detour through
  // rounded text would show up in the comparison.
  const TDateTime start = At(2024, 3, 5, 14, 7, 9, 123);
  const TDateTime checkIn = At(2024, 3, 5, 13, 37, 0);
  const TDateTime checkOut = At(2024, 3, 7, 12, 0, 0);
  const TDateTime operating = At(2024, 3, 5, 14, 7, 11, 999);
  {
    const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
    // The card number is the largest signed 64-bit integer, passed as text. Stored as a double it
    // would lose digits; as text it comes back unchanged.
    store->AddIssueCardRecord("REG'7", "9223372036854775807", "东楼0301", 1, start, checkIn,
                              checkOut, true, "李四", operating);
    // Zero times, empty strings and a negative card type are ordinary values: they are to be
    // stored as given, not turned into NULL or refused.
    store->AddIssueCardRecord("", "0", "0101", -7, 0, 0, 0, false, "", 0);
  }
  EXPECT_FALSE(fs::exists(log_.FileName));

  const std::unique_ptr<TRawStore> db = Raw();
  const TRows rows = db->Query(
      "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime,"
      " IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by " +
      std::string(GetParam().InsertionOrder));
  ASSERT_EQ(rows.size(), 2u);
  const TRows types = db->Query(GetParam().RecordTypesQuery);
  // The loop below would pass without a single check if the query gave no rows.
  ASSERT_FALSE(types.empty());
  for (const std::vector<TCell>& t : types) EXPECT_EQ(t[0].Text, GetParam().RecordTypes);
  const std::vector<TCell>& a = rows[0];
  EXPECT_EQ(a[0].Text, "REG'7");
  EXPECT_EQ(a[1].Text, "9223372036854775807");
  EXPECT_EQ(a[2].Text, "东楼0301");
  EXPECT_EQ(a[3].Integer, 1);
  EXPECT_EQ(a[4].Real, start);  // bit for bit: the stored value is the double that was bound
  EXPECT_EQ(a[5].Real, checkIn);
  EXPECT_EQ(a[6].Real, checkOut);
  // Booleans are kept as integers: true is 1 here, and false is 0 in the second row.
  EXPECT_EQ(a[7].Integer, 1);
  EXPECT_EQ(a[8].Text, "李四");
  EXPECT_EQ(a[9].Real, operating);
  const std::vector<TCell>& b = rows[1];
  EXPECT_EQ(b[0].Text, "");
  EXPECT_EQ(b[1].Text, "0");
  EXPECT_EQ(b[2].Text, "0101");
  EXPECT_EQ(b[3].Integer, -7);
  EXPECT_EQ(b[4].Real, 0);
  EXPECT_EQ(b[7].Integer, 0);
  EXPECT_EQ(b[8].Text, "");
}

// The mode of a new database file must be what the umask leaves of 0666, with nothing narrower
// forced by the store.
TEST_F(RecordStoreTest, ANewDatabaseFileFollowsTheUmaskLikeTheProgramsOtherFiles) {
  // In a folder shared by a group (umask 002 or 007) the group must be able
  // to write the records, as it can the log and Option.ini.
  for (const mode_t mask : {mode_t{002}, mode_t{007}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    // std::to_string writes the mask in decimal, so 022 gives Client18.db; the three names differ,
    // and each round creates a new file.
    const fs::path file = dir_ / ("Client" + std::to_string(mask) + ".db");
    // The umask belongs to the whole process, so it is put back as soon as the store is closed,
    // before other files are made.
    const mode_t before = ::umask(mask);
    {
      TDoorlockRecordManager store(file, &log_);
      store.Open();
      store.SetLastCheckInTime("101", 1.0);
    }
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The 0777 strips the file type from st_mode. The expected modes are 0664 for mask 002, 0660
    // for 007 and 0644 for 022.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(TRawDb(file).Count("select count(*) from T_Room"), 1);
  }
}

// A store that can't open its file logs the engine's message for each call and keeps trying, so
// once the file is good the same object works, without a new Open().
TEST_F(RecordStoreTest, StartUpFailuresAreLoggedAndAGoodFileHealsWithoutARestart) {
  struct TCase {
    const char* Name;
    fs::path File;
    // Plain function pointers are enough, as the lambdas in the table capture nothing.
    void (*Break)(const fs::path& file);
    void (*Heal)(const fs::path& file);
    const char* Message;
    bool HealedFileHasRoomG;
  };
  // The first case needs no damage, since its folder is simply absent; healing creates the folder
  // and the store makes the file. In the second the healed file already holds room G, which shows
  // that the store opened it and did not replace it.
  const std::vector<TCase> cases = {
      {"missing folder", dir_ / "gone" / "Client.db", [](const fs::path&) {},
       [](const fs::path& file) { fs::create_directory(file.parent_path()); },
       "unable to open database file", false},
      {"not a database", dir_ / "bad" / "Client.db",
       [](const fs::path& file) {
         fs::create_directory(file.parent_path());
         // Each line is 24 bytes long, so the loop stops at 171 lines, 4104 bytes: longer than the
         // 100-byte header SQLite inspects, and without its signature.
         std::string garbage;
         while (garbage.size() < 4096) garbage += "this is not a database\r\n";
         WriteFileBytes(file, garbage);
       },
       PutGoodDatabaseInPlace, "file is not a database", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with an empty log, so the line counts below don't depend on the case
    // before.
    fs::remove(log_.FileName);
    c.Break(c.File);
    TDoorlockRecordManager store(c.File, &log_);
    store.Open();
    EXPECT_EQ(Log(), TTexts{c.Message});
    EXPECT_EQ(store.GetLastCheckInTime("G"), 0);
    store.SetLastCheckInTime("101", 1.0);  // the update fails: no insert is tried
    store.AddRoom("102", 2.0);
    store.AddIssueCardRecord("R", "1", "101", 1, 1.0, 1.0, 2.0, false, "王五", 1.0);
    // One line each for Open, the read, the update, AddRoom and the record: five in all. A failed
    // SetLastCheckInTime must not go on to an insert, or there would be a sixth.
    EXPECT_EQ(Log(), TTexts(5, c.Message));

    // From here on the calls run on the same store object; nothing tells it that the file was
    // mended.
    c.Heal(c.File);
    store.SetLastCheckInTime("101", 3.0);
    EXPECT_EQ(store.GetLastCheckInTime("101"), 3.0);
    EXPECT_EQ(store.GetLastCheckInTime("G"), c.HealedFileHasRoomG ? 7.25 : 0);
    store.AddIssueCardRecord("R", "1", "101", 1, 3.0, 3.0, 4.0, false, "王五", 3.0);
    TTexts expected(5, c.Message);
    // Room 101 is new even though two calls above tried to store it: a failed call is not kept for
    // later. The reads and the record add no line.
    expected.push_back("新建房间101");
    EXPECT_EQ(Log(), expected);

    TRawDb db(c.File);
    EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo='101' and LastCheckInTime=3.0"),
              1);
    EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where GuestName='王五'"), 1);
  }
}

// Permissions that forbid writing give a log line per failed call, and lifting them lets the next
// call through.
TEST_F(RecordStoreTest, UnwritableFolderAndReadOnlyFileAreLoggedAndHeal) {
  // Run as an ordinary account: root would write through any permission bits.
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  // The unprivileged account has to pass through the temporary folder to reach the shared one, so
  // others get read and search rights here.
  fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);
  const fs::path folder = shared / "db";
  const fs::path file = folder / "Client.db";
  const fs::path childLog = shared / "child.LOG";
  // The return value names the step that failed: 1 to 4 for the mkdir and the three chmod calls, 0
  // when the script ran to its end.
  const int rc = RunUnprivileged([&] {
    TLogFile log(childLog, nullptr);
    // The account makes the folder itself and so owns it, which is what allows it to change the
    // mode later. 0555 lets it look inside but not create the database file.
    if (mkdir(folder.c_str(), 0555) != 0) return 1;
    {
      TDoorlockRecordManager store(file, &log);
      store.Open();
      store.AddRoom("101", 1.0);
      // The store that failed twice stays in use; the next AddRoom must find the folder writable
      // and create the file.
      if (chmod(folder.c_str(), 0755) != 0) return 2;
      store.AddRoom("102", 2.0);
    }
    // The first store is closed before the file turns read-only, so the second one meets the
    // permission when it opens.
    if (chmod(file.c_str(), 0444) != 0) return 3;
    TDoorlockRecordManager store(file, &log);
    store.Open();
    store.AddRoom("103", 3.0);
    if (chmod(file.c_str(), 0644) != 0) return 4;
    store.AddRoom("104", 4.0);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // Two failures for Open and 101, the new room 102, two failures for Open and 103, then the new
  // room 104. The second store logs at Open already, before there is anything to write.
  EXPECT_EQ(LogTexts(childLog),
            (TTexts{"unable to open database file", "unable to open database file", "新建房间102",
                    "attempt to write a readonly database", "attempt to write a readonly database",
                    "新建房间104"}));
  TRawDb db(file);
  const TRows rows = db.Query("select RoomNo from T_Room order by RoomNo");
  // Rooms 101 and 103 are absent: their calls were logged as failed and not repeated after the
  // heal.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Text, "102");
  EXPECT_EQ(rows[1][0].Text, "104");
}

// The store has to follow the path and not the inode it once opened. Otherwise its rows would go
// into a file that no longer has a name.
TEST_F(RecordStoreTest, AFileReplacedOrRemovedWhileOpenGetsTheNextRows) {
  TDoorlockRecordManager store(dbFile_, &log_);
  store.AddRoom("A", 1.0);

  PutGoodDatabaseInPlace(dbFile_);
  // Room G exists in the new file only, so reading 7.25 shows that the store left the old one.
  EXPECT_EQ(store.GetLastCheckInTime("G"), 7.25);
  store.AddRoom("B", 2.0);
  {
    TRawDb db(dbFile_);
    const TRows rows = db.Query("select RoomNo from T_Room order by RoomNo");
    // Room A went away with the replaced file, and B was written to the new one.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].Text, "B");
    EXPECT_EQ(rows[1][0].Text, "G");
  }

  fs::remove(dbFile_);
  // With the file gone, this call must create it again with both tables before it can insert, as
  // the empty T_Room below shows.
  store.AddIssueCardRecord("R", "5", "C", 1, 1.0, 1.0, 2.0, false, "", 1.0);
  {
    TRawDb db(dbFile_);
    EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where RoomNo='C'"), 1);
    EXPECT_EQ(db.Count("select count(*) from T_Room"), 0);
  }
  // The two switches of file leave no trace in the log; its lines are those of the added rooms.
  EXPECT_EQ(Log(), (TTexts{"新建房间A", "新建房间B"}));
}

// A missing table costs the call that meets it, and the following call finds the table made again.
TEST_P(RecordStoreBackEndTest, ATableDroppedByAnotherProgramIsRecreated) {
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  store->AddRoom("A", 1.0);
  ASSERT_TRUE(Raw()->Run("drop table T_Room"));
  // This read fails on the missing table, logs the line and answers 0. The old row of A is lost
  // with the table.
  EXPECT_EQ(store->GetLastCheckInTime("A"), 0);
  // The table is back by now, so this call adds a row and no second error line appears.
  store->SetLastCheckInTime("B", 2.0);
  EXPECT_EQ(store->GetLastCheckInTime("B"), 2.0);
  EXPECT_EQ(Log(), (TTexts{"新建房间A", GetParam().MissingRoomTableLine, "新建房间B"}));
}

// LookUpLastCheckInTime returns an optional: 0 means there is no row or no time, an empty result
// means the question could not be answered. GetLastCheckInTime folds the two into 0.
TEST_P(RecordStoreBackEndTest, ALookUpTellsAFailureFromARoomWithoutATime) {
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  store->AddRoom("A", 1.5);
  const std::unique_ptr<TRawStore> raw = Raw();
  ASSERT_TRUE(raw->Run("insert into T_Room values('N', NULL)"));
  EXPECT_EQ(store->LookUpLastCheckInTime("A"), 1.5);
  EXPECT_EQ(store->LookUpLastCheckInTime("B"), 0);  // no row
  EXPECT_EQ(store->LookUpLastCheckInTime("N"), 0);  // an empty value

  ASSERT_TRUE(raw->Run("drop table T_Room"));
  EXPECT_EQ(store->LookUpLastCheckInTime("A"), std::nullopt);
  store->Open();  // makes the table again
  ASSERT_TRUE(raw->Run("drop table T_Room"));
  EXPECT_EQ(store->GetLastCheckInTime("A"), 0);  // which keeps answering 0
  // One line per failed read, whichever of the two methods asked; the Open in between repaired the
  // table silently.
  EXPECT_EQ(Log(), (TTexts{"新建房间A", GetParam().MissingRoomTableLine,
                           GetParam().MissingRoomTableLine}));

  store->Close();
  // A closed store answers with the empty result too, but without a log line, so the count stays
  // at 3.
  EXPECT_EQ(store->LookUpLastCheckInTime("A"), std::nullopt);
  EXPECT_EQ(Log().size(), 3u);
}

// A lock held past the store's waiting time fails the call with one line; after the release the
// same store goes on.
TEST_F(RecordStoreTest, ALockedDatabaseIsLoggedThenWorksOnceReleased) {
  TRawDb other(dbFile_);
  ASSERT_EQ(other.Exec(std::string(kAdminSchema) + "insert into T_Room values('A', 1.5);"),
            SQLITE_OK);
  TDoorlockRecordManager store(dbFile_, &log_);

  // An exclusive transaction keeps out readers as well as writers, so Open and the read below are
  // blocked just like the update.
  ASSERT_EQ(other.Exec("begin exclusive"), SQLITE_OK);
  store.Open();  // waits for the bounded time, then gives up
  ASSERT_EQ(other.Exec("commit"), SQLITE_OK);
  EXPECT_EQ(store.GetLastCheckInTime("A"), 1.5);

  ASSERT_EQ(other.Exec("begin exclusive"), SQLITE_OK);
  EXPECT_EQ(store.GetLastCheckInTime("A"), 0);
  store.SetLastCheckInTime("B", 2.0);
  ASSERT_EQ(other.Exec("commit"), SQLITE_OK);

  // B is reported as a new room here, which shows that the blocked call stored nothing.
  store.SetLastCheckInTime("B", 2.5);
  EXPECT_EQ(store.GetLastCheckInTime("B"), 2.5);
  // The three lock lines belong to Open, the read and the blocked update. The update takes just
  // one, as no insert follows a failed update.
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked", "database is locked",
                           "新建房间B"}));
}

// The counterpart of the case above: a lock that goes away within the waiting time must not be
// noticed by the caller.
TEST_F(RecordStoreTest, ALockReleasedWhileTheStoreWaitsLetsTheOperationThrough) {
  TDoorlockRecordManager store(dbFile_, &log_);
  store.Open();
  TRawDb other(dbFile_);
  ASSERT_EQ(other.Exec("begin exclusive"), SQLITE_OK);
  // `other` is used by this thread alone until the join, so the connection is not shared between
  // two threads at the same moment.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(other.Exec("commit"), SQLITE_OK);
  });
  store.AddRoom("A", 1.0);
  releaser.join();
  // An error line in front would mean that the call gave up instead of waiting out the 100 ms.
  EXPECT_EQ(Log(), TTexts{"新建房间A"});
}

// Many threads share one store. Each value is derived from the thread and the step, so a row that
// mixes two calls shows up when it is read back.
TEST_P(RecordStoreBackEndTest, ConcurrentCallersNeitherLoseNorMixRows) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 25;
  {
    const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&store, i] {
        for (int j = 0; j < kPerThread; ++j) {
          const std::string tag = std::to_string(i) + "-" + std::to_string(j);
          // For thread 3, step 7 the row is T3-7, card 3007, room R3, time 3.07 and operating time
          // 3007. The factor 1000 exceeds the 25 steps, so no two calls share a card number.
          store->AddIssueCardRecord("T" + tag, std::to_string(i * 1000 + j),
                                    "R" + std::to_string(i), i, i + j / 100.0, i, j, j % 2 == 1,
                                    "客人" + tag, i * 1000 + j);
          store->SetLastCheckInTime("共用房", j);  // one insert only, whoever comes first
        }
      });
    }
    // The threads hold a reference to the store, so they must end before the block destroys it.
    for (std::thread& t : threads) t.join();
  }
  // 400 calls name the shared room and one line is expected. The update and the insert that
  // follows it when no row was found must therefore be one step towards other threads.
  EXPECT_EQ(Log(), TTexts{"新建房间共用房"});

  const std::unique_ptr<TRawStore> db = Raw();
  EXPECT_EQ(db->Count("select count(*) from T_Room"), 1);
  const TRows rows = db->Query(
      "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime,"
      " IsCopy, GuestName, OpratingTime from T_IssueCardRecord");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPerThread));
  // One flag per pair, at i * 25 + j: thread 3, step 7 is flag 82. With 400 rows and no flag set
  // twice, no call is missing.
  std::vector<bool> seen(kThreads * kPerThread, false);
  for (const std::vector<TCell>& r : rows) {
    int i = -1, j = -1;
    ASSERT_EQ(sscanf(r[0].Text.c_str(), "T%d-%d", &i, &j), 2) << r[0].Text;
    // Checked with ASSERT before the indexes are used, as a garbled tag would reach outside the
    // vector.
    ASSERT_TRUE(i >= 0 && i < kThreads && j >= 0 && j < kPerThread) << r[0].Text;
    const std::string tag = std::to_string(i) + "-" + std::to_string(j);
    SCOPED_TRACE(tag);
    EXPECT_FALSE(seen[i * kPerThread + j]);
    seen[i * kPerThread + j] = true;
    EXPECT_EQ(r[1].Text, std::to_string(i * 1000 + j));
    EXPECT_EQ(r[2].Text, "R" + std::to_string(i));
    EXPECT_EQ(r[3].Integer, i);
    // The same expression as at the insert gives the same double, so plain equality is enough.
    EXPECT_EQ(r[4].Real, i + j / 100.0);
    EXPECT_EQ(r[5].Real, i);
    EXPECT_EQ(r[6].Real, j);
    EXPECT_EQ(r[7].Integer, j % 2);
    EXPECT_EQ(r[8].Text, "客人" + tag);
    EXPECT_EQ(r[9].Real, i * 1000 + j);
  }
}

// Runs `step(0)`, `step(1)`, ... on a store in a child process, which confirms
// each call after it returned; SIGKILLs the child once `confirmed` calls were
// confirmed. True when the child died of the kill.
bool KillAfterConfirmedCalls(const fs::path& dbFile, const TLogFile& log, int confirmed,
                             const std::function<void(TDoorlockRecordManager&, int)>& step) {
  // The child writes one byte per finished call and the parent counts them, so the parent knows
  // which calls had returned before the kill.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(pipeFds[0]);
    // The store is made after the fork, because an SQLite connection must not be carried into a
    // child process.
    TDoorlockRecordManager store(dbFile, &log);
    // The loop has no way back into the test: the child ends by the signal or by _exit, which
    // skips destructors and exit handlers that belong to the parent's test run.
    for (int j = 0;; ++j) {
      step(store, j);
      const char done = 1;
      if (write(pipeFds[1], &done, 1) != 1) _exit(1);
    }
  }
  // The parent has to close its copy of the write end. If the child died early, the read below
  // would otherwise wait forever instead of reporting the end of the pipe.
  close(pipeFds[1]);
  bool allConfirmed = true;
  for (int n = 0; n < confirmed && allConfirmed; ++n) {
    char done = 0;
    allConfirmed = read(pipeFds[0], &done, 1) == 1;
  }
  // The child does not wait for the parent, so it may be well past the confirmed calls and in the
  // middle of another. Callers can rely on the first `confirmed` steps and must allow for more.
  kill(child, SIGKILL);
  int status = 0;
  const bool reaped = waitpid(child, &status, 0) == child;
  close(pipeFds[0]);
  // A child that left by _exit or through a crash gives false, so a test can't pass on a process
  // that was gone already.
  return allConfirmed && reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// When AddIssueCardRecord returns, the record must be in the file, not waiting in the process for
// a later commit or Close.
TEST_F(RecordStoreTest, ARecordSurvivesAKillRightAfterTheCallReturns) {
  constexpr int kConfirmed = 5;
  ASSERT_TRUE(
      KillAfterConfirmedCalls(dbFile_, log_, kConfirmed, [](TDoorlockRecordManager& store, int j) {
        store.AddIssueCardRecord("K" + std::to_string(j), std::to_string(j), "0101", 1, j, j, j + 1,
                                 false, "赵六", j);
      }));

  // If the kill left a transaction half done, opening the file lets SQLite roll it back from the
  // journal before the first read.
  TRawDb db(dbFile_);
  const TRows check = db.Query("pragma integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0].Text, "ok");
  // Rows beyond the confirmed ones may exist, so the loop looks for its five and does not count
  // the table.
  for (int j = 0; j < kConfirmed; ++j) {
    SCOPED_TRACE(j);
    // The check-out time stands in the SQL text because the parameters are passed as text. For j =
    // 2 the row is K2, card 2, check-out 3.
    EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where RegisterId=?1 and CardNo=?2"
                       " and GuestName='赵六' and CheckOutTime=" +
                           std::to_string(j + 1),
                       {"K" + std::to_string(j), std::to_string(j)}),
              1);
  }
  EXPECT_FALSE(fs::exists(log_.FileName));
}

// The steps after a card write: the room's start time and the record. Owns
// the texts its outcome's record points into, so it stays where it was made.
class Outcome {
 public:
  // Members are initialised in the order of their declaration, so room_ is filled before
  // registerId_ reads it; the parameter has been moved from by then. Room "0305" gives "R-0305".
  Outcome(std::string room, TDateTime start, bool storeRoomTime, bool addRecord,
          std::string guest = "钱七")
      : room_(std::move(room)), registerId_("R-" + room_), guest_(std::move(guest)) {
    // The times hang on `start` by fractions that a double holds exactly: 45000.25 gives check-in
    // 45000.375, operating time 45000.75 and check-out 45002.25.
    outcome_ = {.StoreRoomTime = storeRoomTime,
                .AddRecord = addRecord,
                .Record = {.RegisterId = registerId_,
                           .CardNo = "1104410640659",
                           .RoomNo = room_,
                           .CardType = 1,
                           .LastCheckInTime = start,
                           .CheckInTime = start + 0.125,
                           .CheckOutTime = start + 2,
                           .IsCopy = false,
                           .GuestName = guest_,
                           .OpratingTime = start + 0.5}};
  }
  // A copy's record would still point into the texts of the original, so copying is ruled out.
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  // Lets a temporary be passed straight to RecordCardIssue. It lives until the end of the full
  // expression, and so through the whole call.
  operator const TCardIssueOutcome&() const { return outcome_; }

 private:
  // The texts are declared before outcome_, so they exist before it is filled and are destroyed
  // after it.
  const std::string room_;
  const std::string registerId_;
  const std::string guest_;
  TCardIssueOutcome outcome_;
};

// RecordCardIssue carries out the steps the outcome asks for and reports which of them were
// stored. A step that wasn't asked for is missing from the result but is no failure.
TEST_P(RecordStoreBackEndTest, ACardIssueKeepsTheRoomTimeAndTheRecordAsAsked) {
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  EXPECT_EQ(store->RecordCardIssue(Outcome("0305", 45000.25, true, true)), kBoth);
  // A later new card.
  EXPECT_EQ(store->RecordCardIssue(Outcome("0305", 45001.5, true, true)), kBoth);
  // A copy or a failed write.
  EXPECT_EQ(store->RecordCardIssue(Outcome("0305", 45002.0, false, true)), kRecordOnly);
  // Records not kept.
  EXPECT_EQ(store->RecordCardIssue(Outcome("0406", 45003.0, true, false)), kRoomTimeOnly);
  // The time is that of the second issue: the third, at 45002.0, did not ask for the room time.
  EXPECT_EQ(store->GetLastCheckInTime("0305"), 45001.5);
  EXPECT_EQ(store->GetLastCheckInTime("0406"), 45003.0);
  const std::unique_ptr<TRawStore> raw = Raw();
  EXPECT_EQ(raw->Count("select count(*) from T_Room"), 2);
  // Room 0305 had three issues that asked for a record, and each adds a row, even with the same
  // register id and card number.
  EXPECT_EQ(raw->Count("select count(*) from T_IssueCardRecord where RoomNo='0305' and"
                       " RegisterId='R-0305' and CardNo='1104410640659' and GuestName='钱七'"),
            3);
  EXPECT_EQ(raw->Count("select count(*) from T_IssueCardRecord where RoomNo='0406'"), 0);
  EXPECT_EQ(Log(), (TTexts{"新建房间0305", "新建房间0406"}));
}

// The two steps share one call, yet a value refused in one must not take the other with it,
// whichever of them fails.
TEST_F(RecordStoreTest, EachStepOfACardIssueFailsOnItsOwn) {
  // An administrator's tables that refuse some values.
  {
    TRawDb db(dbFile_);
    // The constraints give each step its own trigger for failure: a start time of 0 or less stops
    // the room row, the guest "refused" stops the record.
    ASSERT_EQ(db.Exec("create table T_Room(RoomNo TEXT, LastCheckInTime REAL"
                      " check (LastCheckInTime > 0));"
                      "create table T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT,"
                      " CardType INTEGER, LastCheckInTime REAL, CheckInTime REAL,"
                      " CheckOutTime REAL, IsCopy INTEGER, GuestName TEXT, OpratingTime REAL"
                      " check (GuestName <> 'refused'));"),
              SQLITE_OK)
        << db.Error();
  }
  TDoorlockRecordManager store(dbFile_, &log_);
  // The record fails, then the room time fails.
  EXPECT_EQ(store.RecordCardIssue(Outcome("A", 45000.0, true, true, "refused")), kRoomTimeOnly);
  // The negative start breaks the constraint of T_Room only; the record table accepts it, so the
  // record is stored without its room row.
  EXPECT_EQ(store.RecordCardIssue(Outcome("B", -1.0, true, true)), kRecordOnly);
  EXPECT_EQ(store.GetLastCheckInTime("A"), 45000.0);
  TRawDb db(dbFile_);
  EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where RoomNo='A'"), 0);
  EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo='B'"), 0);
  EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where RoomNo='B'"), 1);
  const TTexts log = Log();
  // Room A added, A's record refused, B's room refused. B's stored record has no line of its own.
  ASSERT_EQ(log.size(), 3u);
  // The room's line comes as its row is stored, before the record's error.
  EXPECT_EQ(log[0], "新建房间A");
  // Compared in part, since the text after this phrase is up to the SQLite library and the
  // constraint.
  EXPECT_NE(log[1].find("CHECK constraint failed"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("CHECK constraint failed"), std::string::npos) << log[2];
}

// A record insert that fails in a way that ends the whole transaction: the
// table gone (the connection is closed to heal it) or the engine undoing
// everything. The card was written, so its room time must stay stored.
TEST_P(RecordStoreBackEndTest, ARecordThatFailsWithTheTransactionLeavesTheRoomTimeStored) {
  // Break makes the record insert fail, Mend takes the cause away again. They are std::function
  // objects because some of the lambdas capture `pg`.
  struct TCase {
    const char* Name;
    std::function<void(TRawStore&)> Break;
    std::function<void(TRawStore&)> Mend;
    std::string SqliteLine;
    std::string PostgresLine;
  };
  const bool pg = GetParam().Postgres;
  // Mending the first case does nothing, as the store itself makes the missing table again. In the
  // second, the trigger ends the transaction in each engine's own way: a raised exception on
  // PostgreSQL, raise(rollback) on SQLite.
  const std::vector<TCase> cases = {
      {"table dropped by another program",
       [](TRawStore& db) { db.Run("drop table T_IssueCardRecord"); }, [](TRawStore&) {},
       "no such table: T_IssueCardRecord", "relation \"t_issuecardrecord\" does not exist"},
      {"a trigger that undoes the transaction",
       [pg](TRawStore& db) {
         if (pg) {
           db.Run(
               "create function vesk_undo() returns trigger language plpgsql as"
               " $$ begin raise exception 'undone'; end $$");
           db.Run(
               "create trigger Undo before insert on T_IssueCardRecord for each row"
               " execute function vesk_undo()");
         } else {
           db.Run(
               "create trigger Undo before insert on T_IssueCardRecord"
               " begin select raise(rollback, 'undone'); end");
         }
       },
       [pg](TRawStore& db) {
         db.Run(pg ? "drop trigger Undo on T_IssueCardRecord" : "drop trigger Undo");
       },
       "undone", "undone"},
  };
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  store->Open();
  const std::unique_ptr<TRawStore> raw = Raw();
  TDateTime start = 45000.25;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    fs::remove(log_.FileName);
    c.Break(*raw);
    // A new time per round, 45001.25 and then 45002.25, so a value left over from the round before
    // can't satisfy the check.
    start += 1;
    // The room row was written in the transaction that the record's failure destroyed, so this
    // result holds only if the store puts the room time in again.
    EXPECT_EQ(store->RecordCardIssue(Outcome("A", start, true, true)), kRoomTimeOnly);
    EXPECT_EQ(store->GetLastCheckInTime("A"), start);
    EXPECT_EQ(raw->Count("select count(*) from T_IssueCardRecord where RoomNo='A'"), 0);
    // Logged once, after the line of the room this job added (the first job
    // adds it, the later ones update it); the record is not tried again.
    TTexts expected = i == 0 ? TTexts{"新建房间A"} : TTexts{};
    expected.push_back(pg ? c.PostgresLine : c.SqliteLine);
    EXPECT_EQ(Log(), expected);

    c.Mend(*raw);
    EXPECT_EQ(store->RecordCardIssue(Outcome("A", start + 0.5, true, true)), kBoth);
    EXPECT_EQ(store->GetLastCheckInTime("A"), start + 0.5);
    EXPECT_EQ(raw->Count("select count(*) from T_IssueCardRecord where RoomNo='A'"), 1);
    // The second issue updates a known room and stores its record, so the log is the same as
    // before it.
    EXPECT_EQ(Log(), expected);
    // The next round counts the records of room A from zero again.
    ASSERT_TRUE(raw->Run("delete from T_IssueCardRecord"));
  }
}

// The same on the disk of the SQLite file: full, failing, or damaged under
// the record's table.
TEST_F(RecordStoreTest, ARecordThatFailsOnTheDiskLeavesTheRoomTimeStored) {
  struct TCase {
    const char* Name;
    // An SQLite result code; 0 lets the writes through, as in the case of the damaged page.
    int WriteFailure;    // every write fails with this while the record is inserted
    bool DamageRecords;  // the page of T_IssueCardRecord holds garbage
    const char* Line;
  };
  const std::vector<TCase> cases = {
      {"disk full", SQLITE_FULL, false, "database or disk is full"},
      {"disk failing", SQLITE_IOERR_WRITE, false, "disk I/O error"},
      {"records page damaged", 0, true, "database disk image is malformed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(log_.FileName);
    fs::remove(dbFile_);
    // Declared ahead of the store, so it outlives the store and the two hooks that refer to it.
    TFaultVfs vfs;
    auto hooked = std::make_unique<THookedStore>(std::make_unique<TSqliteRecordStore>(dbFile_));
    // The fault is switched on just around the record insert. The room row before it and the
    // repair after it meet a disk that works.
    hooked->BeforeRecord = [&] { vfs.FailWrites(c.WriteFailure); };
    hooked->AfterRecord = [&] { vfs.FailWrites(0); };
    // The store takes over the pointer in the move below, but the object stays where it is, so the
    // reference serves as long as the store lives.
    const THookedStore& steps = *hooked;
    TDoorlockRecordManager store(std::move(hooked), &log_);
    store.Open();
    // Open has made the tables by now, so there is a root page to damage, and T_Room keeps its own
    // page intact.
    if (c.DamageRecords) DamageTablePage(dbFile_, "T_IssueCardRecord");

    EXPECT_EQ(store.RecordCardIssue(Outcome("A", 45001.0, true, true)), kRoomTimeOnly);
    EXPECT_EQ(steps.RecordSteps, 1);  // not tried again
    EXPECT_EQ(store.GetLastCheckInTime("A"), 45001.0);
    // The room line appears once although its row may be written a second time after the failure.
    EXPECT_EQ(Log(), (TTexts{"新建房间A", c.Line}));
    store.Close();
  }
}

// A card issue takes the write lock before its steps, so a locked database costs the caller one
// waiting time and not one per step.
TEST_F(RecordStoreTest, ACardIssueMeetingALockedDatabaseWaitsOnceAndLogsEachStep) {
  auto hooked = std::make_unique<THookedStore>(std::make_unique<TSqliteRecordStore>(dbFile_));
  const THookedStore& steps = *hooked;
  TDoorlockRecordManager store(std::move(hooked), &log_);
  store.Open();
  TRawDb other(dbFile_);
  // An immediate transaction takes the write lock but lets others read, so it is the start of the
  // store's write that is blocked.
  ASSERT_EQ(other.Exec("begin immediate"), SQLITE_OK);
  EXPECT_EQ(store.RecordCardIssue(Outcome("A", 45000.0, true, true)), kNeither);
  // The write lock was waited for once; the steps, which would each have
  // waited for it again, were not tried, and each failed with its line.
  EXPECT_EQ(steps.RoomTimeSteps, 0);
  EXPECT_EQ(steps.RecordSteps, 0);
  // One line per step asked for, two here, although neither step was started.
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked"}));
  ASSERT_EQ(other.Exec("commit"), SQLITE_OK);
  EXPECT_EQ(other.Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(other.Count("select count(*) from T_IssueCardRecord"), 0);

  EXPECT_EQ(store.RecordCardIssue(Outcome("A", 45001.0, true, true)), kBoth);
  EXPECT_EQ(other.Count("select count(*) from T_IssueCardRecord"), 1);
  // The same store succeeds after the release, and the failed issue left no room behind, as A is
  // reported as new.
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked", "新建房间A"}));
}

// The rows can be inserted and still be lost at the commit; the result then has to be the same as
// if no step had worked.
TEST_F(RecordStoreTest, ACardIssueWhoseCommitFailsLogsEachStepItUndid) {
  TDoorlockRecordManager store(dbFile_, &log_);
  store.Open();
  // A reader that keeps its read transaction open: the writer gets its
  // rows in, but never the lock to commit them.
  TRawDb reader(dbFile_);
  // The select inside the open transaction keeps a shared lock. With a rollback journal a writer
  // may prepare its changes next to it, but needs the file for itself to commit them.
  ASSERT_EQ(reader.Exec("begin; select count(*) from T_Room;"), SQLITE_OK);
  EXPECT_EQ(store.RecordCardIssue(Outcome("A", 45000.0, true, true)), kNeither);
  // No line speaks of a new room A: its row was undone, so the log must not claim it.
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked"}));
  ASSERT_EQ(reader.Exec("commit"), SQLITE_OK);
  EXPECT_EQ(reader.Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(reader.Count("select count(*) from T_IssueCardRecord"), 0);
}

// The durability rule for a whole card issue: after the return both the room time and the record
// are in the file.
TEST_F(RecordStoreTest, ACardIssueSurvivesAKillRightAfterTheCallReturns) {
  constexpr int kConfirmed = 5;
  ASSERT_TRUE(
      KillAfterConfirmedCalls(dbFile_, log_, kConfirmed, [](TDoorlockRecordManager& store, int j) {
        store.RecordCardIssue(Outcome("K" + std::to_string(j), 45000 + j, true, true));
      }));

  TRawDb db(dbFile_);
  EXPECT_EQ(db.Query("pragma integrity_check")[0][0].Text, "ok");
  for (int j = 0; j < kConfirmed; ++j) {
    SCOPED_TRACE(j);
    const std::string room = "K" + std::to_string(j);
    // The time is written as an integer, and SQLite compares it with the stored real by value:
    // room K3 has 45003.
    EXPECT_EQ(db.Count("select count(*) from T_Room where RoomNo=?1 and LastCheckInTime=" +
                           std::to_string(45000 + j),
                       {room}),
              1);
    EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord where RoomNo=?1", {room}), 1);
  }
  // Both rows of a card issue or neither, also for the one the kill cut short.
  EXPECT_EQ(db.Count("select count(*) from T_Room"),
            db.Count("select count(*) from T_IssueCardRecord"));
}

// Close may come while other threads are inside the store or about to call it. Later calls return
// the values of a failure, write nothing and log nothing.
TEST_P(RecordStoreBackEndTest, CloseMakesLaterCallsHarmless) {
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  store->AddRoom("A", 1.0);

  // Callers still running while the store closes.
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        store->AddIssueCardRecord("C", "1", "A", 1, 1, 1, 1, false, "", 1);
        (void)store->GetLastCheckInTime("A");
        // Counted after both calls are done, so a thread can have stored a record that the counter
        // does not show yet.
        ++calls;
      }
    });
  }
  while (calls < 8) std::this_thread::yield();
  store->Close();
  // Read after Close has returned. Waiting for eight further rounds then shows that calls on a
  // closed store come back and don't hang.
  const int callsAtClose = calls;
  while (calls < callsAtClose + 8) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();

  const std::unique_ptr<TRawStore> db = Raw();
  const int64_t records = db->Count("select count(*) from T_IssueCardRecord");
  EXPECT_GT(records, 0);
  // With 10 counted rounds there may be up to 14 records, one uncounted insert for each of the
  // four threads. A larger number would mean that records were stored after Close.
  EXPECT_LE(records, callsAtClose + 4);  // at most one call per thread was under way

  EXPECT_EQ(store->GetLastCheckInTime("A"), 0);
  store->SetLastCheckInTime("A", 2.0);
  store->AddRoom("B", 2.0);
  store->AddIssueCardRecord("C", "1", "A", 1, 1, 1, 1, false, "", 1);
  EXPECT_EQ(store->RecordCardIssue(Outcome("A", 3.0, true, true)), kNeither);
  // Close is final: Open does not bring the store back, and a second Close is allowed.
  store->Open();
  store->Close();
  EXPECT_EQ(db->Count("select count(*) from T_IssueCardRecord"), records);
  EXPECT_EQ(db->Count("select count(*) from T_Room where RoomNo='A' and LastCheckInTime=1.0"), 1);
  EXPECT_EQ(db->Count("select count(*) from T_Room"), 1);
  // The calls after Close fail without a line, unlike the failures of an open store.
  EXPECT_EQ(Log(), TTexts{"新建房间A"});
}

// The records of the history cases, added in this order; the RegisterId names
// each. a, b and c share one OpratingTime to the millisecond, so only the back
// end's tie-breaker orders them (the later added first).
struct THistoryFixtureRow {
  // A single letter, so the ids of a result can be joined to a string such as "cba" that shows its
  // rows and their order at a glance.
  const char* Id;
  const char* Room;
  TDateTime Time;
};
const std::vector<THistoryFixtureRow>& HistoryFixture() {
  static const std::vector<THistoryFixtureRow> rows = {
      {"a", "01020305", At(2024, 3, 5, 10, 0, 0)},
      {"b", "01020306", At(2024, 3, 5, 10, 0, 0)},
      {"c", "01020305", At(2024, 3, 5, 10, 0, 0)},
      {"d", "0102", At(2024, 3, 4, 23, 59, 59, 999)},
      {"e", "01%", At(2024, 3, 6, 0, 0, 0)},
      {"f", "01_2", At(2024, 3, 3, 0, 0, 0)},
      {"g", "东楼0301", At(2024, 3, 4, 12, 0, 0)},
      {"h", "丝楼0301", At(2024, 3, 4, 12, 0, 1)},  // 丝 is the code point after 东
      {"i", "A01", At(2024, 3, 4, 8, 0, 0)},
      {"j", "a01", At(2024, 3, 4, 8, 0, 1)},
      {"k", "", At(2024, 3, 2, 23, 59, 59, 999)},
  };
  return rows;
}

void AddHistoryFixture(TDoorlockRecordManager& store) {
  for (const THistoryFixtureRow& r : HistoryFixture()) {
    // The other columns derive from the id and the time, so a test can work out what a row must
    // hold: row b has card Cb, guest Gb and is the one copy.
    store.AddIssueCardRecord(r.Id, std::string("C") + r.Id, r.Room, 1, r.Time - 1, r.Time - 0.5,
                             r.Time + 2, std::string(r.Id) == "b", std::string("G") + r.Id, r.Time);
  }
}

// The upper end is the start of the following day and is itself excluded: days 3 to 5 run from 3
// March 00:00 up to, but without, 6 March 00:00.
TIssueRecordFilter HistoryFilter(std::string prefix, int fromDay, int toDay) {
  // Days of March 2024, the whole of the last one.
  return {std::move(prefix), At(2024, 3, fromDay), At(2024, 3, toDay + 1)};
}

std::string Ids(const std::vector<TIssueCardRow>& rows) {
  std::string ids;
  for (const TIssueCardRow& row : rows) ids += row.RegisterId;
  return ids;
}

// Count and read must agree on the filter: a prefix of the room key compared byte by byte, and a
// half-open range of OpratingTime. The result comes newest first, the later added first among
// equal times.
TEST_P(RecordStoreBackEndTest, HistoryReadsMatchTheFilterExactlyNewestFirst) {
  struct TCase {
    const char* Name;
    TIssueRecordFilter Filter;
    const char* Ids;  // in the order read
  };
  // The first case drops e, at the very start of 6 March, and k, one millisecond before 3 March.
  // The others check the prefix: '%' and '_' must be matched as themselves, and "A" must not find
  // "a01".
  const std::vector<TCase> cases = {
      {"every room, 3 to 5 March", HistoryFilter("", 3, 5), "cbadhgjif"},
      {"a floor", HistoryFilter("0102030", 3, 5), "cba"},
      {"one room key", HistoryFilter("01020305", 3, 5), "ca"},
      {"a key that is the prefix itself", HistoryFilter("0102", 3, 5), "cbad"},
      {"'%' is a character, not a wildcard", HistoryFilter("01%", 3, 6), "e"},
      {"'_' is a character, not a wildcard", HistoryFilter("01_", 3, 6), "f"},
      {"a Chinese prefix, bytes compared", HistoryFilter("东", 1, 9), "g"},
      {"letter case counts", HistoryFilter("A", 1, 9), "i"},
      {"no such room", HistoryFilter("x", 1, 9), ""},
      {"a day starts at 00:00:00.000", HistoryFilter("", 6, 6), "e"},
      {"a day ends before the next", HistoryFilter("", 2, 2), "k"},
      {"a range without records", HistoryFilter("", 10, 20), ""},
  };
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  AddHistoryFixture(*store);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts at a value no count can have, so a call that reports success without filling it in is
    // noticed.
    int64_t count = -1;
    ASSERT_TRUE(store->CountIssueCardRecords(c.Filter, &count).IsOk());
    // An id is one character, so the length of the expected string is the number of rows.
    EXPECT_EQ(count, static_cast<int64_t>(std::string(c.Ids).size()));
    std::vector<TIssueCardRow> rows;
    ASSERT_TRUE(store->ReadIssueCardRecords(c.Filter, nullptr, 100, &rows).IsOk());
    EXPECT_EQ(Ids(rows), c.Ids);
  }
  EXPECT_FALSE(fs::exists(log_.FileName));  // reading logs nothing

  // Every value as stored.
  std::vector<TIssueCardRow> rows;
  // The limit of 2 cuts the three matching rows c, b and a down to c and b, so rows[1] is b.
  ASSERT_TRUE(
      store->ReadIssueCardRecords(HistoryFilter("0102030", 5, 5), nullptr, 2, &rows).IsOk());
  ASSERT_EQ(rows.size(), 2u);
  const TDateTime t = At(2024, 3, 5, 10, 0, 0);
  const TIssueCardRow& b = rows[1];
  EXPECT_EQ(b.RegisterId, "b");
  EXPECT_EQ(b.CardNo, "Cb");
  EXPECT_EQ(b.RoomNo, "01020306");
  EXPECT_EQ(b.CardType, 1);
  EXPECT_EQ(b.LastCheckInTime, t - 1);
  EXPECT_EQ(b.CheckInTime, t - 0.5);
  EXPECT_EQ(b.CheckOutTime, t + 2);
  EXPECT_TRUE(b.IsCopy);
  EXPECT_FALSE(rows[0].IsCopy);
  EXPECT_EQ(b.GuestName, "Gb");
  EXPECT_EQ(b.OpratingTime, t);
  EXPECT_EQ(b.Position.OpratingTime, t);
}

// A caller pages by handing back the Position of the last row it got. Time alone would not do,
// since c, b and a share theirs and a page may end between them.
TEST_P(RecordStoreBackEndTest, HistoryPagesFollowEachOtherAcrossTiesWithoutGapOrRepeat) {
  const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
  AddHistoryFixture(*store);
  const TIssueRecordFilter filter = HistoryFilter("", 3, 5);
  const std::string all = "cbadhgjif";
  // Page sizes that end pages inside the tie of c, b and a, at the last row,
  // and past it.
  for (const int limit : {1, 2, 3, 8, 9, 10}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string read;
    std::optional<TIssueRecordPosition> after;
    int pages = 0;
    for (;;) {
      std::vector<TIssueCardRow> page;
      // The first page has no position to follow, which is what nullptr stands for.
      ASSERT_TRUE(
          store->ReadIssueCardRecords(filter, after ? &*after : nullptr, limit, &page).IsOk());
      ASSERT_LE(static_cast<int>(page.size()), limit);
      ++pages;
      read += Ids(page);
      if (page.empty()) break;
      after = page.back().Position;
      // Ends the loop if a page were to repeat itself; the longest proper run, with a limit of 1,
      // takes 10 pages.
      ASSERT_LT(pages, 20);
    }
    EXPECT_EQ(read, all);
    const int n = static_cast<int>(all.size());
    // The nine rows rounded up to pages, plus the empty one that ends the loop: a limit of 2 gives
    // 5 + 1 = 6, a limit of 9 gives 1 + 1 = 2.
    EXPECT_EQ(pages, (n + limit - 1) / limit + 1);  // the last one is empty
  }
  // Every record the filter matches comes after a position at or past its end.
  for (const TDateTime end : {filter.To, filter.To + 1}) {
    // No matching record has the time To or a later one, so the tie-breaker in the second place
    // has no influence here.
    const TIssueRecordPosition past{end, 1};
    std::vector<TIssueCardRow> page;
    ASSERT_TRUE(store->ReadIssueCardRecords(filter, &past, 100, &page).IsOk());
    EXPECT_EQ(Ids(page), all);
  }
  // A page after the oldest row, and a limit of 0, read nothing.
  std::vector<TIssueCardRow> rows;
  ASSERT_TRUE(store->ReadIssueCardRecords(filter, nullptr, 100, &rows).IsOk());
  // Copied before `rows` is filled again by the next call.
  const TIssueRecordPosition oldest = rows.back().Position;
  ASSERT_TRUE(store->ReadIssueCardRecords(filter, &oldest, 100, &rows).IsOk());
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(store->ReadIssueCardRecords(filter, nullptr, 0, &rows).IsOk());
  EXPECT_TRUE(rows.empty());
}

// An empty history is a success with nothing in it; a store that can't be opened gives a status
// with a message. Both clear what the caller passed in.
TEST_P(RecordStoreBackEndTest, HistoryOfAnEmptyStoreAndOfOneThatCannotBeOpened) {
  const TIssueRecordFilter filter = HistoryFilter("", 1, 30);
  {
    const std::unique_ptr<TDoorlockRecordManager> store = NewStore();
    int64_t count = -1;
    // Starts with one element, so a call that leaves the vector untouched is caught.
    std::vector<TIssueCardRow> rows(1);
    EXPECT_TRUE(store->CountIssueCardRecords(filter, &count).IsOk());
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(store->ReadIssueCardRecords(filter, nullptr, 10, &rows).IsOk());
    EXPECT_TRUE(rows.empty());
  }
  // A folder that is gone, a server where nothing listens.
  const std::unique_ptr<TDoorlockRecordManager> broken =
      GetParam().Postgres
          ? std::make_unique<TDoorlockRecordManager>(
                std::make_unique<TPostgresRecordStore>(
                    "host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=x"),
                &log_)
          : std::make_unique<TDoorlockRecordManager>(dir_ / "gone" / "Client.db", &log_);
  int64_t count = -1;
  std::vector<TIssueCardRow> rows(1);
  const TStatus counted = broken->CountIssueCardRecords(filter, &count);
  EXPECT_FALSE(counted.IsOk());
  EXPECT_FALSE(counted.Message().empty());
  // Set to 0 on failure as well, so the caller has to go by the status and not by the number.
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(broken->ReadIssueCardRecords(filter, nullptr, 10, &rows).IsOk());
  EXPECT_TRUE(rows.empty());
  broken->Close();
  EXPECT_FALSE(broken->ReadIssueCardRecords(filter, nullptr, 10, &rows).IsOk());
  EXPECT_FALSE(fs::exists(log_.FileName));  // the caller shows the failure; nothing is logged
  // A history read must not create the missing folder on its way.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// A store opened with kReadOnly works on what is there: it makes no file, table or index, and its
// inserts are refused.
TEST_P(RecordStoreBackEndTest, AReaderCreatesNothingAndCannotWrite) {
  const auto reader = [this]() -> std::unique_ptr<TRecordStore> {
    if (GetParam().Postgres) {
      return std::make_unique<TPostgresRecordStore>(connection_, TStoreAccess::kReadOnly);
    }
    return std::make_unique<TSqliteRecordStore>(dbFile_, TStoreAccess::kReadOnly);
  };
  // Nothing there yet: the reader fails and makes neither file nor table.
  {
    TDoorlockRecordManager store(reader(), &log_);
    int64_t count = -1;
    EXPECT_FALSE(store.CountIssueCardRecords(HistoryFilter("", 1, 30), &count).IsOk());
  }
  if (GetParam().Postgres) {
    // pg_class is the server's list of tables and indexes; the names are in lower case, as the
    // server stores unquoted ones.
    EXPECT_EQ(Raw()->Count("select count(*) from pg_class where relname in ('t_room',"
                           " 't_issuecardrecord')"),
              0);
  } else {
    EXPECT_FALSE(fs::exists(dbFile_));
  }
  EXPECT_FALSE(fs::exists(log_.FileName));

  {
    const std::unique_ptr<TDoorlockRecordManager> writer = NewStore();
    AddHistoryFixture(*writer);
  }
  // The back end is used here without the manager, so it must be opened explicitly, and the status
  // of each call can be checked directly.
  const std::unique_ptr<TRecordStore> store = reader();
  ASSERT_TRUE(store->Open().IsOk());
  int64_t count = -1;
  ASSERT_TRUE(store->CountIssueCardRecords(HistoryFilter("", 1, 30), &count).IsOk());
  // The reader does see what the writer stored, so the refusals below don't come from a store that
  // is simply not working.
  EXPECT_EQ(count, static_cast<int64_t>(HistoryFixture().size()));
  bool inserted = true;
  EXPECT_FALSE(store->InsertRoom("Z", 1.0, &inserted).IsOk());
  TIssueCardRecord record;
  record.RoomNo = "Z";
  EXPECT_FALSE(store->InsertIssueCardRecord(record).IsOk());
  EXPECT_FALSE(store->CreateHistoryIndexes().IsOk());
  const std::unique_ptr<TRawStore> db = Raw();
  EXPECT_EQ(db->Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(db->Count("select count(*) from T_IssueCardRecord"),
            static_cast<int64_t>(HistoryFixture().size()));
}

// Counts the history pages read and can hold the next one inside the store
// (under the store's lock) until released; notes how many pages were read
// when a record insert runs.
class TPagedStore : public TSqliteRecordStore {
 public:
  using TSqliteRecordStore::TSqliteRecordStore;

  // The members are atomic because the test, the window thread and the job thread use them at the
  // same time.
  std::atomic<int> Pages{0};
  std::atomic<bool> Hold{false};
  std::atomic<bool> Inside{false};
  std::atomic<int> PagesAtInsert{-1};

  TStatus SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                 const TIssueRecordPosition* after, int limit,
                                 std::vector<TIssueCardRow>* rows) override {
    Inside = true;
    while (Hold) std::this_thread::yield();
    // Counted after the hold, so a page that is still held back is not part of the number until it
    // is released.
    ++Pages;
    return TSqliteRecordStore::SelectIssueCardRecords(filter, after, limit, rows);
  }
  TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override {
    // Taken before the insert itself, while the caller has the store to itself, so no page can
    // slip in between.
    PagesAtInsert = Pages.load();
    return TSqliteRecordStore::InsertIssueCardRecord(record);
  }
};

// The state letter of a thread of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
  // The file reads like "123 (name) S 1 ...": the state is the first field after the thread's name
  // in parentheses.
  const std::string stat = ReadFileBytes("/proc/self/task/" + std::to_string(tid) + "/stat");
  // Searched from the end, as the name may contain a closing parenthesis itself. From there the
  // state is two characters on, past the blank; '?' stands for a file that is gone or too short.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A window that reads page after page must not keep a card job out of the store: a job that waits
// has to get the lock before the next page does.
TEST_F(RecordStoreTest, ACardJobWaitsForAtMostThePageBeingRead) {
  auto paged = std::make_unique<TPagedStore>(dbFile_);
  TPagedStore& pages = *paged;
  TDoorlockRecordManager store(std::move(paged), &log_);
  store.Open();
  // An empty prefix and a wide range of times, so the filter leaves nothing out.
  const TIssueRecordFilter filter{"", 0, 100000};

  // The window reads page after page without a pause; the first read is held
  // inside the store until a job waits for the store.
  pages.Hold = true;
  std::atomic<bool> stop{false};
  std::thread window([&] {
    std::vector<TIssueCardRow> rows;
    while (!stop) (void)store.ReadIssueCardRecords(filter, nullptr, 10, &rows);
  });
  while (!pages.Inside) std::this_thread::yield();
  std::atomic<pid_t> jobThread{0};
  std::thread job([&] {
    // The kernel's thread id is needed here, as the entries under /proc/self/task go by it.
    jobThread = static_cast<pid_t>(::syscall(SYS_gettid));
    store.AddIssueCardRecord("R", "1", "0101", 1, 1, 1, 2, false, "", 1);
  });
  // A limit for the wait below, so a job that never falls asleep leads to a failed expectation and
  // not to a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A sleeping job thread is taken as the sign that it waits for the store's lock, which the held
  // page still has. Releasing the page earlier would prove nothing about who comes next.
  while ((jobThread == 0 || ThreadState(jobThread) != 'S') &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  pages.Hold = false;
  // The job is joined before the window is told to stop, so the window competes for the store
  // until the record is in.
  job.join();
  stop = true;
  window.join();
  EXPECT_EQ(pages.PagesAtInsert, 1);  // the page under way, then the job
}

// The indexes make the history faster but are not needed to run the store, so a failure to make
// them is logged once and left for the next start.
TEST_F(RecordStoreTest, HistoryIndexesThatCannotBeMadeCostOneLineAndComeAtTheNextStart) {
  {
    TDoorlockRecordManager store(dbFile_, &log_);
    // Makes the tables without the indexes, so that the later Open has nothing to write and the
    // lock hits CreateHistoryIndexes alone.
    store.Open();
  }
  TRawDb other(dbFile_);
  ASSERT_EQ(other.Exec("begin immediate"), SQLITE_OK);  // another program writes
  {
    TDoorlockRecordManager store(dbFile_, &log_);
    store.Open();
    store.CreateHistoryIndexes();
  }
  // One line for the whole attempt, although two indexes were due: the store's own text followed
  // by SQLite's message.
  EXPECT_EQ(Log(), TTexts{"发卡记录的查询索引未能建立：database is locked"});
  ASSERT_EQ(other.Exec("commit"), SQLITE_OK);
  EXPECT_EQ(other.Count("select count(*) from sqlite_master where type='index' and"
                        " tbl_name='T_IssueCardRecord'"),
            0);
  TDoorlockRecordManager store(dbFile_, &log_);
  store.Open();
  store.CreateHistoryIndexes();
  store.CreateHistoryIndexes();  // once made, nothing more happens
  // The earlier line is still the only one; making the indexes and finding them made are both
  // silent.
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(other.Count("select count(*) from sqlite_master where type='index' and"
                        " tbl_name='T_IssueCardRecord'"),
            2);
}

// The global pointer is set by StartRecordStore even if the database can't be opened, and
// ShutdownRecordStore closes the store but leaves the pointer, so code that uses it late meets a
// closed store and not a null one.
TEST_F(RecordStoreTest, StartAndShutdownKeepTheGlobalSet) {
  StartRecordStore(dir_.Path(), &log_);
  TDoorlockRecordManager* const started = DoorlockRecordManager;
  ASSERT_NE(started, nullptr);
  // The program never frees the store; the test does, as no thread is left.
  const std::unique_ptr<TDoorlockRecordManager> ownedFirst(started);
  EXPECT_EQ(started->DatabaseFile, dir_ / "Client.db");
  {
    TRawDb db(dbFile_);
    EXPECT_EQ(db.Count("select count(*) from sqlite_master where type='table' and"
                       " name in ('T_Room', 'T_IssueCardRecord')"),
              2);
    const TRows mode = db.Query("pragma journal_mode");
    ASSERT_EQ(mode.size(), 1u);
    // The rollback journal mode that deletes its journal after each transaction, so the database
    // remains a single file between writes.
    EXPECT_EQ(mode[0][0].Text, "delete");
    // The history's indexes, made at start-up.
    const TRows indexes = db.Query(
        "select name, sql from sqlite_master where type='index' and tbl_name='T_IssueCardRecord'"
        " order by name");
    // Sorted by name, the index on the time alone comes first and the one on room and time second.
    ASSERT_EQ(indexes.size(), 2u);
    EXPECT_EQ(indexes[0][0].Text, "IX_T_IssueCardRecord_OpratingTime");
    EXPECT_NE(indexes[0][1].Text.find("on T_IssueCardRecord(OpratingTime)"), std::string::npos);
    EXPECT_EQ(indexes[1][0].Text, "IX_T_IssueCardRecord_RoomNo_OpratingTime");
    EXPECT_NE(indexes[1][1].Text.find("on T_IssueCardRecord(RoomNo, OpratingTime)"),
              std::string::npos);
  }
  started->AddRoom("A", 1.0);
  ShutdownRecordStore();
  // The pointer still names the same object, whose reads now answer 0 without a log line.
  EXPECT_EQ(DoorlockRecordManager, started);
  EXPECT_EQ(started->GetLastCheckInTime("A"), 0);
  EXPECT_EQ(Log(), TTexts{"新建房间A"});

  // A second start puts a new store into the global; the first one is still owned by ownedFirst.
  // The missing folder shows as one log line.
  StartRecordStore(dir_ / "gone", &log_);
  ASSERT_NE(DoorlockRecordManager, nullptr);
  const std::unique_ptr<TDoorlockRecordManager> ownedSecond(DoorlockRecordManager);
  EXPECT_EQ(DoorlockRecordManager->DatabaseFile, dir_ / "gone" / "Client.db");
  EXPECT_EQ(Log(), (TTexts{"新建房间A", "unable to open database file"}));
  fs::create_directory(dir_ / "gone");
  // The store from the failed start heals like the others, once its folder exists.
  DoorlockRecordManager->AddRoom("B", 2.0);
  EXPECT_EQ(DoorlockRecordManager->GetLastCheckInTime("B"), 2.0);
  ShutdownRecordStore();
  // Cleared before ownedSecond frees the object at the end of the test, so the global is not left
  // pointing at freed memory for tests that follow.
  DoorlockRecordManager = nullptr;
}

}  // namespace
