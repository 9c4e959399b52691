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
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>

#include <libpq-fe.h>

namespace {

// Built-in type OIDs, fixed by PostgreSQL (its catalog header is a server header).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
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

double ReadFloat8(const char* bytes) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return std::bit_cast<double>(bits);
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

TPostgresRecordStore::TPostgresRecordStore(std::string_view connectionString)
    : verdict_(JudgeConnectionString(std::string(connectionString))) {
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
    if (!WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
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

bool TPostgresRecordStore::WaitSocket(short events, TClock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    pollfd fd{PQsocket(conn_), events, 0};
    if (fd.fd < 0) return true;  // no socket: the next libpq call reports why
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let libpq meet the error
  }
}

bool TPostgresRecordStore::IdleSocketReadable() const {
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  return fd.fd < 0 || ::poll(&fd, 1, 0) != 0;
}

TStatus TPostgresRecordStore::ConnectionFailure() {
  TStatus status = TStatus::Error(kConnectionError, OneLine(PQerrorMessage(conn_)));
  if (PQstatus(conn_) != CONNECTION_OK) Close();
  return status;
}

TStatus TPostgresRecordStore::Run(const char* sql, const TParam* params, int count, TResult* last,
                                  std::string* state) {
  if (conn_ == nullptr) return TStatus::Error(kConnectionError, "no connection to the server");
  const TClock::time_point deadline = TClock::now() + kRoundTripTimeout;
  const auto timedOut = [this] {
    Close();  // the answer may still come: only a new connection is safe to use
    return TStatus::Error(kTimedOut, kRoundTripTimedOutLine);
  };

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
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return ConnectionFailure();
    if (!WaitSocket(POLLIN | POLLOUT, deadline)) return timedOut();
    if (PQconsumeInput(conn_) == 0) return ConnectionFailure();
  }

  TStatus status = TStatus::Ok();
  bool reconnect = false;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (TClock::now() >= deadline) return timedOut();
      // In slices: with TLS, part of an answer may already sit decrypted in
      // libpq's TLS layer, where no poll of the socket can see it.
      (void)WaitSocket(POLLIN, std::min(deadline, TClock::now() + kReadSlice));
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
    const char* primary = PQresultErrorField(result.Get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(result.Get(), PG_DIAG_MESSAGE_DETAIL);
    const char* code = PQresultErrorField(result.Get(), PG_DIAG_SQLSTATE);
    std::string message = primary != nullptr ? primary : PQresultErrorMessage(result.Get());
    if (primary != nullptr && detail != nullptr) message += std::string(" ") + detail;
    status = TStatus::Error(kServerError, OneLine(message));
    if (state != nullptr && code != nullptr) *state = code;
    // A table or the room index dropped by someone else: the set-up of a new
    // connection creates it again.
    reconnect =
        code != nullptr && (std::strcmp(code, "42P01") == 0 || std::strcmp(code, "42P10") == 0 ||
                            std::strcmp(code, "42703") == 0);
  }
  if (!status.IsOk() && (reconnect || PQstatus(conn_) != CONNECTION_OK)) Close();
  return status;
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
