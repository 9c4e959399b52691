// The record store shared by several desks on a PostgreSQL server: one row per
// room whatever the desks do at once, a server that is down, goes away or
// stops answering, and connection strings that carry a password. Every case
// runs against a real server started by the test program
// (records/testing/PostgresClusterUnit.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/ClockUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/testing/PostgresClusterUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "settings/LogFileUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

// What libpq says, on one line, when nothing listens on the port.
std::string RefusedLine(uint16_t port) {
  return "connection to server at \"127.0.0.1\", port " + std::to_string(port) +
         " failed: Connection refused Is the server running on that host and accepting TCP/IP "
         "connections?";
}

constexpr const char* kPasswordRefusedLine =
    "RecordStore 连接串含有密码，记录库不使用它：请删去密码，改用 PostgreSQL 的密码文件"
    "（~/.pgpass，或 PGPASSFILE、passfile= 指定的文件）或服务文件（pg_service.conf，"
    "RecordStore=service=名称）";
constexpr const char* kUnparsableLine =
    "RecordStore 连接串无法解析，记录库不可用：请写成 libpq 连接串，例如 "
    "host=db.hotel.lan dbname=vesk user=desk1 或 service=vesk";

class PostgresStoreTest : public RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    VESK_NEED_POSTGRES(cluster);
    cluster_ = &cluster;
    connection_ = cluster.NewDatabase();
  }

  void TearDown() override {
    // A case that stopped or froze the server leaves it running for the next.
    if (cluster_ != nullptr) {
      cluster_->Thaw();
      EXPECT_TRUE(cluster_->Start()) << cluster_->Error();
    }
    RecordStoreTest::TearDown();
  }

  std::unique_ptr<TDoorlockRecordManager> Desk(const TLogFile* log) const {
    return Desk(log, std::make_unique<TPostgresRecordStore>(connection_));
  }
  static std::unique_ptr<TDoorlockRecordManager> Desk(const TLogFile* log,
                                                      std::unique_ptr<TRecordStore> store) {
    return std::make_unique<TDoorlockRecordManager>(std::move(store), log);
  }

  TRawPg Raw() const { return TRawPg(connection_); }

  TPostgresCluster* cluster_ = nullptr;
  std::string connection_;
};

TEST_F(PostgresStoreTest, TwoDesksKeepOneRowPerRoomAndNeverReplaceAnotherDesksTime) {
  const TLogFile log2(dir_ / "desk2.LOG", nullptr);
  const auto desk1 = Desk(&log_);
  const auto desk2 = Desk(&log2);

  EXPECT_EQ(desk1->AddRoom("101", 1.5), TAddRoomResult::kAdded);
  EXPECT_EQ(desk2->AddRoom("101", 2.5), TAddRoomResult::kAlreadyStored);
  EXPECT_EQ(desk2->GetLastCheckInTime("101"), 1.5);  // that time may be on a guest's card
  desk2->SetLastCheckInTime("101", 3.5);             // a new card's time always lands
  EXPECT_EQ(desk1->GetLastCheckInTime("101"), 3.5);
  desk2->SetLastCheckInTime("102", 4.5);
  EXPECT_EQ(desk1->GetLastCheckInTime("102"), 4.5);
  EXPECT_EQ(Log(), TTexts{"新建房间101"});
  EXPECT_EQ(LogTexts(log2.FileName), TTexts{"新建房间102"});

  TRawPg db = Raw();
  ASSERT_TRUE(db.Run("insert into T_Room values('N', NULL)"));
  EXPECT_EQ(desk1->GetLastCheckInTime("N"), 0);
  EXPECT_EQ(db.Count("select count(*) from T_Room"), 3);
}

