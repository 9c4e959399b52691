#include "records/PostgresRecordStoreUnit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <libpq-fe.h>

#include "net/SocketUnit.h"

namespace {

// Built-in type OIDs, fixed by PostgreSQL (its catalog header is a server header).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kTidOid = 27;
constexpr Oid kFloat8Oid = 701;
constexpr int kBinaryFormat = 1;

// Status codes of the store's own failures; the server's carry kServerError.
enum TFailure : int {
  kRefused = 1,
  kUnparsable,
  kTimedOut,
  kConnectionError,
  kServerError,
  kUnexpectedResult,
  kIndexRefused,
};

constexpr const char* kPasswordRefusedLine =
    "RecordStore 连接串含有密码，记录库不使用它：请删去密码，改用 PostgreSQL 的密码文件"
    "（~/.pgpass，或 PGPASSFILE、passfile= 指定的文件）或服务文件（pg_service.conf，"
    "RecordStore=service=名称）";
constexpr const char* kUnparsableLine =
    "RecordStore 连接串无法解析，记录库不可用：请写成 libpq 连接串，例如 "
    "host=db.hotel.lan dbname=vesk user=desk1 或 service=vesk";
constexpr const char* kRoundTripTimedOutLine = "记录库服务器 3 秒内没有应答，已断开连接";
static_assert(TPostgresRecordStore::kRoundTripTimeout == std::chrono::seconds(3),
              "kRoundTripTimedOutLine names the bound");
static_assert(TPostgresRecordStore::kServerStatementTimeout <
                  TPostgresRecordStore::kRoundTripTimeout,
              "the server cancels a slow statement before the client gives up on it");

// How long a wait for an answer lasts before libpq is asked for input again.
constexpr std::chrono::milliseconds kReadSlice{100};

// libpq takes a connect_timeout of 1 as 2 s; so does the store.
constexpr int kMinConnectTimeoutSeconds = 2;

// One advisory lock key for creating the tables: desks connecting together
// create them one after the other.
constexpr int64_t kSchemaLockKey = 0x5665736b5265636fLL;

// T_Room has a unique key on exactly RoomNo, whatever its name: a primary key,
// a unique constraint or a unique index, checked at once, on the column itself
// and for every row, as "on conflict (RoomNo)" needs one.
constexpr const char* kRoomKeyExists =
    "exists (select from pg_catalog.pg_index i join pg_catalog.pg_attribute a"
    " on a.attrelid = i.indrelid and a.attnum = i.indkey[0]"
    " where i.indrelid = to_regclass('T_Room') and i.indisunique and i.indimmediate"
    " and i.indisvalid and i.indnkeyatts = 1 and i.indpred is null and i.indexprs is null"
    " and a.attname = 'roomno')";

// Sets the session up and tells which of the tables and the key exist.
std::string SetUpCheckText() {
  return "set statement_timeout = " +
         std::to_string(TPostgresRecordStore::kServerStatementTimeout.count()) +
         ";"
         "select to_regclass('T_Room') is not null, to_regclass('T_IssueCardRecord') is not "
         "null, " +
         std::string(kRoomKeyExists);
}

// The same for a reader: a read-only session, and whether the records are there.
std::string ReadOnlySetUpText() {
  return "set statement_timeout = " +
         std::to_string(TPostgresRecordStore::kServerStatementTimeout.count()) +
         ";"
         "set default_transaction_read_only = on;"
         "select to_regclass('T_IssueCardRecord') is not null";
}

// Creates what is missing and nothing else, so tables an administrator made
// need no right to create anything.
std::string CreateText() {
  return "do $$ begin"
         " perform pg_advisory_xact_lock(" +
         std::to_string(kSchemaLockKey) +
         ");"
         " if to_regclass('T_Room') is null then"
         "  create table T_Room(RoomNo text, LastCheckInTime double precision);"
         " end if;"
         " if not " +
         std::string(kRoomKeyExists) +
         " then"
         "  create unique index IX_T_Room_RoomNo on T_Room(RoomNo);"
         " end if;"
         " if to_regclass('T_IssueCardRecord') is null then"
         "  create table T_IssueCardRecord(RegisterId text, CardNo text, RoomNo text,"
         "   CardType integer, LastCheckInTime double precision, CheckInTime double precision,"
         "   CheckOutTime double precision, IsCopy integer, GuestName text,"
         "   OpratingTime double precision);"
         " end if;"
         " end $$;";
}

// The line for a database whose tables or key are missing and cannot be made
// by this desk: what is wrong, the server's reason, and what to do.
std::string NotSetUpLine(bool hasRoom, bool hasRecord, bool hasKey, const std::string& reason) {
  std::string wrong;
  const auto add = [](std::string& text, std::string_view part) {
    if (!text.empty()) text += "，";
    text += part;
  };
  if (!hasRoom) add(wrong, "缺少表 T_Room");
  if (!hasRecord) add(wrong, "缺少表 T_IssueCardRecord");
  if (hasRoom && !hasKey) add(wrong, "T_Room 的 RoomNo 上没有唯一索引或唯一约束");
  std::string todo;
  if (!hasRoom || !hasRecord) {
    add(todo,
        "按 README 建好缺少的表（T_Room 的 RoomNo 须唯一），并授予本桌的数据库角色 select、"
        "insert、update 权限");
  }
  if (hasRoom && !hasKey) add(todo, "执行 create unique index on T_Room(RoomNo)");
  return "记录库无法使用：" + wrong + "，本桌无法创建（" + reason + "）。请管理员" + todo +
         "；在此之前房间的入住时间和发卡记录都不会保存";
}

// One desk at a time builds the history indexes.
constexpr int64_t kHistoryIndexLockKey = 0x5665736b48697374LL;

// The B-tree indexes that serve the history reads, found by what they are,
// whatever their name: one whose first key is OpratingTime, and one whose
// first two keys are RoomNo compared as bytes (collation "C") and OpratingTime;
// valid, not partial, on the columns themselves.
constexpr const char* kHistoryIndexCheck =
    "with ix as (select i.indkey, i.indcollation, i.indnkeyatts from pg_catalog.pg_index i"
    " join pg_catalog.pg_class c on c.oid = i.indexrelid"
    " join pg_catalog.pg_am am on am.oid = c.relam"
    " where i.indrelid = to_regclass('T_IssueCardRecord') and i.indisvalid and i.indisready"
    " and i.indpred is null and i.indexprs is null and am.amname = 'btree'),"
    " col as (select attname, attnum from pg_catalog.pg_attribute"
    " where attrelid = to_regclass('T_IssueCardRecord') and not attisdropped)"
    " select exists (select from ix where ix.indkey[0] ="
    " (select attnum from col where attname = 'opratingtime')),"
    " exists (select from ix where ix.indnkeyatts >= 2"
    " and ix.indkey[0] = (select attnum from col where attname = 'roomno')"
    " and ix.indcollation[0] = (select oid from pg_catalog.pg_collation"
    " where collname = 'C' and collnamespace = 'pg_catalog'::regnamespace)"
    " and ix.indkey[1] = (select attnum from col where attname = 'opratingtime')),"
    " to_regclass('IX_T_IssueCardRecord_OpratingTime') is not null,"
    " to_regclass('IX_T_IssueCardRecord_RoomNo_OpratingTime') is not null";

constexpr const char* kCreateTimeIndexSql =
    "create index concurrently if not exists IX_T_IssueCardRecord_OpratingTime"
    " on T_IssueCardRecord(OpratingTime)";
constexpr const char* kCreateRoomIndexSql =
    "create index concurrently if not exists IX_T_IssueCardRecord_RoomNo_OpratingTime"
    " on T_IssueCardRecord(RoomNo collate \"C\", OpratingTime)";
constexpr const char* kDropTimeIndexSql =
    "drop index concurrently if exists IX_T_IssueCardRecord_OpratingTime";
constexpr const char* kDropRoomIndexSql =
    "drop index concurrently if exists IX_T_IssueCardRecord_RoomNo_OpratingTime";

// A database whose role may not create the indexes: what the administrator runs.
std::string IndexesRefusedLine(bool needTime, bool needRoom, const std::string& reason) {
  std::string statements;
  if (needTime) statements += kCreateTimeIndexSql;
  if (needTime && needRoom) statements += "; ";
  if (needRoom) statements += kCreateRoomIndexSql;
  return "记录库缺少发卡记录查询所需的索引，本桌无法创建（" + reason + "）。请管理员执行：" +
         statements + "；在此之前发卡记录的查询较慢";
}

constexpr const char* kHistoryColumns =
    "select RegisterId::text, CardNo::text, RoomNo::text, CardType::integer,"
    " LastCheckInTime::float8, CheckInTime::float8, CheckOutTime::float8, IsCopy::integer,"
    " GuestName::text, OpratingTime::float8, ctid from T_IssueCardRecord";

// A ctid (block, item) as one number that orders as the ctid does.
int64_t PackTid(uint32_t block, uint16_t item) {
  return (static_cast<int64_t>(block) << 16) | item;
}

constexpr const char* kSelectTimeSql = "select LastCheckInTime from T_Room where RoomNo = $1";
// xmax is 0 only on a row version this statement inserted: true when inserted.
constexpr const char* kStoreTimeSql =
    "insert into T_Room(RoomNo, LastCheckInTime) values($1, $2)"
    " on conflict (RoomNo) do update set LastCheckInTime = excluded.LastCheckInTime"
    " returning xmax = 0";
constexpr const char* kInsertRoomSql =
    "insert into T_Room(RoomNo, LastCheckInTime) values($1, $2)"
    " on conflict (RoomNo) do nothing";
constexpr const char* kInsertRecordSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
    " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)"
    " values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
constexpr int kMaxParams = 10;

// A message from libpq or the server as one line: line breaks and tabs (libpq
// indents its hints) become one blank, and none lead or trail.
std::string OneLine(std::string_view text) {
  std::string line;
  bool pendingBlank = false;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !line.empty() && line.back() != ' ') line += ' ';
    pendingBlank = false;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The server's error in `result` as a status (its primary message and detail
// on one line); *state (when given) gets its SQLSTATE. *reconnect is set when
// a table or the room index was dropped by someone else: the set-up of a new
// connection creates it again.
TStatus ServerError(const PGresult* result, std::string* state, bool* reconnect) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string message = primary != nullptr ? primary : PQresultErrorMessage(result);
  if (primary != nullptr && detail != nullptr) message += std::string(" ") + detail;
  if (state != nullptr && code != nullptr) *state = code;
  *reconnect =
      code != nullptr && (std::strcmp(code, "42P01") == 0 || std::strcmp(code, "42P10") == 0 ||
                          std::strcmp(code, "42703") == 0);
  return TStatus::Error(kServerError, OneLine(message));
}

