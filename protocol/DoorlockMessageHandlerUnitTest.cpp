/*
 * Sends request texts through TDoorlockMessageHandler with a fake device and a fake connection,
 * but with the program's own settings, log and record store in a temporary folder. Each outcome is
 * then checked in up to four places: the bytes written to the connection, the log entries, the
 * calls the device saw and the rows in the database. The handler finds its collaborators through
 * process-wide pointers, so the fixture aims these at its own members before a test and clears
 * them afterwards. A fixed clock supplies "now", which makes stored and written times exact. Loops
 * that compare the whole log delete its file before each case.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/VeskErrorUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "protocol/DoorlockMessageHandlerUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/testing/MemoryRecordStoreUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using vesk_testing::At;

// A device whose results the test sets. It records every call, runs an
// optional hook inside each one (which may throw) and notices two calls
// running at the same time.
class TFakeDoorlock : public TBaseDoorlock {
 public:
  // The arguments of one WriteCard call, without the card number, which is an output. The members
  // stand in parameter order because WriteCard fills the struct by position.
  struct TWrite {
    std::string RegisterId, BuildingCode, FloorCode, RoomNo, GuestName;
    TDateTime StartDate, StartTime, EndDate, EndTime;
    bool IsCopy;
  };

  // These settings are plain members without a lock, so a test has to set them before it starts
  // handlers on other threads.
  bool WriteResult = true;
  // The value needs more than 32 bits, so a card number narrowed anywhere on its way to the
  // response or the record would show up.
  int64_t WrittenCardNo = 1234567890123;       // reported on success
  // While this is empty, a failed write leaves the caller's CardNo as it was passed in.
  std::optional<int64_t> CardNoOnFailedWrite;  // a device that reports one anyway
  bool ReadResult = true;
  int64_t ReadCardNo = 0;
  bool EraseResult = true;
  // An exception thrown by the hook leaves through the device call. By then the call has been
  // counted and, for a write, its arguments have been kept.
  std::function<void()> DuringCall;  // runs inside WriteCard, ReadCard and EraseCard

  // Returns a copy taken under the lock, so the caller can go through it while other threads add
  // writes.
  std::vector<TWrite> Writes() const {
    std::scoped_lock lock(mu_);
    return writes_;
  }
  // Counts calls that began, including those that failed or threw.
  int Calls() const { return calls_; }
  // Stays true once two calls have met; nothing resets it.
  bool Overlapped() const { return overlapped_; }

  // The arguments are stored before the hook runs and before WriteResult is looked at, so failed
  // and throwing writes appear in Writes() too.
  bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                 const std::string& FloorCode, const std::string& RoomNo,
                 const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                 TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override {
    // Declared first and so destroyed last: the call counts as running for as long as the hook
    // runs, and active_ goes down again even when the hook throws.
    TCall call(*this);
    {
      // The inner block gives mu_ back before the hook runs. A hook that called Writes() would
      // otherwise lock a non-recursive mutex twice on one thread.
      std::scoped_lock lock(mu_);
      writes_.push_back({RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate,
                         StartTime, EndDate, EndTime, IsCopy});
    }
    if (DuringCall) DuringCall();
    if (!WriteResult) {
      if (CardNoOnFailedWrite) CardNo = *CardNoOnFailedWrite;
      return false;
    }
    CardNo = WrittenCardNo;
    return true;
  }
  bool ReadCard(int64_t& CardNo) override {
    TCall call(*this);
    if (DuringCall) DuringCall();
    if (!ReadResult) {
      CardNo = 999;  // a device that scribbles on failure must not reach the response
      return false;
    }
    CardNo = ReadCardNo;
    return true;
  }
  bool EraseCard() override {
    TCall call(*this);
    if (DuringCall) DuringCall();
    return EraseResult;
  }

 private:
  // Scope guard for one device call: the constructor counts it in and the destructor counts it
  // out, so active_ is above zero just while some call is running.
  class TCall {
   public:
    explicit TCall(TFakeDoorlock& device) : device_(device) {
      // fetch_add returns the value from before the addition: 0 for a lone call, 1 when another
      // call is still inside. Because reading and adding are one atomic step, of two calls that
      // enter together the second must see the first.
      if (device_.active_.fetch_add(1) != 0) device_.overlapped_ = true;
      ++device_.calls_;
    }
    ~TCall() { device_.active_.fetch_sub(1); }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

   private:
    TFakeDoorlock& device_;
  };

  // Mutable so that the const Writes() can lock it.
  mutable std::mutex mu_;
  std::vector<TWrite> writes_;  // Guarded by mu_.
  // Atomic instead of guarded by mu_, since TCall and the getters use these counters without
  // taking the lock.
  std::atomic<int> active_{0};
  std::atomic<int> calls_{0};
  std::atomic<bool> overlapped_{false};
};

// A connection that keeps what is written, or fails the write.
class TFakeConnection : public TConnectionContext {
 public:
  // Holds one element per Write call, so comparing it with a one-element vector also checks that
  // the document and its NUL left in a single write.
  std::vector<std::string> Written;
  std::optional<std::string> FailWith;  // the write reports this message
  // Has an effect only when FailWith is set, because that supplies the text of the exception.
  bool ThrowInstead = false;            // ... or raises it

  TStatus Write(std::string_view bytes) override {
    if (FailWith && ThrowInstead) throw std::runtime_error(*FailWith);
    if (FailWith) return TStatus::Error(32, *FailWith);
    // Built from the view's pointer and length, so the NUL at the end of the frame stays part of
    // the string.
    Written.emplace_back(bytes);
    return TStatus::Ok();
  }
};

// One row of T_IssueCardRecord. ReadRecords fills it by position, so the members must keep the
// order of its select list. CardNo is text here, which is why the tests compare it with "0" and
// not with 0.
struct TRecordRow {
  std::string RegisterId, CardNo, RoomNo;
  int CardType;
  TDateTime LastCheckInTime, CheckInTime, CheckOutTime;
  bool IsCopy;
  std::string GuestName;
  TDateTime OpratingTime;
};

// The issued-card rows of a database file, read with a connection of the test's own.
std::vector<TRecordRow> ReadRecords(const std::filesystem::path& file) {
  // The result is also empty when the file cannot be opened or the statement does not prepare, for
  // example because there is no such table.
  std::vector<TRecordRow> rows;
  sqlite3* db = nullptr;
  // Read-only and without the create flag, so looking for records does not bring a missing file
  // into being.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and that handle has to be closed
    // as well. Closing a null one does nothing.
    sqlite3_close(db);
    return rows;
  }
  // Waits up to five seconds for a lock held by another connection instead of ending the query at
  // once with a busy error.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                         "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                         "from T_IssueCardRecord order by rowid",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    // sqlite3_column_text gives a null pointer for an SQL NULL, and a std::string must not be
    // built from one, so NULL is read as empty text.
    const auto text = [&](int i) {
      const unsigned char* p = sqlite3_column_text(stmt, i);
      return std::string(p != nullptr ? reinterpret_cast<const char*>(p) : "");
    };
    // Any result other than a row ends the loop, an error as well as the end of the table.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back({text(0), text(1), text(2), sqlite3_column_int(stmt, 3),
                      sqlite3_column_double(stmt, 4), sqlite3_column_double(stmt, 5),
                      sqlite3_column_double(stmt, 6), sqlite3_column_int(stmt, 7) != 0, text(8),
                      sqlite3_column_double(stmt, 9)});
    }
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one open. If the prepare failed, stmt is null and finalizing it does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Builds a request whose children hold `fields` at positions 0, 1, ...
std::string Request(const std::string& typeAttribute, const std::vector<std::string>& fields) {
  // The attribute text is inserted as it is, so it has to bring its own leading blank; an empty
  // one gives a root without a type. Fields "a" and "b" become the children F0 and F1. Values are
  // not escaped, so they must not hold markup characters.
  std::string xml = "<DoorRequest" + typeAttribute + ">";
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string name = "F" + std::to_string(i);
    xml += "<" + name + ">" + fields[i] + "</" + name + ">";
  }
  return xml + "</DoorRequest>";
}

// A readable issue request with positions 0 to 10. Position 0 is not read by the handler, 6 and 7
// are the check-in date and time, 8 and 9 the check-out, and "0" at 10 means no copy. The optional
// position 11 is left out, and tests append it when they need it. Building, floor and room
// together form the store's room key: "01", "02" and "0305" give "01020305".
std::vector<std::string> IssueFields() {
  return {"",           "REG1",     "01",         "02",       "0305", "张三",
          "2008-08-08", "14:00:00", "2008-08-10", "12:00:00", "0"};
}

// The default argument is built anew for each call, so a test that needs another value changes its
// own copy of IssueFields() and passes that.
std::string IssueRequest(const std::vector<std::string>& fields = IssueFields()) {
  return Request(" type=\"IssueCard\"", fields);
}

// The document of a TResponse that no job has filled. Its card number still prints as 0, because
// CardNo is a number and not text.
const std::string kNullResponse =
    "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage>"
    "</ResultMessage><CardNo>0</CardNo></DoorResponse>";

// Connects the process-wide pointers to objects that live for one test. GoogleTest builds a new
// fixture for each test, so settings, store and log do not carry over from one to the next.
class DoorlockMessageHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetProcessClock(&clock_);
    options_.WriteLog = true;
    SystemOptions = &options_;
    LogFile = &log_;
    store_.Open();
    DoorlockRecordManager = &store_;
    Doorlock = &device_;
  }
  void TearDown() override {
    // Cleared while the members still exist, so that nothing process-wide points at them once they
    // are destroyed. TearDown also runs after a failed ASSERT, so a test may leave a pointer
    // changed when it ends.
    Doorlock = nullptr;
    DoorlockRecordManager = nullptr;
    LogFile = nullptr;
    SystemOptions = nullptr;
    SetProcessClock(nullptr);
  }

  // Uses a new handler for each request, as the class expects. The connection is the fixture's and
  // keeps its Written list and its KeepConnectionOpen flag from one call to the next.
  bool Process(const std::string& request) {
    TDoorlockMessageHandler handler;
    return handler.ProcessMessage(connection_, request);
  }

  // The log's entries as UTF-8, each without its time stamp and CR LF. An
  // entry may hold line breaks of its own (the received request).
  std::vector<std::string> LogEntries() const {
    // The file holds GBK bytes; converting them first lets the expected lines be written as UTF-8
    // literals.
    const std::string text = GbkToUtf8(ReadFileBytes(log_.FileName));
    std::vector<std::string> entries;
    // Tells whether a time stamp begins at byte p. In the shape a 'd' stands for one digit and any
    // other character for itself. "2024-05-06 10:00:00 " fits it and is 20 bytes long with its
    // closing blank. Too little remaining text counts as no match, which also keeps the index in
    // range.
    const auto isStampAt = [&](size_t p) {
      static const std::string kShape = "dddd-dd-dd dd:dd:dd ";
      if (p + kShape.size() > text.size()) return false;
      for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = text[p + i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
      }
      return true;
    };
    size_t start = 0;
    while (start < text.size()) {
      EXPECT_TRUE(isStampAt(start)) << text.substr(start);
      size_t end = text.find("\r\n", start);
      // A CR LF ends an entry only when the text stops there or a time stamp follows. In the entry
      // for a received request the first CR LF is followed by the request itself, so the search
      // goes on to the next one.
      while (end != std::string::npos && end + 2 < text.size() && !isStampAt(end + 2)) {
        end = text.find("\r\n", end + 2);
      }
      // A last entry without CR LF runs to the end of the text; start then moves past the end and
      // the outer loop stops.
      if (end == std::string::npos) end = text.size();
      // 20 is the length of the stamp: an entry from byte 0 with its CR LF at 35 yields the 15
      // bytes from 20 to 34.
      entries.push_back(text.substr(start + 20, end - start - 20));
      start = end + 2;
    }
    return entries;
  }

  // The order of these members matters. The settings, log and store take their paths from dir_,
  // log_ keeps the address of options_ and store_ that of log_. Destruction runs in reverse, so
  // each object goes before those it was built on, and the folder goes last.
  TTempDir dir_;
  // The expected "now" times start from this moment; with a margin of 30 minutes it becomes
  // 09:30:00.
  TFixedClock clock_{At(2024, 5, 6, 10, 0, 0)};
  TSysOption options_{(dir_ / "Option.ini").string()};
  TLogFile log_{dir_ / "20240506.LOG", &options_};
  TDoorlockRecordManager store_{dir_ / "Client.db", &log_};
  TFakeDoorlock device_;
  TFakeConnection connection_;
};

// --- The response document -------------------------------------------------

TEST(BuildResponseXmlTest, WritesTheDocumentByteForByte) {
  struct TCase {
    TResponse response;
    std::string xml;
  };
  // Two cases spell the expected message as hex bytes, which ties the output to UTF-8; characters
  // compared with characters would match in any source encoding. The blank after the erase message
  // belongs to it. The two limits of int64_t check that the number keeps its sign and all its
  // digits.
  const std::vector<TCase> cases = {
      {{}, kNullResponse},
      {{"", "500", "读卡失败", 0},
       "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
       "\xE8\xAF\xBB\xE5\x8D\xA1\xE5\xA4\xB1\xE8\xB4\xA5</ResultMessage><CardNo>0</CardNo>"
       "</DoorResponse>"},
      {{"", "200", "注销卡成功 ", 0},
       "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
       "\xE6\xB3\xA8\xE9\x94\x80\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F </ResultMessage>"
       "<CardNo>0</CardNo></DoorResponse>"},
      {{"", "200", "发卡成功", 1234567890123},
       "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
       "发卡成功</ResultMessage><CardNo>1234567890123</CardNo></DoorResponse>"},
      {{"", "", "", -42},
       "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage>"
       "</ResultMessage><CardNo>-42</CardNo></DoorResponse>"},
      {{"", "", "", INT64_MIN},
       "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage>"
       "</ResultMessage><CardNo>-9223372036854775808</CardNo></DoorResponse>"},
      {{"", "", "", INT64_MAX},
       "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage>"
       "</ResultMessage><CardNo>9223372036854775807</CardNo></DoorResponse>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(BuildResponseXml(c.response), c.xml);
  }
}

// --- Issue job ---------------------------------------------------------------

TEST_F(DoorlockMessageHandlerTest, IssueShiftsTheStayAndLogsEveryStep) {
  // The first margin is taken off the check-in and the second is added to the check-out: 14:00
  // less 30 minutes is 13:30, and 12:00 plus 15 minutes is 12:15.
  options_.DelayMinutes = 30;
  options_.DelayMinutes2 = 15;
  const std::string request = IssueRequest();
  ASSERT_TRUE(Process(request));

  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  const TFakeDoorlock::TWrite& w = writes[0];
  EXPECT_EQ(w.RegisterId, "REG1");
  EXPECT_EQ(w.BuildingCode, "01");
  EXPECT_EQ(w.FloorCode, "02");
  EXPECT_EQ(w.RoomNo, "0305");
  EXPECT_EQ(w.GuestName, "张三");
  EXPECT_EQ(DateTimeToText(w.StartDate), "2008-08-08 13:30:00");
  // Both start arguments carry the same full date-time rather than a date in one and a time in the
  // other; the same holds for the end.
  EXPECT_EQ(w.StartTime, w.StartDate);
  EXPECT_EQ(DateTimeToText(w.EndDate), "2008-08-10 12:15:00");
  EXPECT_EQ(w.EndTime, w.EndDate);
  EXPECT_FALSE(w.IsCopy);

  const std::string response =
      "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
      "发卡成功</ResultMessage><CardNo>1234567890123</CardNo></DoorResponse>";
  // The NUL is added as a counted string, because one written into a literal would end the text
  // there instead of being part of it.
  EXPECT_EQ(connection_.Written, std::vector<std::string>{response + std::string(1, '\0')});
  // The response is logged without its NUL. The room line comes from the card job, the other four
  // from the handler.
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                                    "房间(0305)发卡成功", "返回数据:" + response,
                                                    "完成一次操作"}));
  EXPECT_FALSE(connection_.KeepConnectionOpen);
  // Neither option is on: the store is not touched.
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), 0);
  EXPECT_TRUE(ReadRecords(store_.DatabaseFile).empty());
}

// A failed card write is still a handled request: ProcessMessage returns true and the answer
// carries code 500. The handler copies the card number whatever the outcome, so the 77 left by the
// device in the third case reaches the response.
TEST_F(DoorlockMessageHandlerTest, IssueAnswersWithTheWritesOutcome) {
  struct TCase {
    const char* name;
    bool writeOk;
    std::optional<int64_t> cardNoOnFailure;
    std::string code, message, cardNo, logLine;
  };
  const std::vector<TCase> cases = {
      {"written", true, std::nullopt, "200", "发卡成功", "1234567890123", "房间(0305)发卡成功"},
      {"not written", false, std::nullopt, "500", "发卡失败", "0", "房间(0305)发卡失败"},
      {"not written, number reported", false, 77, "500", "发卡失败", "77", "房间(0305)发卡失败"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for each case, so that Written holds just that case's frame.
    TFakeConnection connection;
    device_.WriteResult = c.writeOk;
    device_.CardNoOnFailedWrite = c.cardNoOnFailure;
    TDoorlockMessageHandler handler;
    ASSERT_TRUE(handler.ProcessMessage(connection, IssueRequest()));
    EXPECT_EQ(connection.Written,
              std::vector<std::string>{"<DoorResponse><RequestID></RequestID><ResultCode>" +
                                       c.code + "</ResultCode><ResultMessage>" + c.message +
                                       "</ResultMessage><CardNo>" + c.cardNo +
                                       "</CardNo></DoorResponse>" + std::string(1, '\0')});
    // The job's line is followed by the response line and the closing line, which makes it third
    // from the end. Counting from the back is needed because the log grows from case to case here.
    EXPECT_EQ(LogEntries().at(LogEntries().size() - 3), c.logLine);
  }
}

// With the native database on, a card that is no copy starts at the clock's time less the margin:
// 10:00 less 30 minutes is 09:30. After the successful write that same value replaces the room's
// earlier time in the store, where a later copy card will find it.
TEST_F(DoorlockMessageHandlerTest, NativeDbNewCardStartsNowAndStoresThatTime) {
  options_.UseNativeDoorlockDb = true;
  options_.DelayMinutes = 30;
  store_.AddRoom("01020305", At(2024, 1, 1, 8, 0, 0));  // an earlier stay
  ASSERT_TRUE(Process(IssueRequest()));

  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  // Now minus DelayMinutes; the request's check-in does not reach the card.
  EXPECT_EQ(DateTimeToText(writes[0].StartDate), "2024-05-06 09:30:00");
  EXPECT_EQ(writes[0].StartTime, writes[0].StartDate);
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), writes[0].StartDate);
}

// A copy card gets the stored start unchanged. The margin of 30 minutes is not taken off again, so
// 15:12 stays 15:12 on the card and in the store.
TEST_F(DoorlockMessageHandlerTest, NativeDbCopyCardTakesTheStoredStartAndKeepsIt) {
  options_.UseNativeDoorlockDb = true;
  options_.DelayMinutes = 30;
  const TDateTime stored = At(2024, 5, 5, 15, 12, 0);
  store_.AddRoom("01020305", stored);
  auto fields = IssueFields();
  fields[10] = "1";
  ASSERT_TRUE(Process(IssueRequest(fields)));

  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].IsCopy);
  EXPECT_EQ(writes[0].StartDate, stored);
  EXPECT_EQ(writes[0].StartTime, stored);
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), stored);
}

TEST_F(DoorlockMessageHandlerTest, NativeDbCopyCardForANewRoomCreatesItBeforeTheWrite) {
  options_.UseNativeDoorlockDb = true;
  options_.DelayMinutes = 30;
  device_.WriteResult = false;
  // The store answers 0 for a room it does not know, so -1 tells "the hook never ran" from "the
  // room was not there".
  TDateTime storedDuringWrite = -1;
  // Looks the room up from inside the device call; finding the card's start there shows that the
  // room was stored before the card was written.
  device_.DuringCall = [&] { storedDuringWrite = store_.GetLastCheckInTime("01020305"); };
  auto fields = IssueFields();
  fields[10] = "true";
  ASSERT_TRUE(Process(IssueRequest(fields)));

  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(DateTimeToText(writes[0].StartDate), "2024-05-06 09:30:00");
  EXPECT_EQ(storedDuringWrite, writes[0].StartDate);
  // The room stays created although the write failed.
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), writes[0].StartDate);
  // Entries 0 and 1 are the received request and the dispatch line, so the job's first line is
  // entry 2.
  EXPECT_EQ(LogEntries().at(2), "新建房间01020305");
}

// When the start of a copy card cannot be looked up, the job ends before the device is called. The
// client still gets a 500 answer with card number 0. No record is kept even though recording is
// on, unlike a write the device refused, which does leave a row.
TEST_F(DoorlockMessageHandlerTest, ACopyCardWhoseStartCannotBeLookedUpIsNotWritten) {
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  auto fields = IssueFields();
  fields[10] = "1";
  const std::string request = IssueRequest(fields);
  const std::string response =
      "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
      "发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>";

  // Declared outside the cases because one lambda opens this connection and another closes it.
  sqlite3* other = nullptr;
  auto memory = std::make_unique<vesk_testing::TMemoryRecordStore>();
  // The manager takes ownership of the memory store, so a reference is kept first to control it
  // afterwards. It stays valid as long as sharedStore lives.
  vesk_testing::TMemoryRecordStore& shared = *memory;
  TDoorlockRecordManager sharedStore(std::move(memory), &log_);
  struct TCase {
    const char* Name;
    std::function<void()> Break;
    std::function<void()> Mend;
    std::string Line;
  };
  const std::vector<TCase> cases = {
      {"Client.db locked by another program",
       [&] {
         ASSERT_EQ(sqlite3_open(store_.DatabaseFile.c_str(), &other), SQLITE_OK);
         // The transaction stays open until Mend closes the connection, which rolls it back. Until
         // then the store's look-up fails with the message expected below.
         ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
       },
       [&] { sqlite3_close(other); }, "database is locked"},
      {"Client.db not a database",
       [&] { WriteFileBytes(store_.DatabaseFile, std::string(4096, 'x')); },
       [&] { std::filesystem::remove(store_.DatabaseFile); }, "file is not a database"},
      {"shared store: another desk added the room, then its time could not be read",
       [&] {
         shared.UniqueKeys = true;
         shared.FailLookUpsFrom = 1;
         shared.BeforeInsertRoom = [&shared] { shared.Rooms["01020305"] = 45000.5; };
         DoorlockRecordManager = &sharedStore;
       },
       [&] { DoorlockRecordManager = &store_; }, "database is locked"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(log_.FileName);
    TFakeConnection connection;
    // The fault lasts for this one request. It is mended before the checks, since the next case
    // and the final look at the store need a working one.
    c.Break();
    TDoorlockMessageHandler handler;
    EXPECT_TRUE(handler.ProcessMessage(connection, request));
    c.Mend();
    EXPECT_EQ(connection.Written, std::vector<std::string>{response + std::string(1, '\0')});
    // The cause is logged by itself, ahead of the job's usual failure line; the response carries
    // only the fixed message.
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                                      c.Line, "房间(0305)发卡失败",
                                                      "返回数据:" + response, "完成一次操作"}));
  }
  // No card, no room time, no record.
  EXPECT_EQ(device_.Calls(), 0);
  EXPECT_EQ(store_.LookUpLastCheckInTime("01020305"), 0);
  EXPECT_TRUE(ReadRecords(store_.DatabaseFile).empty());
  EXPECT_TRUE(shared.RecordRooms.empty());
}

// A new card's start reaches the store only after a successful write. Here the write fails, so the
// earlier stay's time remains and later copy cards still match it.
TEST_F(DoorlockMessageHandlerTest, NativeDbFailedNewCardLeavesTheStoredTime) {
  options_.UseNativeDoorlockDb = true;
  const TDateTime stored = At(2024, 5, 5, 15, 12, 0);
  store_.AddRoom("01020305", stored);
  device_.WriteResult = false;
  ASSERT_TRUE(Process(IssueRequest()));
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), stored);
}

TEST_F(DoorlockMessageHandlerTest, WholeLogOfANativeDbIssueForANewRoom) {
  options_.UseNativeDoorlockDb = true;
  const std::string request = IssueRequest();
  ASSERT_TRUE(Process(request));
  const std::string response =
      "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
      "发卡成功</ResultMessage><CardNo>1234567890123</CardNo></DoorResponse>";
  // The store's line falls between the dispatch line and the job's result line.
  EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                                    "新建房间01020305", "房间(0305)发卡成功",
                                                    "返回数据:" + response, "完成一次操作"}));
}

// Both the successful and the failed attempt leave a row. The rows hold the full key "01020305",
// whereas the job's log line names the room just as the request does, "0305".
TEST_F(DoorlockMessageHandlerTest, RecordsEveryAttemptWithTheFullRoomKey) {
  options_.SaveDoorlockRecord = true;
  options_.DelayMinutes = 30;
  options_.DelayMinutes2 = 15;
  // "Now" is read afresh for the record: the clock moves during the write.
  device_.DuringCall = [&] { clock_.Set(At(2024, 5, 6, 10, 0, 7)); };
  ASSERT_TRUE(Process(IssueRequest()));
  device_.WriteResult = false;
  auto fields = IssueFields();
  fields[10] = "1";
  ASSERT_TRUE(Process(IssueRequest(fields)));

  const auto rows = ReadRecords(store_.DatabaseFile);
  ASSERT_EQ(rows.size(), 2u);
  for (const TRecordRow& row : rows) {
    EXPECT_EQ(row.RegisterId, "REG1");
    EXPECT_EQ(row.RoomNo, "01020305");
    EXPECT_EQ(row.CardType, 1);
    // With the native database off, the card's start is the shifted check-in, so LastCheckInTime
    // and CheckInTime are equal, for the copy card as well.
    EXPECT_EQ(DateTimeToText(row.LastCheckInTime), "2008-08-08 13:30:00");
    EXPECT_EQ(DateTimeToText(row.CheckInTime), "2008-08-08 13:30:00");
    EXPECT_EQ(DateTimeToText(row.CheckOutTime), "2008-08-10 12:15:00");
    EXPECT_EQ(row.GuestName, "张三");
    EXPECT_EQ(DateTimeToText(row.OpratingTime), "2024-05-06 10:00:07");
  }
  EXPECT_EQ(rows[0].CardNo, "1234567890123");
  EXPECT_FALSE(rows[0].IsCopy);
  EXPECT_EQ(rows[1].CardNo, "0");  // the failed write
  EXPECT_TRUE(rows[1].IsCopy);
}

// With the native database on, the two start columns differ: LastCheckInTime is the start on the
// card, taken from the clock, and CheckInTime is the request's 14:00 less 30 minutes. The clock
// moves during the write, so the card's start comes from before the device call and OpratingTime
// from after it.
TEST_F(DoorlockMessageHandlerTest, NativeDbRecordCarriesTheCardsStartAndTheRequestsStay) {
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  options_.DelayMinutes = 30;
  device_.DuringCall = [&] { clock_.Set(At(2024, 5, 6, 10, 0, 7)); };
  ASSERT_TRUE(Process(IssueRequest()));
  const auto rows = ReadRecords(store_.DatabaseFile);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(DateTimeToText(rows[0].LastCheckInTime), "2024-05-06 09:30:00");
  EXPECT_EQ(DateTimeToText(rows[0].CheckInTime), "2008-08-08 13:30:00");
  EXPECT_EQ(DateTimeToText(rows[0].OpratingTime), "2024-05-06 10:00:07");
}

// Taking off -90 minutes moves the check-in from 14:00 forward to 15:30, and adding -60 moves the
// check-out from 12:00 back to 11:00.
TEST_F(DoorlockMessageHandlerTest, NegativeMarginsMoveTheStayTheOtherWay) {
  options_.DelayMinutes = -90;
  options_.DelayMinutes2 = -60;
  ASSERT_TRUE(Process(IssueRequest()));
  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(DateTimeToText(writes[0].StartDate), "2008-08-08 15:30:00");
  EXPECT_EQ(DateTimeToText(writes[0].EndDate), "2008-08-10 11:00:00");
}

// A number other than zero means a copy, and so does "true" in either case, with surrounding white
// space ignored. Other text means no copy instead of failing the request: "yes" and "Y" are not
// recognised, and neither is the exponent form "1e3".
TEST_F(DoorlockMessageHandlerTest, PositionTenDecidesACopyCard) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},    {"-1", true},   {"2.5", true},    {"true", true}, {"TRUE", true},
      {" 1\n", true}, {"0", false},   {"false", false}, {"", false},    {"yes", false},
      {"Y", false},   {"1e3", false}, {"-0.0", false},
  };
  for (const auto& [text, isCopy] : cases) {
    SCOPED_TRACE("[" + text + "]");
    auto fields = IssueFields();
    fields[10] = text;
    ASSERT_TRUE(Process(IssueRequest(fields)));
    ASSERT_FALSE(device_.Writes().empty());
    // The writes pile up over the loop, so the last one belongs to this case.
    EXPECT_EQ(device_.Writes().back().IsCopy, isCopy);
  }
}

// Starting from both values tells "left alone" from "set to false": without the field a true flag
// stays true, while an empty or unknown text such as "keep" turns it off.
TEST_F(DoorlockMessageHandlerTest, PositionElevenSetsTheConnectionFlagOnlyWhenPresent) {
  struct TCase {
    std::optional<std::string> field;
    bool before, after;
  };
  const std::vector<TCase> cases = {
      {std::nullopt, false, false}, {std::nullopt, true, true}, {"true", false, true},
      {"1", false, true},           {"false", true, false},     {"0", true, false},
      {"keep", true, false},        {"", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.field.value_or("(absent)") + (c.before ? " from true" : " from false"));
    auto fields = IssueFields();
    // The eleven standard fields fill positions 0 to 10, so an appended one lands at 11.
    if (c.field) fields.push_back(*c.field);
    connection_.KeepConnectionOpen = c.before;
    ASSERT_TRUE(Process(IssueRequest(fields)));
    EXPECT_EQ(connection_.KeepConnectionOpen, c.after);
  }
  // Read and erase requests never touch it.
  for (const bool before : {false, true}) {
    connection_.KeepConnectionOpen = before;
    // The twelfth field puts "true" at position 11, which has a meaning only in an issue request.
    ASSERT_TRUE(Process(
        Request(" type=\"ReadCard\"", {"", "", "", "", "", "", "", "", "", "", "", "true"})));
    ASSERT_TRUE(Process("<r type=\"EraseCard\"/>"));
    EXPECT_EQ(connection_.KeepConnectionOpen, before);
  }
}

// Fields are found by counting child nodes, and the comment counts as one: "ignored" is position
// 0, the comment's REG1 is 1 and "01" is 2, up to "TRUE" at 10. The white space between the
// elements is not counted. The check-out time "12:00" shows that seconds may be left out.
TEST_F(DoorlockMessageHandlerTest, ElementNamesAndLayoutPlayNoPart) {
  // Pretty-printed, other names, a comment among the children (which shifts
  // the fields), TYPE spelled in capitals with blanks around IssueCard.
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Anything TYPE=\" IssueCard \">\r\n"
      "  <x>ignored</x>\r\n"
      "  <!--REG1-->\r\n"
      "  <x>01</x>\r\n  <x>02</x>\r\n  <x>0305\r\n</x>\r\n  <x>Guest</x>\r\n"
      "  <x>2008-08-08</x>\r\n  <x>14:00:00</x>\r\n  <x>2008-08-10</x>\r\n  <x>12:00</x>\r\n"
      "  <x>TRUE</x>\r\n"
      "</Anything>\r\n";
  ASSERT_TRUE(Process(request));
  const auto writes = device_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].RegisterId, "REG1");
  EXPECT_EQ(writes[0].RoomNo, "0305\r\n");  // the line break inside the element stays
  EXPECT_TRUE(writes[0].IsCopy);
  EXPECT_EQ(LogEntries().at(2), "房间(0305\r\n)发卡成功");
}

// --- Requests naming no job, and requests that fail --------------------------

TEST_F(DoorlockMessageHandlerTest, ARequestNamingNoJobGetsNoResponseButItsLogLines) {
  // Job names are compared exactly, so "issuecard" in lower case is as unknown as a missing, empty
  // or made-up type. Such a request still returns true, because false would make the intake close
  // the connection whatever the keep-open flag says.
  const std::vector<std::string> requests = {
      IssueRequest().replace(0, std::string("<DoorRequest type=\"IssueCard\"").size(),
                             "<DoorRequest type=\"issuecard\""),
      Request("", IssueFields()),
      "<r type=\"Unknown\"/>",
      "<r type=\"\"/>",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::filesystem::remove(log_.FileName);
    ASSERT_TRUE(Process(request));
    EXPECT_TRUE(connection_.Written.empty());
    EXPECT_EQ(LogEntries(),
              (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                        "返回数据:" + kNullResponse, "完成一次操作"}));
  }
  EXPECT_EQ(device_.Calls(), 0);
}

// Both store options are on, so a job step that ran too early would leave a room or a record
// behind. ProcessMessage has to return false, send nothing and keep the flag as it was.
TEST_F(DoorlockMessageHandlerTest, UnreadableRequestsFailBeforeAnyDeviceOrStoreStep) {
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  struct TCase {
    const char* name;
    std::string request;
    bool parsed;  // got as far as the dispatch line
  };
  // Starts from a readable request and spoils one field, so a failure can only come from that
  // field.
  const auto issueWith = [](int position, const std::string& value) {
    auto fields = IssueFields();
    fields[static_cast<size_t>(position)] = value;
    fields.push_back("true");  // position 11: must not be applied
    return IssueRequest(fields);
  };
  auto tenFields = IssueFields();
  // Ten fields cover positions 0 to 9 and leave out 10, the last one required.
  tenFields.pop_back();
  // The first four texts do not parse, so the log ends after the received request. The other six
  // parse and fail while IssueCard reads the fields, after the dispatch line. 2008-02-30 has the
  // right shape but names a day that does not exist.
  const std::vector<TCase> cases = {
      {"empty text", "", false},
      {"not XML", "IssueCard", false},
      {"unclosed root", "<r type=\"IssueCard\"><a>0</a>", false},
      {"wrong close tag", "<r type=\"ReadCard\"><a></b></r>", false},
      {"position 10 missing", IssueRequest(tenFields), true},
      {"only position 0", IssueRequest({""}), true},
      {"bad check-in date", issueWith(6, "2008-02-30"), true},
      {"bad check-in time", issueWith(7, "14h00"), true},
      {"bad check-out date", issueWith(8, "tomorrow"), true},
      {"bad check-out time", issueWith(9, ""), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_.FileName);
    connection_.KeepConnectionOpen = false;
    EXPECT_FALSE(Process(c.request));
    EXPECT_TRUE(connection_.Written.empty());
    EXPECT_FALSE(connection_.KeepConnectionOpen);
    std::vector<std::string> expected = {"收到消息: \r\n" + c.request};
    if (c.parsed) expected.push_back("执行操作->");
    EXPECT_EQ(LogEntries(), expected);
  }
  EXPECT_EQ(device_.Calls(), 0);
  EXPECT_EQ(store_.GetLastCheckInTime("01020305"), 0);
  EXPECT_TRUE(ReadRecords(store_.DatabaseFile).empty());
}

// --- Read and erase jobs ---------------------------------------------------------

TEST_F(DoorlockMessageHandlerTest, ReadAndEraseAnswerAndLogTheirOutcome) {
  struct TCase {
    const char* type;
    bool ok;
    std::string response, logLine;
  };
  // Logged and sent texts are not the same: a successful read adds the card number to its log
  // line, and the erase messages end in a blank only in the response. In the failed read the
  // device leaves 999 behind, yet the answer must say 0.
  const std::vector<TCase> cases = {
      {"ReadCard", true,
       "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
       "读卡成功</ResultMessage><CardNo>-5</CardNo></DoorResponse>",
       "读卡成功，卡号为：-5"},
      {"ReadCard", false,
       "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
       "读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>",
       "读卡失败"},
      {"EraseCard", true,
       "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
       "注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>",
       "注销卡成功"},
      {"EraseCard", false,
       "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
       "注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>",
       "注销卡失败"},
  };
  // A negative number checks that the sign reaches both the log line and the response.
  device_.ReadCardNo = -5;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.ok ? " ok" : " failed"));
    std::filesystem::remove(log_.FileName);
    TFakeConnection connection;
    device_.ReadResult = c.ok;
    device_.EraseResult = c.ok;
    const std::string request = std::string("<Req type=\"") + c.type + "\"/>";
    TDoorlockMessageHandler handler;
    ASSERT_TRUE(handler.ProcessMessage(connection, request));
    EXPECT_EQ(connection.Written, std::vector<std::string>{c.response + std::string(1, '\0')});
    EXPECT_EQ(LogEntries(),
              (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->", c.logLine,
                                        "返回数据:" + c.response, "完成一次操作"}));
  }
  // One device call for each of the four cases; nothing is tried again after a failure.
  EXPECT_EQ(device_.Calls(), 4);
}

// With no device set, the three jobs answer 500 and the requests still count as handled. The issue
// job does its store work all the same: it creates the room for the copy card and records the
// attempt. No margin is set, so the new room's time is the clock's 10:00:00 unshifted.
TEST_F(DoorlockMessageHandlerTest, NoDeviceFailsEveryJobButTheIssueStillRecords) {
  Doorlock = nullptr;
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  auto fields = IssueFields();
  fields[10] = "1";
  ASSERT_TRUE(Process(IssueRequest(fields)));
  ASSERT_TRUE(Process("<r type=\"ReadCard\"/>"));
  ASSERT_TRUE(Process("<r type=\"EraseCard\"/>"));
  ASSERT_EQ(connection_.Written.size(), 3u);
  EXPECT_NE(connection_.Written[0].find("<ResultCode>500</ResultCode><ResultMessage>发卡失败<"),
            std::string::npos);
  EXPECT_NE(connection_.Written[1].find("<ResultCode>500</ResultCode><ResultMessage>读卡失败<"),
            std::string::npos);
  EXPECT_NE(connection_.Written[2].find("<ResultCode>500</ResultCode><ResultMessage>注销卡失败 <"),
            std::string::npos);
  // The copy card's room was created and the attempt recorded.
  EXPECT_EQ(DateTimeToText(store_.GetLastCheckInTime("01020305")), "2024-05-06 10:00:00");
  const auto rows = ReadRecords(store_.DatabaseFile);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CardNo, "0");
}

// --- Response write failures ---------------------------------------------------------

TEST_F(DoorlockMessageHandlerTest, AFailedResponseWriteIsLoggedAndTheRequestGoesOn) {
  options_.SaveDoorlockRecord = true;
  // A write that raises must look the same as one that reports an error: SendResponse turns the
  // exception into a status, and its message is logged after the job's line and before the
  // response line.
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "raised" : "reported");
    std::filesystem::remove(log_.FileName);
    connection_.FailWith = "Connection reset by peer";
    connection_.ThrowInstead = raises;
    const std::string request = IssueRequest();
    ASSERT_TRUE(Process(request));
    const std::string response =
        "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
        "发卡成功</ResultMessage><CardNo>1234567890123</CardNo></DoorResponse>";
    EXPECT_EQ(LogEntries(),
              (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                        "房间(0305)发卡成功", "Connection reset by peer",
                                        "返回数据:" + response, "完成一次操作"}));
  }
  EXPECT_EQ(ReadRecords(store_.DatabaseFile).size(), 2u);  // the jobs' effects stand
}

// --- Errors inside a job and the job lock --------------------------------------------

TEST_F(DoorlockMessageHandlerTest, AnErrorInsideAJobReleasesTheLockAndFailsTheRequest) {
  options_.SaveDoorlockRecord = true;
  const std::vector<std::string> requests = {IssueRequest(), "<r type=\"ReadCard\"/>",
                                             "<r type=\"EraseCard\"/>"};
  // Thrown from inside the device call, this passes through the card job and is caught in
  // ProcessMessage, which logs its text and returns false without answering.
  device_.DuringCall = [] { throw TVeskError("Unable to write to /opt/vesk/Option.ini"); };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::filesystem::remove(log_.FileName);
    EXPECT_FALSE(Process(request));
    EXPECT_TRUE(connection_.Written.empty());
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + request, "执行操作->",
                                                      "Unable to write to /opt/vesk/Option.ini"}));
    // Released: another thread gets the lock at once.
    const bool released = std::async(std::launch::async, [] {
                            // Tried from a second thread, because a try on a thread that might own
                            // the lock itself would prove nothing. The guard gives the lock back
                            // when the lambda ends, so the probe does not hold up the next
                            // request.
                            std::unique_lock lock(DoorlockJobLock(), std::try_to_lock);
                            return lock.owns_lock();
                          }).get();
    EXPECT_TRUE(released);
  }
  // The job ended at the error: no record of the issue attempt.
  EXPECT_TRUE(ReadRecords(store_.DatabaseFile).empty());
  // The handler still works afterwards.
  device_.DuringCall = nullptr;
  EXPECT_TRUE(Process("<r type=\"EraseCard\"/>"));
}

TEST_F(DoorlockMessageHandlerTest, TheJobLockCoversTheDeviceCallAndTheRecordSteps) {
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  std::vector<bool> heldDuringCall;
  device_.DuringCall = [&] {
    // The hook runs on the thread that holds the job lock, so the probe has to come from another
    // one. It must only try: a blocking lock would wait for the job while the job waits in get()
    // for the probe.
    heldDuringCall.push_back(!std::async(std::launch::async, [] {
                                std::unique_lock lock(DoorlockJobLock(), std::try_to_lock);
                                return lock.owns_lock();
                              }).get());
  };
  ASSERT_TRUE(Process(IssueRequest()));
  ASSERT_TRUE(Process("<r type=\"ReadCard\"/>"));
  ASSERT_TRUE(Process("<r type=\"EraseCard\"/>"));
  EXPECT_EQ(heldDuringCall, (std::vector<bool>{true, true, true}));
}

TEST_F(DoorlockMessageHandlerTest, ConcurrentIssuesRunOneAfterTheOther) {
  options_.UseNativeDoorlockDb = true;
  options_.SaveDoorlockRecord = true;
  constexpr int kJobsPerThread = 6;
  // Each write must find every earlier job's record already stored: a job
  // keeps the lock until its record step is done.
  std::atomic<int> writesDone{0};
  std::atomic<bool> recordMissing{false};
  device_.DuringCall = [&] {
    // Inside the third write, for instance, two writes are done and two rows must exist. If a job
    // let go of the lock between its write and its record, the next write would find one row too
    // few.
    if (ReadRecords(store_.DatabaseFile).size() != static_cast<size_t>(writesDone.load())) {
      recordMissing = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens any overlap
    // Counted at the end of the hook, so during the check the counter covers earlier writes and
    // not the current one.
    ++writesDone;
  };
  const auto issue = [&](const std::string& room) {
    // One connection per thread, because a connection belongs to a single thread.
    TFakeConnection connection;
    for (int i = 0; i < kJobsPerThread; ++i) {
      auto fields = IssueFields();
      fields[4] = room;
      // Each thread alternates, making three new and three copy cards for its own room. It begins
      // with a new card, so its copies find a stored start.
      fields[10] = i % 2 == 0 ? "0" : "1";
      TDoorlockMessageHandler handler;
      EXPECT_TRUE(handler.ProcessMessage(connection, IssueRequest(fields)));
    }
    EXPECT_EQ(connection.Written.size(), static_cast<size_t>(kJobsPerThread));
  };
  std::thread a(issue, "0101");
  std::thread b(issue, "0202");
  // Both threads must have ended before the results are read and before the locals they refer to
  // go out of scope.
  a.join();
  b.join();
  EXPECT_FALSE(device_.Overlapped());
  EXPECT_FALSE(recordMissing);
  // Two threads with six jobs each make 12 writes, and the store must hold as many rows.
  EXPECT_EQ(device_.Writes().size(), 2u * kJobsPerThread);
  EXPECT_EQ(ReadRecords(store_.DatabaseFile).size(), 2u * kJobsPerThread);
}

}  // namespace