TEST_F(PostgresStoreTest, DesksStoringTheSameRoomsAtOnceLeaveOneRowEach) {
  // Two desks store new cards' times while two others add the same rooms for
  // copy cards, all at once.
  constexpr int kRooms = 40;
  std::vector<std::unique_ptr<TLogFile>> logs;
  std::vector<std::unique_ptr<TDoorlockRecordManager>> desks;
  for (int d = 0; d < 4; ++d) {
    logs.push_back(
        std::make_unique<TLogFile>(dir_ / ("desk" + std::to_string(d) + ".LOG"), nullptr));
    desks.push_back(Desk(logs.back().get()));
    desks.back()->Open();
  }
  std::vector<std::thread> threads;
  for (int d = 0; d < 4; ++d) {
    threads.emplace_back([&, d] {
      for (int k = 0; k < kRooms; ++k) {
        const std::string room = "R" + std::to_string(k);
        if (d < 2) {
          desks[d]->SetLastCheckInTime(room, k + 0.25);
        } else {
          (void)desks[d]->AddRoom(room, k + 0.75);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<int> newRoomLines(kRooms, 0);
  for (const auto& log : logs) {
    if (!std::filesystem::exists(log->FileName)) continue;
    for (const std::string& line : LogTexts(log->FileName)) {
      int k = -1;
      ASSERT_EQ(sscanf(line.c_str(), "新建房间R%d", &k), 1) << line;
      ASSERT_TRUE(k >= 0 && k < kRooms) << line;
      ++newRoomLines[k];
    }
  }
  TRawPg db = Raw();
  EXPECT_EQ(db.Count("select count(*) from T_Room"), kRooms);
  for (int k = 0; k < kRooms; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(newRoomLines[k], 1);
    // Whoever came first, the new card's time is what stays.
    const TRows rows =
        db.Query("select LastCheckInTime from T_Room where RoomNo=?1", {"R" + std::to_string(k)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].Real, k + 0.25);
  }
}

TEST_F(PostgresStoreTest, AServerDownAtStartUpIsLoggedAndTheNextOperationConnects) {
  cluster_->Stop();
  const auto desk = Desk(&log_);
  desk->Open();
  EXPECT_EQ(desk->GetLastCheckInTime("101"), 0);
  EXPECT_EQ(desk->AddRoom("101", 1.0), TAddRoomResult::kFailed);
  desk->SetLastCheckInTime("101", 1.0);
  desk->AddIssueCardRecord("R", "1", "101", 1, 1.0, 1.0, 2.0, false, "王五", 1.0);
  const TTexts down(5, RefusedLine(cluster_->Port()));
  EXPECT_EQ(Log(), down);
  // The look-up a copy card makes fails and logs.
  EXPECT_EQ(desk->LookUpLastCheckInTime("101"), std::nullopt);
  EXPECT_EQ(Log().size(), 6u);

  ASSERT_TRUE(cluster_->Start()) << cluster_->Error();
  EXPECT_EQ(desk->LookUpLastCheckInTime("101"), 0);
  desk->SetLastCheckInTime("101", 3.0);
  EXPECT_EQ(desk->GetLastCheckInTime("101"), 3.0);
  TTexts expected(6, RefusedLine(cluster_->Port()));
  expected.push_back("新建房间101");
  EXPECT_EQ(Log(), expected);
}

TEST_F(PostgresStoreTest, AServerThatGoesAwayFailsOneOperationAtATimeAndIsReconnected) {
  const auto desk = Desk(&log_);
  EXPECT_EQ(desk->AddRoom("A", 1.0), TAddRoomResult::kAdded);

  // Restarted between two jobs: the closed connection is replaced unseen.
  cluster_->Stop();
  ASSERT_TRUE(cluster_->Start()) << cluster_->Error();
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 1.0);
  EXPECT_EQ(Log(), TTexts{"新建房间A"});

  // Down: each operation fails with one line, and each tries to connect again.
  cluster_->Stop();
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 0);
  EXPECT_EQ(desk->AddRoom("B", 2.0), TAddRoomResult::kFailed);
  const TTexts down = {"新建房间A", RefusedLine(cluster_->Port()), RefusedLine(cluster_->Port())};
  EXPECT_EQ(Log(), down);

  ASSERT_TRUE(cluster_->Start()) << cluster_->Error();
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 1.0);
  desk->AddIssueCardRecord("R", "1", "A", 1, 1.0, 1.0, 2.0, true, "", 1.0);
  EXPECT_EQ(Log(), down);
  EXPECT_EQ(Raw().Count("select count(*) from T_IssueCardRecord where IsCopy=1"), 1);
}

TEST_F(PostgresStoreTest, ASessionEndedByTheServerFailsNoOperation) {
  const auto desk = Desk(&log_);
  EXPECT_EQ(desk->AddRoom("A", 1.0), TAddRoomResult::kAdded);
  // An administrator ends the desk's session (and waits until it is gone).
  ASSERT_EQ(
      Raw().Count("select count(pg_terminate_backend(pid, 10000)) from pg_stat_activity"
                  " where application_name = 'VeskDoorLock' and datname = current_database()"),
      1);
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 1.0);
  EXPECT_EQ(Log(), TTexts{"新建房间A"});
}

TEST_F(PostgresStoreTest, AServerThatStopsAnsweringCostsAnOperationAtMostItsBound) {
  const auto desk = Desk(&log_);
  EXPECT_EQ(desk->AddRoom("A", 1.0), TAddRoomResult::kAdded);

  // Far above the 3 s bounds, far below a hang: only a wait without end fails.
  constexpr auto kLimit = 10s;
  cluster_->Freeze();
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 0);  // sent, never answered
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLimit);
  before = std::chrono::steady_clock::now();
  EXPECT_EQ(desk->AddRoom("B", 2.0), TAddRoomResult::kFailed);  // connected, never greeted
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLimit);
  EXPECT_EQ(Log(), (TTexts{"新建房间A", "记录库服务器 3 秒内没有应答，已断开连接",
                           "记录库服务器 3 秒内没有连上"}));

  cluster_->Thaw();
  EXPECT_EQ(desk->GetLastCheckInTime("A"), 1.0);
  EXPECT_EQ(desk->AddRoom("B", 2.0), TAddRoomResult::kAdded);
  EXPECT_EQ(Log().size(), 4u);
}