// libpq's own rule for a value that is a connection string rather than a database name.
bool IsConnectionString(std::string_view text) {
  return text.find('=') != std::string_view::npos || text.starts_with("postgresql://") ||
         text.starts_with("postgres://");
}

// Whether the store may use the string: it must parse, and carry no password.
TStatus JudgeConnectionString(const std::string& text) {
  if (!IsConnectionString(text)) return TStatus::Ok();  // a database name alone
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  // libpq's message may quote a piece of the string, a password included.
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return TStatus::Error(kUnparsable, kUnparsableLine);
  bool hasPassword = false;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const bool secret =
        std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0;
    if (secret && o->val != nullptr && o->val[0] != '\0') hasPassword = true;
  }
  PQconninfoFree(options);
  return hasPassword ? TStatus::Error(kRefused, kPasswordRefusedLine) : TStatus::Ok();
}

// connect_timeout as libpq settled it for this connection (string, environment,
// service file), or the store's default.
std::chrono::seconds ConnectTimeout(PGconn* conn) {
  std::chrono::seconds timeout = TPostgresRecordStore::kDefaultConnectTimeout;
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return timeout;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(o->val, &end, 10);
    if (errno == 0 && end != o->val && *end == '\0' && seconds > 0 && seconds <= INT_MAX) {
      timeout = std::chrono::seconds(std::max<long>(seconds, kMinConnectTimeoutSeconds));
    }
  }
  PQconninfoFree(options);
  return timeout;
}

