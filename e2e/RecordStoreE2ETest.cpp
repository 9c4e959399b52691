// End to end, the record store under trouble made by another program: the
// built VeskDoorLock with UseNativeDoorlockDb and SaveDoorlockRecord on, its
// Client.db changed or locked by another connection while it runs.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "simulator/SimStateUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

// Built by count because std::string("\0") would stop at the NUL and be empty.
const std::string kNul(1, '\0');

// Building 01, floor 02 and room 0305 join into the key 01020305, which the tests look for in
// T_Room and in the log. isCopy changes nothing but the IsCopy flag.
std::string IssueRequest(bool isCopy) {
  return "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>R1</RegisterId>"
         "<BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>0305</RoomNo>"
         "<GuestName>张三</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
         "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>" +
         std::string(isCopy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

// The search resumes one character after a match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The sqlite3 tool on a database, fed statements on its standard input.
class TSqliteShell {
 public:
  explicit TSqliteShell(const fs::path& file) {
    int in[2];
    int out[2];
    // Close-on-exec drops the original pipe ends in the tool, while the dup2 copies on its
    // standard input and output survive the exec. If the tool kept a write end of its own input,
    // it would never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execlp("sqlite3", "sqlite3", file.c_str(), static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stream buffers copied from the test process. Quit then
      // reports 127 when sqlite3 could not be started.
      _exit(127);
    }
    // With the parent's copies of the child's ends closed, read returns 0 as soon as the tool
    // ends, and Run fails at once instead of waiting out its deadline.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~TSqliteShell() { Quit(); }
  TSqliteShell(const TSqliteShell&) = delete;
  TSqliteShell& operator=(const TSqliteShell&) = delete;

  // Runs `sql`, then prints a mark and waits (at most 20 s) until it shows,
  // so every statement before it has run.
  bool Run(const std::string& sql) {
    // Seeing the mark proves that the statements were processed, not that they succeeded: the
    // tool's error output is not piped here, so the tests also check the status from Quit.
    const std::string text = sql + "\nselect 'done-mark';\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seen.find("done-mark\n") == std::string::npos) {
      // The time left is worked out afresh on each pass, so output arriving in small pieces cannot
      // stretch the 20 s.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the tool (which ends an open transaction) and waits for it.
  int Quit() {
    if (pid_ <= 0) return -1;
    // End of input is what makes the tool exit, so this must come before waitpid, which would
    // otherwise block.
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second Quit harmless, as when the destructor runs after a test has already called
    // it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

class RecordStoreE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    InstallPrograms(app_.Path());
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [this](uint16_t p) {
      WriteFileBytes(
          app_ / "Option.ini",
          "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
              "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    });
    ASSERT_TRUE(port.has_value()) << "the server did not start";
    port_ = *port;
  }

  // Also covers a test that a failed ASSERT ended before it reached StopWithSigterm.
  void TearDown() override { server_.Kill(); }

  // Opens a new connection for each request. The returned answer keeps its closing NUL, so an
  // exact comparison must include it.
  std::string Exchange(const std::string& request) {
    TPmsClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request + kNul);
    return client.Receive();
  }

  // Death by a signal gives 128 plus its number, so an unhandled SIGTERM (15) gives 143, and 0 can
  // come only from a normal exit.
  int StopWithSigterm() {
    const auto status = server_.Signal(SIGTERM);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  std::string Log() const {
    return DeskLog(app_.Path());
  }

  TSimCounts Encoder() const {
    return ParseSimCounts(ReadFileBytes(app_ / "veskcom-sim.state.calls"));
  }

  // Gives the first column of the first row as text. A failed open, an SQL error, no row and NULL
  // all give an empty string, so an expected "0" also proves that the table exists.
  std::string Query(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2((app_ / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      // Waits up to 5 s for a lock held by the running server instead of failing at once.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
        // Copied before the finalize below, which invalidates SQLite's text pointer.
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }

  // Declared before server_, so it is destroyed after it and the server's directory outlives the
  // server object.
  TTempDir app_;
  uint16_t port_ = 0;
  TServerProcess server_;
};

TEST_F(RecordStoreE2ETest, ARecordsTableDroppedByAnotherProgramCostsTheRecordButNotTheRoomTime) {
  {
    TSqliteShell other(app_ / "Client.db");
    ASSERT_TRUE(other.Run("drop table T_IssueCardRecord;"));
    EXPECT_EQ(other.Quit(), 0);
  }
  const std::string answer = Exchange(IssueRequest(false));
  EXPECT_NE(answer.find("<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>"),
            std::string::npos)
      << answer;
  // The server is stopped first, so the files read below are no longer being written.
  ASSERT_EQ(StopWithSigterm(), 0);

  // The new card's start is stored for the room, as written on the card.
  const TSimState encoder = ParseSimState(ReadFileBytes(app_ / "veskcom-sim.state"));
  ASSERT_TRUE(encoder.LastWrite.has_value());
  const std::string stored = Query("select LastCheckInTime from T_Room where RoomNo='01020305'");
  ASSERT_FALSE(stored.empty());
  // The stored start is a number in text form. Both sides are compared to the hour: 14:00 on
  // 2024-05-01 reads 24050114.
  EXPECT_EQ(FormatDateTime("yymmddhh", std::stod(stored)), encoder.LastWrite->TimeText);
  // The table dropped above is there again, but without a record for this card.
  EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), "0");

  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, " no such table: T_IssueCardRecord\r\n"), 1u) << log;
  const size_t newRoom = log.find(" 新建房间01020305\r\n");
  ASSERT_NE(newRoom, std::string::npos);
  // The room was logged as created before the record failed.
  EXPECT_LT(newRoom, log.find(" no such table: T_IssueCardRecord\r\n"));
}

TEST_F(RecordStoreE2ETest, ACopyCardMeetingADatabaseLockedByAnotherProgramIsNotWritten) {
  {
    TSqliteShell other(app_ / "Client.db");
    // Holds the lock without changing anything until the commit, so the request in between meets a
    // locked database.
    ASSERT_TRUE(other.Run("begin exclusive;"));
    EXPECT_EQ(Exchange(IssueRequest(true)),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>" +
                  kNul);
    ASSERT_TRUE(other.Run("commit;"));
    EXPECT_EQ(other.Quit(), 0);
  }
  // No write call reached the encoder, so the refusal came before the card was touched.
  EXPECT_EQ(Encoder().Calls[static_cast<size_t>(TSimFunction::kWrite)], 0);
  EXPECT_EQ(Query("select count(*) from T_Room"), "0");
  EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), "0");

  // Released: the same copy card is written, with a start stored for the room.
  const std::string answer = Exchange(IssueRequest(true));
  EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << answer;
  ASSERT_EQ(StopWithSigterm(), 0);
  EXPECT_EQ(Encoder().Calls[static_cast<size_t>(TSimFunction::kWrite)], 1);
  EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), "1");

  const std::string log = Log();
  // One lock message and one failure for two requests: the second attempt met no lock.
  EXPECT_EQ(Occurrences(log, " database is locked\r\n"), 1u) << log;
  EXPECT_EQ(Occurrences(log, " 房间(0305)发卡失败\r\n"), 1u) << log;
  EXPECT_EQ(Occurrences(log, " 新建房间01020305\r\n"), 1u) << log;
}

}  // namespace