TEST_F(PostgresStoreTest, AConnectionStringWithAPasswordIsRefusedAndNeverRepeated) {
  const std::string port = std::to_string(cluster_->Port());
  const std::string database =
      connection_.substr(connection_.find("dbname=") + 7,
                         connection_.find(" user=") - connection_.find("dbname=") - 7);
  struct TCase {
    std::string Connection;
    std::string Line;
  };
  const std::vector<TCase> cases = {
      {connection_ + " password=Pw-s3cret", kPasswordRefusedLine},
      {connection_ + " password='Pw-s3cret two'", kPasswordRefusedLine},
      {connection_ + " sslpassword=Pw-s3cret", kPasswordRefusedLine},
      {"postgresql://postgres:Pw-s3cret@127.0.0.1:" + port + "/" + database, kPasswordRefusedLine},
      {"postgresql://postgres@127.0.0.1:" + port + "/" + database + "?password=Pw-s3cret",
       kPasswordRefusedLine},
      // libpq would quote the broken part, which may be the password.
      {"postgresql://postgres:Pw-s3cret%zz@127.0.0.1:" + port + "/" + database, kUnparsableLine},
      {connection_ + " Pw-s3cret", kUnparsableLine},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Connection);
    std::filesystem::remove(log_.FileName);
    const auto desk = Desk(&log_, std::make_unique<TPostgresRecordStore>(c.Connection));
    desk->Open();
    EXPECT_EQ(desk->GetLastCheckInTime("A"), 0);
    EXPECT_EQ(desk->AddRoom("A", 1.0), TAddRoomResult::kFailed);
    desk->AddIssueCardRecord("R", "1", "A", 1, 1.0, 1.0, 2.0, false, "", 1.0);
    EXPECT_EQ(Log(), TTexts(4, c.Line));
    EXPECT_EQ(ReadFileBytes(log_.FileName).find("s3cret"), std::string::npos);
  }
  // None of them ever reached the server: the store would have made its tables.
  EXPECT_EQ(Raw().Count("select count(*) from pg_tables where tablename = 't_room'"), 0);
}