void IgnoreNotice(void*, const char*) {}

template <typename T>
std::array<char, sizeof(T)> BigEndian(T value) {
  std::array<char, sizeof(T)> bytes{};
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[sizeof(T) - 1 - i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

uint64_t ReadBigEndian64(const char* bytes) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return bits;
}

double ReadFloat8(const char* bytes) { return std::bit_cast<double>(ReadBigEndian64(bytes)); }

// The rows of the history statement (kHistoryColumns, in its order) into
// *rows; an answer of other columns, types or sizes is refused whole and
// leaves *rows as it was.
TStatus ReadHistoryRows(const PGresult* got, std::vector<TIssueCardRow>* rows) {
  const auto unexpected = [] {
    return TStatus::Error(kUnexpectedResult, "unexpected answer to reading the records");
  };
  constexpr Oid kTypes[] = {kTextOid,   kTextOid, kTextOid, kInt4Oid,   kFloat8Oid, kFloat8Oid,
                            kFloat8Oid, kInt4Oid, kTextOid, kFloat8Oid, kTidOid};
  constexpr int kColumns = static_cast<int>(std::size(kTypes));
  if (got == nullptr || PQnfields(got) != kColumns) {
    return unexpected();
  }
  for (int c = 0; c < kColumns; ++c) {
    if (PQftype(got, c) != kTypes[c]) return unexpected();
  }
  // Fixed-size values must have their size: a short one is never read past.
  const auto fixed = [got](int r, int c, int size) {
    return PQgetisnull(got, r, c) == 0 && PQgetlength(got, r, c) == size;
  };
  const auto text = [got](int r, int c) {
    return std::string(PQgetvalue(got, r, c), static_cast<size_t>(PQgetlength(got, r, c)));
  };
  const auto int4 = [&](int r, int c) -> int32_t {
    if (!fixed(r, c, 4)) return 0;
    const char* b = PQgetvalue(got, r, c);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return static_cast<int32_t>(v);
  };
  const auto float8 = [&](int r, int c) -> double {
    return fixed(r, c, 8) ? ReadFloat8(PQgetvalue(got, r, c)) : 0;
  };
  std::vector<TIssueCardRow> read;
  read.reserve(static_cast<size_t>(PQntuples(got)));
  for (int r = 0; r < PQntuples(got); ++r) {
    if (!fixed(r, 10, 6)) return unexpected();
    TIssueCardRow row;
    row.RegisterId = text(r, 0);
    row.CardNo = text(r, 1);
    row.RoomNo = text(r, 2);
    row.CardType = int4(r, 3);
    row.LastCheckInTime = float8(r, 4);
    row.CheckInTime = float8(r, 5);
    row.CheckOutTime = float8(r, 6);
    row.IsCopy = int4(r, 7) != 0;
    row.GuestName = text(r, 8);
    row.OpratingTime = float8(r, 9);
    const auto* tid = reinterpret_cast<const unsigned char*>(PQgetvalue(got, r, 10));
    const uint32_t block =
        (uint32_t{tid[0]} << 24) | (uint32_t{tid[1]} << 16) | (uint32_t{tid[2]} << 8) | tid[3];
    const auto item = static_cast<uint16_t>((tid[4] << 8) | tid[5]);
    row.Position = {row.OpratingTime, PackTid(block, item)};
    read.push_back(std::move(row));
  }
  *rows = std::move(read);
  return TStatus::Ok();
}

}  // namespace

// One statement parameter, sent in binary: a text's bytes as they are (no NUL
// needed), a number in network byte order.
struct TPostgresRecordStore::TParam {
  Oid Type = kTextOid;
  std::string_view Text;
  std::array<char, 8> Number{};
  int Length = 0;

  static TParam OfText(std::string_view text) {
    TParam p;
    p.Type = kTextOid;
    p.Text = text;
    p.Length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    return p;
  }
  static TParam OfFloat8(double value) {
    TParam p;
    p.Type = kFloat8Oid;
    p.Number = BigEndian(std::bit_cast<uint64_t>(value));
    p.Length = 8;
    return p;
  }
  static TParam OfInt4(int32_t value) {
    TParam p;
    p.Type = kInt4Oid;
    const std::array<char, 4> bytes = BigEndian(std::bit_cast<uint32_t>(value));
    std::copy(bytes.begin(), bytes.end(), p.Number.begin());
    p.Length = 4;
    return p;
  }

  // A row's ctid from its packed form: block number, then item number.
  static TParam OfTid(int64_t packed) {
    TParam p;
    p.Type = kTidOid;
    const std::array<char, 4> block = BigEndian(static_cast<uint32_t>(packed >> 16));
    const std::array<char, 2> item = BigEndian(static_cast<uint16_t>(packed & 0xffff));
    std::copy(block.begin(), block.end(), p.Number.begin());
    std::copy(item.begin(), item.end(), p.Number.begin() + 4);
    p.Length = 6;
    return p;
  }

  const char* Data() const {
    if (Type != kTextOid) return Number.data();
    return Text.empty() ? "" : Text.data();
  }
};

// Owns one PGresult.
class TPostgresRecordStore::TResult {
 public:
  TResult() = default;
  ~TResult() { PQclear(result_); }
  TResult(const TResult&) = delete;
  TResult& operator=(const TResult&) = delete;

  void Reset(PGresult* result) {
    PQclear(result_);
    result_ = result;
  }
  PGresult* Get() const { return result_; }
  PGresult* Release() { return std::exchange(result_, nullptr); }

 private:
  PGresult* result_ = nullptr;
};

TPostgresRecordStore::TPostgresRecordStore(std::string_view connectionString, TStoreAccess access)
    : access_(access), verdict_(JudgeConnectionString(std::string(connectionString))) {
  if (verdict_.IsOk()) connectionString_ = connectionString;
}

TPostgresRecordStore::~TPostgresRecordStore() { Close(); }