TEST_F(PostgresStoreTest, APasswordFileSignsTheDeskIn) {
  TRawPg admin(cluster_->Connection("postgres"));
  ASSERT_TRUE(
      admin.Run("do $$ begin if not exists (select from pg_roles where rolname = 'vesk_desk') then"
                " create role vesk_desk login password 'desk-Pw'; end if; end $$"));
  const std::string database =
      connection_.substr(connection_.find("dbname=") + 7,
                         connection_.find(" user=") - connection_.find("dbname=") - 7);
  ASSERT_TRUE(admin.Run("alter database " + database + " owner to vesk_desk"));
  const std::filesystem::path passFile = dir_ / "pgpass";
  WriteFileBytes(passFile, "127.0.0.1:" + std::to_string(cluster_->Port()) + ":" + database +
                               ":vesk_desk:desk-Pw\n");
  ASSERT_EQ(chmod(passFile.c_str(), 0600), 0);  // libpq ignores a file others can read
  const std::string desk = cluster_->Connection(database, "vesk_desk");

  {
    const auto store = Desk(&log_, std::make_unique<TPostgresRecordStore>(
                                       desk + " passfile=" + (dir_ / "none").string()));
    EXPECT_EQ(store->AddRoom("A", 1.0), TAddRoomResult::kFailed);
  }
  EXPECT_EQ(Log(), TTexts{"connection to server at \"127.0.0.1\", port " +
                          std::to_string(cluster_->Port()) +
                          " failed: fe_sendauth: no password supplied"});
  const auto store =
      Desk(&log_, std::make_unique<TPostgresRecordStore>(desk + " passfile=" + passFile.string()));
  EXPECT_EQ(store->AddRoom("A", 1.0), TAddRoomResult::kAdded);
  EXPECT_EQ(store->GetLastCheckInTime("A"), 1.0);
  EXPECT_EQ(Log().back(), "新建房间A");
}

TEST_F(PostgresStoreTest, StartRecordStoreUsesTheServerNamedInOptionIniAndNeverTheLocalFile) {
  struct TCase {
    const char* Name;
    std::string RecordStore;
    bool ServerUp;
    TTexts StartLog;
    bool Works;
  };
  const std::vector<TCase> cases = {
      {"server up", connection_, true, {}, true},
      {"blanks around the value", "  " + connection_ + "  ", true, {}, true},
      {"server down", connection_, false, {RefusedLine(cluster_->Port())}, false},
      {"password in the string", connection_ + " password=x", true, {kPasswordRefusedLine}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir app;
    WriteFileBytes(app / "Option.ini",
                   "[SysOption]\r\nWriteLog=1\r\n[doorlockoption]\r\n"
                   "recordstore=" +
                       c.RecordStore + "\r\n");
    if (!c.ServerUp) cluster_->Stop();
    const TLogFile log(app / "20240305.LOG", nullptr);
    StartRecordStore(app.Path(), &log);
    ASSERT_NE(DoorlockRecordManager, nullptr);
    const std::unique_ptr<TDoorlockRecordManager> owned(DoorlockRecordManager);
    EXPECT_TRUE(DoorlockRecordManager->DatabaseFile.empty());
    if (c.StartLog.empty()) {
      EXPECT_FALSE(std::filesystem::exists(log.FileName));
    } else {
      EXPECT_EQ(LogTexts(log.FileName), c.StartLog);
    }
    const std::string room = std::string("S-") + c.Name;
    EXPECT_EQ(DoorlockRecordManager->AddRoom(room, 9.0),
              c.Works ? TAddRoomResult::kAdded : TAddRoomResult::kFailed);
    ShutdownRecordStore();
    EXPECT_EQ(DoorlockRecordManager->GetLastCheckInTime(room), 0);
    DoorlockRecordManager = nullptr;
    EXPECT_FALSE(std::filesystem::exists(app / "Client.db"));
    ASSERT_TRUE(cluster_->Start()) << cluster_->Error();
    EXPECT_EQ(
        Raw().Count("select count(*) from T_Room where RoomNo=?1 and LastCheckInTime=9.0", {room}),
        c.Works ? 1 : 0);
  }
}

// A role that may read, add and change rows and create nothing: what an
// administrator gives the desks when they made the tables themselves.
constexpr const char* kRowsOnlyRole = "vesk_rows";

constexpr const char* kAdminRecordTable =
    "create table T_IssueCardRecord(RegisterId text, CardNo text, RoomNo text, CardType integer,"
    " LastCheckInTime double precision, CheckInTime double precision,"
    " CheckOutTime double precision, IsCopy integer, GuestName text,"
    " OpratingTime double precision)";

// The store's steps after a card write for `room` (which must outlive the
// result), with the record's other values fixed.
TCardIssueOutcome CardIssue(std::string_view room, TDateTime start, bool storeRoomTime,
                            bool addRecord) {
  return {.StoreRoomTime = storeRoomTime,
          .AddRecord = addRecord,
          .Record = {.RegisterId = "R",
                     .CardNo = "1",
                     .RoomNo = room,
                     .CardType = 1,
                     .LastCheckInTime = start,
                     .CheckInTime = start,
                     .CheckOutTime = start + 2,
                     .IsCopy = false,
                     .GuestName = "王五",
                     .OpratingTime = start}};
}

class AdministratorSchemaTest : public PostgresStoreTest {
 protected:
  void SetUp() override {
    PostgresStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Raw().Run(std::string("do $$ begin if not exists (select from pg_roles where"
                                      " rolname = '") +
                          kRowsOnlyRole + "') then create role " + kRowsOnlyRole +
                          " login; end if; end $$"));
  }

  // Runs the administrator's statements in a fresh database and grants the
  // role its rights on whatever tables they made; returns the desk's
  // connection string.
  std::string AdministratorMade(const std::vector<std::string>& statements) {
    const std::string admin = cluster_->NewDatabase();
    TRawPg db(admin);
    for (const std::string& sql : statements) EXPECT_TRUE(db.Run(sql));
    for (const char* table : {"t_room", "t_issuecardrecord"}) {
      if (db.Count("select count(*) from pg_tables where tablename = ?1", {table}) == 1) {
        EXPECT_TRUE(db.Run(std::string("grant select, insert, update on ") + table + " to " +
                           kRowsOnlyRole));
      }
    }
    adminConnection_ = admin;
    const size_t at = admin.find("dbname=") + 7;
    return cluster_->Connection(admin.substr(at, admin.find(' ', at) - at), kRowsOnlyRole);
  }

  std::string adminConnection_;
};