TStatus TPostgresRecordStore::Open() {
  if (!verdict_.IsOk()) return verdict_;
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) == PQTRANS_IDLE && !IdleSocketReadable()) {
    return TStatus::Ok();
  }
  Close();
  TStatus status = Connect();
  if (status.IsOk()) status = SetUp();
  if (!status.IsOk()) Close();
  return status;
}

TStatus TPostgresRecordStore::SetUp() {
  if (access_ == TStoreAccess::kReadOnly) {
    TResult check;
    if (TStatus status = Run(ReadOnlySetUpText().c_str(), nullptr, 0, &check); !status.IsOk()) {
      return status;
    }
    const PGresult* row = check.Get();
    if (row == nullptr || PQntuples(row) != 1 || PQnfields(row) != 1) {
      return TStatus::Error(kUnexpectedResult, "unexpected answer to the check of the tables");
    }
    if (std::strcmp(PQgetvalue(row, 0, 0), "t") != 0) {
      return TStatus::Error(kServerError, "记录库中没有表 T_IssueCardRecord");
    }
    return TStatus::Ok();
  }
  TResult check;
  if (TStatus status = Run(SetUpCheckText().c_str(), nullptr, 0, &check); !status.IsOk()) {
    return status;
  }
  const PGresult* row = check.Get();
  if (row == nullptr || PQntuples(row) != 1 || PQnfields(row) != 3) {
    return TStatus::Error(kUnexpectedResult, "unexpected answer to the check of the tables");
  }
  const auto yes = [row](int column) { return std::strcmp(PQgetvalue(row, 0, column), "t") == 0; };
  const bool hasRoom = yes(0);
  const bool hasRecord = yes(1);
  const bool hasKey = yes(2);
  if (hasRoom && hasRecord && hasKey) return TStatus::Ok();
  TResult created;
  std::string state;
  TStatus status = Run(CreateText().c_str(), nullptr, 0, &created, &state);
  // The server refused: no right to create, a name already taken (class 42),
  // rows that break the key (class 23). Only an administrator can mend that.
  // A timeout or a lost connection stays what it is and is tried again.
  if (status.Code() == kServerError && (state.starts_with("42") || state.starts_with("23"))) {
    return TStatus::Error(kRecordStoreNotSetUp,
                          NotSetUpLine(hasRoom, hasRecord, hasKey, status.Message()));
  }
  return status;
}

void TPostgresRecordStore::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

TStatus TPostgresRecordStore::Connect() {
  // Defaults come before the string, so the string overrides them; the
  // encoding comes after it, since every text of the program is UTF-8.
  const char* const keys[] = {"fallback_application_name",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              "client_encoding",
                              nullptr};
  const char* const values[] = {
      "VeskDoorLock", "1", "10", "3", "3", "9000", connectionString_.c_str(), "UTF8", nullptr};
  conn_ = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
  if (conn_ == nullptr) throw std::bad_alloc();
  // Notices (a table that already exists) are not the store's to print.
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  if (PQstatus(conn_) == CONNECTION_BAD) return ConnectionFailure();

  // PQconnectPoll applies no timeout of its own: the deadline here covers every
  // host and address the string names.
  const std::chrono::seconds timeout = ConnectTimeout(conn_);
  const TClock::time_point deadline = TClock::now() + timeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return ConnectionFailure();
    if (!WaitSocket(state == PGRES_POLLING_READING ? TSocketWait::kRead : TSocketWait::kWrite,
                    deadline)) {
      Close();
      return TStatus::Error(kTimedOut,
                            "记录库服务器 " + std::to_string(timeout.count()) + " 秒内没有连上");
    }
    state = PQconnectPoll(conn_);
  }
  // From here on nothing waits inside libpq: every wait is WaitSocket's.
  if (PQsetnonblocking(conn_, 1) != 0) return ConnectionFailure();
  return TStatus::Ok();
}

bool TPostgresRecordStore::WaitSocket(TSocketWait what, TClock::time_point deadline) const {
  const int fd = PQsocket(conn_);
  if (fd < 0) return true;  // no socket: the next libpq call reports why
  const TStatus ready = what == TSocketWait::kRead    ? WaitReadable(fd, deadline)
                        : what == TSocketWait::kWrite ? WaitWritable(fd, deadline)
                                                      : WaitReadableOrWritable(fd, deadline);
  return ready.Code() != ETIMEDOUT;
}

bool TPostgresRecordStore::IdleSocketReadable() const {
  const int fd = PQsocket(conn_);
  return fd < 0 || ReadableNow(fd).Code() != EAGAIN;
}

TStatus TPostgresRecordStore::ConnectionFailure() {
  TStatus status = TStatus::Error(kConnectionError, OneLine(PQerrorMessage(conn_)));
  if (PQstatus(conn_) != CONNECTION_OK) Close();
  return status;
}

TStatus TPostgresRecordStore::Run(const char* sql, const TParam* params, int count, TResult* last,
                                  std::string* state, std::chrono::milliseconds timeout) {
  if (conn_ == nullptr) return TStatus::Error(kConnectionError, "no connection to the server");
  const TClock::time_point deadline = TClock::now() + timeout;
  if (TStatus sent = SendStatement(sql, params, count); !sent.IsOk()) return sent;
  if (TStatus flushed = FlushStatement(deadline, timeout); !flushed.IsOk()) return flushed;
  return CollectResults(last, state, deadline, timeout);
}

TStatus TPostgresRecordStore::SendStatement(const char* sql, const TParam* params, int count) {
  int sent = 0;
  if (params == nullptr) {
    sent = PQsendQuery(conn_, sql);
  } else {
    Oid types[kMaxParams];
    const char* values[kMaxParams];
    int lengths[kMaxParams];
    int formats[kMaxParams];
    if (count > kMaxParams) return TStatus::Error(kUnexpectedResult, "too many parameters");
    for (int i = 0; i < count; ++i) {
      types[i] = params[i].Type;
      values[i] = params[i].Data();
      lengths[i] = params[i].Length;
      formats[i] = kBinaryFormat;
    }
    sent = PQsendQueryParams(conn_, sql, count, types, values, lengths, formats, kBinaryFormat);
  }
  if (sent == 0) return ConnectionFailure();
  return TStatus::Ok();
}

TStatus TPostgresRecordStore::FlushStatement(TClock::time_point deadline,
                                             std::chrono::milliseconds timeout) {
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) return TStatus::Ok();
    if (flushed < 0) return ConnectionFailure();
    if (!WaitSocket(TSocketWait::kReadOrWrite, deadline)) return TimedOut(timeout);
    if (PQconsumeInput(conn_) == 0) return ConnectionFailure();
  }
}

TStatus TPostgresRecordStore::CollectResults(TResult* last, std::string* state,
                                             TClock::time_point deadline,
                                             std::chrono::milliseconds timeout) {
  TStatus status = TStatus::Ok();
  bool reconnect = false;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (TClock::now() >= deadline) return TimedOut(timeout);
      // In slices: with TLS, part of an answer may already sit decrypted in
      // libpq's TLS layer, where no poll of the socket can see it.
      (void)WaitSocket(TSocketWait::kRead, std::min(deadline, TClock::now() + kReadSlice));
      if (PQconsumeInput(conn_) == 0) return ConnectionFailure();
    }
    TResult result;
    result.Reset(PQgetResult(conn_));
    if (result.Get() == nullptr) break;
    const ExecStatusType kind = PQresultStatus(result.Get());
    if (kind == PGRES_COMMAND_OK || kind == PGRES_TUPLES_OK) {
      if (status.IsOk()) last->Reset(result.Release());
      continue;
    }
    if (!status.IsOk()) continue;  // the first failure is the one reported
    status = ServerError(result.Get(), state, &reconnect);
  }
  if (!status.IsOk() && (reconnect || PQstatus(conn_) != CONNECTION_OK)) Close();
  return status;
}

TStatus TPostgresRecordStore::TimedOut(std::chrono::milliseconds timeout) {
  Close();
  if (timeout == kRoundTripTimeout) return TStatus::Error(kTimedOut, kRoundTripTimedOutLine);
  return TStatus::Error(
      kTimedOut,
      "记录库服务器 " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
          " 秒内没有应答，已断开连接");
}

TStatus TPostgresRecordStore::SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) {
  *time = 0;
  const TParam params[] = {TParam::OfText(roomNo)};
  TResult result;
  if (TStatus status = Run(kSelectTimeSql, params, 1, &result); !status.IsOk()) return status;
  const PGresult* rows = result.Get();
  if (rows == nullptr || PQntuples(rows) == 0 || PQgetisnull(rows, 0, 0) != 0) {
    return TStatus::Ok();
  }
  if (PQftype(rows, 0) != kFloat8Oid || PQgetlength(rows, 0, 0) != 8) {
    return TStatus::Error(kUnexpectedResult, "T_Room.LastCheckInTime is not double precision");
  }
  *time = ReadFloat8(PQgetvalue(rows, 0, 0));
  return TStatus::Ok();
}