TEST_F(AdministratorSchemaTest, TablesAnAdministratorMadeAreUsedWhateverTheirUniqueKeyIsNamed) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"primary key",
       {"create table T_Room(RoomNo text primary key, LastCheckInTime double precision)",
        kAdminRecordTable}},
      {"unique index of another name",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision)",
        "create unique index Room_Key on T_Room(RoomNo)", kAdminRecordTable}},
      {"unique constraint",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision,"
        " constraint One_Row_Per_Room unique (RoomNo))",
        kAdminRecordTable}},
  };
  for (const auto& [name, statements] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_.FileName);
    const auto desk =
        Desk(&log_, std::make_unique<TPostgresRecordStore>(AdministratorMade(statements)));
    desk->Open();
    desk->SetLastCheckInTime("101", 1.5);
    desk->SetLastCheckInTime("101", 2.5);
    EXPECT_EQ(desk->AddRoom("101", 3.5), TAddRoomResult::kAlreadyStored);
    EXPECT_EQ(desk->RecordCardIssue(CardIssue("102", 4.5, true, true)), kBoth);
    EXPECT_EQ(desk->LookUpLastCheckInTime("101"), 2.5);
    EXPECT_EQ(desk->LookUpLastCheckInTime("102"), 4.5);
    EXPECT_EQ(Log(), (TTexts{"新建房间101", "新建房间102"}));

    TRawPg db(adminConnection_);
    EXPECT_EQ(db.Count("select count(*) from T_Room"), 2);
    EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord"), 1);
    EXPECT_EQ(db.Count("select count(*) from pg_indexes where tablename = 't_room'"), 1);
  }
}