TStatus TPostgresRecordStore::StoreLastCheckInTime(std::string_view roomNo, TDateTime time,
                                                   bool* inserted) {
  *inserted = false;
  const TParam params[] = {TParam::OfText(roomNo), TParam::OfFloat8(time)};
  TResult result;
  if (TStatus status = Run(kStoreTimeSql, params, 2, &result); !status.IsOk()) return status;
  const PGresult* rows = result.Get();
  if (rows == nullptr || PQntuples(rows) != 1 || PQftype(rows, 0) != kBoolOid ||
      PQgetlength(rows, 0, 0) != 1) {
    return TStatus::Error(kUnexpectedResult, "unexpected answer to storing a room's time");
  }
  *inserted = PQgetvalue(rows, 0, 0)[0] != 0;
  return TStatus::Ok();
}

TStatus TPostgresRecordStore::InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) {
  *inserted = false;
  const TParam params[] = {TParam::OfText(roomNo), TParam::OfFloat8(time)};
  TResult result;
  if (TStatus status = Run(kInsertRoomSql, params, 2, &result); !status.IsOk()) return status;
  *inserted = result.Get() != nullptr && std::strcmp(PQcmdTuples(result.Get()), "1") == 0;
  return TStatus::Ok();
}

TStatus TPostgresRecordStore::InsertIssueCardRecord(const TIssueCardRecord& record) {
  const TParam params[] = {TParam::OfText(record.RegisterId),
                           TParam::OfText(record.CardNo),
                           TParam::OfText(record.RoomNo),
                           TParam::OfInt4(record.CardType),
                           TParam::OfFloat8(record.LastCheckInTime),
                           TParam::OfFloat8(record.CheckInTime),
                           TParam::OfFloat8(record.CheckOutTime),
                           TParam::OfInt4(record.IsCopy ? 1 : 0),
                           TParam::OfText(record.GuestName),
                           TParam::OfFloat8(record.OpratingTime)};
  static_assert(std::size(params) == kMaxParams);
  TResult result;
  return Run(kInsertRecordSql, params, kMaxParams, &result);
}

std::string TPostgresRecordStore::History(const std::string& select,
                                          const TIssueRecordFilter& filter,
                                          const std::string& roomBound,
                                          const TIssueRecordPosition* after,
                                          std::vector<TParam>* params) {
  params->clear();
  const auto next = [params](TParam p) {
    params->push_back(p);
    return "$" + std::to_string(params->size());
  };
  std::string sql = select + " where OpratingTime >= " + next(TParam::OfFloat8(filter.From));
  // After a position the range of times ends there (below the filter's end),
  // one upper bound for the index; a position at or past the end changes
  // nothing.
  if (after != nullptr && after->OpratingTime < filter.To) {
    const std::string time = next(TParam::OfFloat8(after->OpratingTime));
    const std::string tie = next(TParam::OfTid(after->Tie));
    sql +=
        " and OpratingTime <= " + time + " and (OpratingTime < " + time + " or ctid < " + tie + ")";
  } else {
    sql += " and OpratingTime < " + next(TParam::OfFloat8(filter.To));
  }
  if (!filter.RoomPrefix.empty()) {
    sql += " and RoomNo collate \"C\" >= " + next(TParam::OfText(filter.RoomPrefix));
    if (!roomBound.empty()) sql += " and RoomNo collate \"C\" < " + next(TParam::OfText(roomBound));
  }
  return sql;
}

TStatus TPostgresRecordStore::CountIssueCardRecords(const TIssueRecordFilter& filter,
                                                    int64_t* count) {
  *count = 0;
  const std::string roomBound = RoomPrefixUpperBound(filter.RoomPrefix);
  std::vector<TParam> params;
  const std::string sql =
      History("select count(*) from T_IssueCardRecord", filter, roomBound, nullptr, &params);
  TResult result;
  if (TStatus status = Run(sql.c_str(), params.data(), static_cast<int>(params.size()), &result);
      !status.IsOk()) {
    return status;
  }
  const PGresult* rows = result.Get();
  if (rows == nullptr || PQntuples(rows) != 1 || PQftype(rows, 0) != kInt8Oid ||
      PQgetlength(rows, 0, 0) != 8) {
    return TStatus::Error(kUnexpectedResult, "unexpected answer to counting the records");
  }
  *count = static_cast<int64_t>(ReadBigEndian64(PQgetvalue(rows, 0, 0)));
  return TStatus::Ok();
}

TStatus TPostgresRecordStore::SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                                     const TIssueRecordPosition* after, int limit,
                                                     std::vector<TIssueCardRow>* rows) {
  rows->clear();
  if (limit <= 0) return TStatus::Ok();
  const std::string roomBound = RoomPrefixUpperBound(filter.RoomPrefix);
  std::vector<TParam> params;
  std::string sql = History(kHistoryColumns, filter, roomBound, after, &params);
  sql += " order by OpratingTime desc, ctid desc limit $" + std::to_string(params.size() + 1);
  params.push_back(TParam::OfInt4(limit));
  TResult result;
  if (TStatus status = Run(sql.c_str(), params.data(), static_cast<int>(params.size()), &result);
      !status.IsOk()) {
    return status;
  }
  return ReadHistoryRows(result.Get(), rows);
}

TStatus TPostgresRecordStore::BuildIndex(const char* dropLeftover, const char* create) {
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kIndexBuildTimeout);
  // The server cancels the build a little before the client gives up on it.
  const std::string lift =
      "set statement_timeout = " + std::to_string((bound - std::chrono::seconds(1)).count());
  const std::string restore =
      "set statement_timeout = " + std::to_string(kServerStatementTimeout.count());
  TResult result;
  if (TStatus status = Run(lift.c_str(), nullptr, 0, &result); !status.IsOk()) return status;
  std::string state;
  TStatus status = TStatus::Ok();
  if (dropLeftover != nullptr) status = Run(dropLeftover, nullptr, 0, &result, &state, bound);
  if (status.IsOk()) status = Run(create, nullptr, 0, &result, &state, bound);
  if (conn_ != nullptr && !Run(restore.c_str(), nullptr, 0, &result).IsOk()) {
    Close();  // a session without its statement bound is not used again
  }
  // No right to create or drop it (class 42): only an administrator can.
  if (status.Code() == kServerError && state.starts_with("42")) {
    return TStatus::Error(kIndexRefused, status.Message());
  }
  return status;
}

TStatus TPostgresRecordStore::CreateHistoryIndexes() {
  if (access_ == TStoreAccess::kReadOnly) {
    return TStatus::Error(kRefused, "a reader creates no index");
  }
  const auto failed = [](const TStatus& status) {
    return TStatus::Error(status.Code(), "发卡记录的查询索引未能建立：" + status.Message());
  };
  TResult result;
  const std::string lock =
      "select pg_try_advisory_lock(" + std::to_string(kHistoryIndexLockKey) + ")";
  if (TStatus status = Run(lock.c_str(), nullptr, 0, &result); !status.IsOk()) {
    return failed(status);
  }
  // Another desk is building them: this one starts without waiting.
  if (result.Get() == nullptr || PQntuples(result.Get()) != 1 ||
      std::strcmp(PQgetvalue(result.Get(), 0, 0), "t") != 0) {
    return TStatus::Ok();
  }
  TStatus outcome = TStatus::Ok();
  TResult check;
  if (TStatus status = Run(kHistoryIndexCheck, nullptr, 0, &check); !status.IsOk()) {
    outcome = failed(status);
  } else if (check.Get() == nullptr || PQntuples(check.Get()) != 1 || PQnfields(check.Get()) != 4) {
    outcome =
        failed(TStatus::Error(kUnexpectedResult, "unexpected answer to the check of the indexes"));
  } else {
    const auto yes = [&check](int column) {
      return std::strcmp(PQgetvalue(check.Get(), 0, column), "t") == 0;
    };
    const bool needTime = !yes(0);
    const bool needRoom = !yes(1);
    // An index of the store's name that does not serve: what a failed build left.
    TStatus built = TStatus::Ok();
    if (needTime) {
      built = BuildIndex(yes(2) ? kDropTimeIndexSql : nullptr, kCreateTimeIndexSql);
    }
    if (needRoom && conn_ != nullptr && (built.IsOk() || built.Code() == kIndexRefused)) {
      const TStatus room = BuildIndex(yes(3) ? kDropRoomIndexSql : nullptr, kCreateRoomIndexSql);
      if (built.IsOk()) built = room;
    }
    if (built.Code() == kIndexRefused) {
      outcome =
          TStatus::Error(kIndexRefused, IndexesRefusedLine(needTime, needRoom, built.Message()));
    } else if (!built.IsOk()) {
      outcome = failed(built);
    }
  }
  // The lock goes with the session when the connection was closed.
  const std::string unlock =
      "select pg_advisory_unlock(" + std::to_string(kHistoryIndexLockKey) + ")";
  if (conn_ != nullptr) (void)Run(unlock.c_str(), nullptr, 0, &result);
  return outcome;
}