TEST_F(AdministratorSchemaTest, ATableOrKeyTheDeskCannotCreateIsNamedAtStartAndOnEveryJob) {
  const std::string whatToDoForTheKey =
      "。请管理员执行 create unique index on "
      "T_Room(RoomNo)；在此之前房间的入住时间和发卡记录都不会保存";
  const std::string noKey =
      "记录库无法使用：T_Room 的 RoomNo 上没有唯一索引或唯一约束，本桌无法创建（";
  const std::string notOwner = "must be owner of table t_room）";
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;
    std::string StartLine;
  };
  const std::vector<TCase> cases = {
      {"no unique key",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision)",
        "create index IX_T_Room_RoomNo_Plain on T_Room(RoomNo)", kAdminRecordTable},
       noKey + notOwner + whatToDoForTheKey},
      {"unique over two columns",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision,"
        " unique (RoomNo, LastCheckInTime))",
        kAdminRecordTable},
       noKey + notOwner + whatToDoForTheKey},
      {"unique for some rows only",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision)",
        "create unique index Some_Rooms on T_Room(RoomNo) where RoomNo <> ''", kAdminRecordTable},
       noKey + notOwner + whatToDoForTheKey},
      {"unique over an expression",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision)",
        "create unique index Lower_Rooms on T_Room(lower(RoomNo))", kAdminRecordTable},
       noKey + notOwner + whatToDoForTheKey},
      {"unique, checked at commit only",
       {"create table T_Room(RoomNo text, LastCheckInTime double precision,"
        " unique (RoomNo) deferrable initially deferred)",
        kAdminRecordTable},
       noKey + notOwner + whatToDoForTheKey},
      {"no tables",
       {},
       "记录库无法使用：缺少表 T_Room，缺少表 T_IssueCardRecord，本桌无法创建（permission denied "
       "for "
       "schema public）。请管理员按 README 建好缺少的表（T_Room 的 RoomNo "
       "须唯一），并授予本桌的数据库"
       "角色 select、insert、update 权限；在此之前房间的入住时间和发卡记录都不会保存"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(log_.FileName);
    const auto desk =
        Desk(&log_, std::make_unique<TPostgresRecordStore>(AdministratorMade(c.Statements)));
    desk->Open();
    // A new card's store step, then the look-up a copy card makes.
    EXPECT_EQ(desk->RecordCardIssue(CardIssue("101", 1.0, true, true)), kNeither);
    EXPECT_EQ(desk->LookUpLastCheckInTime("101"), std::nullopt);
    EXPECT_EQ(Log(), (TTexts{c.StartLine, "记录库无法使用，房间101的入住时间和发卡记录未保存",
                             "记录库无法使用，未能读取房间101的入住时间"}));
  }
}

TEST_F(AdministratorSchemaTest, EachJobNamesWhatItCouldNotStoreUntilTheKeyIsMade) {
  const auto desk =
      Desk(&log_, std::make_unique<TPostgresRecordStore>(AdministratorMade(
                      {"create table T_Room(RoomNo text, LastCheckInTime double precision)",
                       kAdminRecordTable})));
  desk->SetLastCheckInTime("101", 1.0);
  EXPECT_EQ(desk->AddRoom("102", 2.0), TAddRoomResult::kFailed);
  desk->AddIssueCardRecord("R", "1", "103", 1, 1.0, 1.0, 2.0, false, "", 1.0);
  EXPECT_EQ(desk->RecordCardIssue(CardIssue("104", 1.0, false, true)), kNeither);
  EXPECT_EQ(desk->RecordCardIssue(CardIssue("105", 1.0, true, false)), kNeither);
  EXPECT_EQ(desk->GetLastCheckInTime("106"), 0);
  const TTexts lines = Log();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("记录库无法使用：T_Room 的 RoomNo 上没有唯一索引或唯一约束"))
      << lines[0];
  EXPECT_EQ(
      TTexts(lines.begin() + 1, lines.end()),
      (TTexts{"记录库无法使用，房间101的入住时间未保存", "记录库无法使用，房间102的入住时间未保存",
              "记录库无法使用，房间103的发卡记录未保存", "记录库无法使用，房间104的发卡记录未保存",
              "记录库无法使用，房间105的入住时间未保存",
              "记录库无法使用，未能读取房间106的入住时间"}));
  TRawPg db(adminConnection_);
  EXPECT_EQ(db.Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(db.Count("select count(*) from T_IssueCardRecord"), 0);

  // The administrator makes the key: the next job stores, without a restart.
  ASSERT_TRUE(db.Run("create unique index Made_Later on T_Room(RoomNo)"));
  desk->SetLastCheckInTime("101", 1.0);
  EXPECT_EQ(desk->GetLastCheckInTime("101"), 1.0);
  EXPECT_EQ(Log().size(), 8u);
  EXPECT_EQ(Log().back(), "新建房间101");
}

// The statements a desk names when it may not build the history's indexes.
constexpr const char* kTimeIndexSql =
    "create index concurrently if not exists IX_T_IssueCardRecord_OpratingTime"
    " on T_IssueCardRecord(OpratingTime)";
constexpr const char* kRoomIndexSql =
    "create index concurrently if not exists IX_T_IssueCardRecord_RoomNo_OpratingTime"
    " on T_IssueCardRecord(RoomNo collate \"C\", OpratingTime)";

// The valid indexes of T_IssueCardRecord: "name: definition", by name.
TTexts RecordIndexes(TRawStore& db) {
  TTexts found;
  for (const std::vector<TCell>& row :
       db.Query("select c.relname || ': ' || pg_get_indexdef(i.indexrelid) from pg_index i"
                " join pg_class c on c.oid = i.indexrelid"
                " where i.indrelid = 't_issuecardrecord'::regclass and i.indisvalid"
                " order by c.relname")) {
    found.push_back(row[0].Text);
  }
  return found;
}

const TTexts kStoreIndexes = {
    "ix_t_issuecardrecord_opratingtime: CREATE INDEX ix_t_issuecardrecord_opratingtime ON "
    "public.t_issuecardrecord USING btree (opratingtime)",
    "ix_t_issuecardrecord_roomno_opratingtime: CREATE INDEX "
    "ix_t_issuecardrecord_roomno_opratingtime ON public.t_issuecardrecord USING btree (roomno "
    "COLLATE \"C\", opratingtime)"};

TEST_F(PostgresStoreTest, HistoryIndexesAreBuiltWhenMissingAndLeftOfAFailedBuildAreBuiltAgain) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Before;  // run on the tables the desk made
  };
  const std::vector<TCase> cases = {
      {"none yet", {}},
      {"one left invalid by a build that failed",
       {kTimeIndexSql,
        "update pg_index set indisvalid = false"
        " where indexrelid = 'ix_t_issuecardrecord_opratingtime'::regclass"}},
      {"one of the store's name that compares rooms by the database's collation",
       {"create index IX_T_IssueCardRecord_RoomNo_OpratingTime"
        " on T_IssueCardRecord(RoomNo, OpratingTime)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    connection_ = cluster_->NewDatabase();
    const auto desk = Desk(&log_);
    desk->Open();
    TRawPg db = Raw();
    for (const std::string& sql : c.Before) ASSERT_TRUE(db.Run(sql));
    desk->CreateHistoryIndexes();
    EXPECT_EQ(RecordIndexes(db), kStoreIndexes);
    desk->CreateHistoryIndexes();  // nothing more to do
    EXPECT_EQ(db.Count("select count(*) from pg_index where indrelid = "
                       "'t_issuecardrecord'::regclass"),
              2);
    // The desk's session keeps its statement bound afterwards.
    const TDateTime t = At(2024, 3, 5, 10, 0, 0);
    desk->AddIssueCardRecord("R", "1", "0101", 1, t, t, t, false, "", t);
    std::vector<TIssueCardRow> rows;
    EXPECT_TRUE(desk->ReadIssueCardRecords({"01", t, t + 1}, nullptr, 10, &rows).IsOk());
    EXPECT_EQ(rows.size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(log_.FileName));
}

TEST_F(PostgresStoreTest, RoomPrefixesMatchByteForByteInADatabaseOfAnyCollation) {
  // A database whose texts sort by a language's rules, where "a01" sorts
  // between "A" and "B" and punctuation weighs little.
  std::string error;
  PgQuery(cluster_->Connection("postgres"),
          "create database vesk_icu template template0 locale_provider icu icu_locale 'en-US'", {},
          &error);
  ASSERT_EQ(error, "");
  connection_ = cluster_->Connection("vesk_icu");
  const auto desk = Desk(&log_);
  desk->Open();
  desk->CreateHistoryIndexes();
  const TDateTime t = At(2024, 3, 5, 10, 0, 0);
  for (const char* room : {"A01", "a01", "A-01", "AB01", "01%2", "0102"}) {
    desk->AddIssueCardRecord(room, "1", room, 1, t, t, t, false, "", t);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A", "A-01 A01 AB01"}, {"a", "a01"}, {"A0", "A01"}, {"01%", "01%2"}, {"0102", "0102"}};
  for (const auto& [prefix, rooms] : cases) {
    SCOPED_TRACE(prefix);
    std::vector<TIssueCardRow> rows;
    ASSERT_TRUE(desk->ReadIssueCardRecords({prefix, t, t + 1}, nullptr, 10, &rows).IsOk());
    std::vector<std::string> found;
    for (const TIssueCardRow& row : rows) found.push_back(row.RoomNo);
    std::sort(found.begin(), found.end());
    std::string joined;
    for (const std::string& room : found) joined += (joined.empty() ? "" : " ") + room;
    EXPECT_EQ(joined, rooms);
    int64_t count = 0;
    ASSERT_TRUE(desk->CountIssueCardRecords({prefix, t, t + 1}, &count).IsOk());
    EXPECT_EQ(count, static_cast<int64_t>(found.size()));
  }
}

TEST_F(AdministratorSchemaTest, HistoryIndexesTheDeskMayNotBuildAreNamedOnceWithTheStatements) {
  const std::string roomTable =
      "create table T_Room(RoomNo text primary key, LastCheckInTime double precision)";
  const std::string refused =
      "记录库缺少发卡记录查询所需的索引，本桌无法创建（must be owner of table "
      "t_issuecardrecord）。请管理员执行：";
  const std::string slower = "；在此之前发卡记录的查询较慢";
  struct TCase {
    const char* Name;
    std::vector<std::string> Statements;
    TTexts Lines;
  };
  const std::vector<TCase> cases = {
      {"no index",
       {roomTable, kAdminRecordTable},
       {refused + kTimeIndexSql + "; " + kRoomIndexSql + slower}},
      {"the room index only",
       {roomTable, kAdminRecordTable, kRoomIndexSql},
       {refused + kTimeIndexSql + slower}},
      {"both, as the line says", {roomTable, kAdminRecordTable, kTimeIndexSql, kRoomIndexSql}, {}},
      {"indexes that do the job under other names",
       {roomTable, kAdminRecordTable,
        "create index Records_Newest_First on T_IssueCardRecord(OpratingTime desc, CardNo)",
        "create index Records_By_Room on T_IssueCardRecord(RoomNo collate \"C\", OpratingTime,"
        " GuestName)"},
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(log_.FileName);
    const auto desk =
        Desk(&log_, std::make_unique<TPostgresRecordStore>(AdministratorMade(c.Statements)));
    desk->Open();
    desk->CreateHistoryIndexes();
    EXPECT_EQ(std::filesystem::exists(log_.FileName) ? Log() : TTexts{}, c.Lines);
    TRawPg db(adminConnection_);
    const int64_t made =
        db.Count("select count(*) from pg_index where indrelid = 't_issuecardrecord'::regclass");
    EXPECT_EQ(made, static_cast<int64_t>(c.Statements.size()) - 2);  // the desk made none
    // The desk works on: its jobs store, its reads read.
    desk->AddIssueCardRecord("R", "1", "0101", 1, 1.0, 1.0, 2.0, false, "", 1.5);
    int64_t count = 0;
    EXPECT_TRUE(desk->CountIssueCardRecords({"0101", 1.0, 2.0}, &count).IsOk());
    EXPECT_EQ(count, 1);
  }
}

}  // namespace
