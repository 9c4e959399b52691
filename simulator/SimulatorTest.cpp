// Tests of libveskcom32.so itself, loaded as the programs load it, with its
// state in a temporary folder (VESKCOM_SIM_STATE).

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"
#include "simulator/SimStateUnit.h"
#include "simulator/SimStoreUnit.h"
#include "veskcom32/Veskcom32.h"

namespace {

struct TReadBack {
  int Result = -1;
  std::array<char, kVeskReadBufferSize> LockNo;
  std::array<char, kVeskReadBufferSize> CardData;
};

// Makes one tem_writemsdata1 call. The zeroed buffers put a NUL after a text shorter than the
// buffer, and a longer text is cut to fit. The default numbers are ones the library accepts, so a
// test names only the arguments it is about.
int Write(const std::string& lockNo, const std::string& timeText, int serial = 1, int unit = 1,
          int length = 1, int lost = 1) {
  std::array<char, kVeskWriteBufferSize> lockBuffer{};
  std::array<char, kVeskWriteBufferSize> timeBuffer{};
  std::memcpy(lockBuffer.data(), lockNo.data(), std::min(lockNo.size(), lockBuffer.size()));
  std::memcpy(timeBuffer.data(), timeText.data(), std::min(timeText.size(), timeBuffer.size()));
  return tem_writemsdata1(lockBuffer.data(), timeBuffer.data(), serial, unit, length, lost);
}

// Reads into buffers filled with 'Z', to see exactly which bytes the library wrote.
TReadBack Read() {
  TReadBack r;
  r.LockNo.fill('Z');
  r.CardData.fill('Z');
  r.Result = tem_readmsdata1(r.LockNo.data(), r.CardData.data());
  return r;
}

using vesk_testing::TCommandResult;

// Runs veskcom-sim as a process of its own; it finds this test's state through VESKCOM_SIM_STATE.
// Error output is dropped, so tests judge by Status and Output. Without VESK_BIN_DIR nothing runs
// and a default-constructed result comes back.
TCommandResult Cli(const std::string& args) {
  const char* binDir = std::getenv("VESK_BIN_DIR");
  if (binDir == nullptr) return {};
  return vesk_testing::RunCommand(std::string(binDir) + "/veskcom-sim " + args + " 2>/dev/null");
}

// Gives each test a state file in its own temporary folder and lets it look at the files through
// stores separate from the library's.
class SimulatorTest : public testing::Test {
 protected:
  void SetUp() override { setenv("VESKCOM_SIM_STATE", statePath_.c_str(), 1); }
  // The port is closed while the variable still names this test's file; after unsetenv the call
  // would no longer act on it.
  void TearDown() override {
    static_cast<void>(mif_closecom());  // nothing stays open for the next test's state
    unsetenv("VESKCOM_SIM_STATE");
  }

  // A new store for each look has nothing cached, so it shows what the files hold, not what the
  // library remembers. State returns a copy because its store is gone once the function returns.
  TSimCounts Counts() { return TSimStore(statePath_).Counts(); }
  TSimState State() { return TSimStore(statePath_).Current(); }
  struct stat StateStat() const {
    struct stat st {};
    EXPECT_EQ(stat(statePath_.c_str(), &st), 0);
    return st;
  }

  // Must stay before statePath_, whose initialiser uses it: members are initialised in the order
  // of their declaration.
  TTempDir dir_;
  std::filesystem::path statePath_ = dir_ / "sim.state";
};

TEST_F(SimulatorTest, AWrittenCardReadsBackSoThatTheCardNumberRuleGivesANumber) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  // The copy card shows how cardData is put together: 24123100, serial 62, unit 1, length 1200
  // capped to 999 and lost flag 0 give 241231006219990. The other rows cover a time text filled
  // with zeros behind (2405 becomes 24050000), one cut to 8 characters, unit 7 read back as 1, and
  // a lock number of which the last 8 bytes remain.
  const struct {
    const char* name;
    std::string lockNo;
    std::string timeText;
    int serial, unit, length, lost;
    std::string lockText;  // 8 bytes, no NUL after them
    std::string cardData;  // followed by a NUL
  } cases[] = {
      {"guest card", "101", "24050114", 1, 1, 1, 1, "00000101", "240501140110011"},
      {"copy card, long stay", "8808", "24123100", 62, 1, 1200, 0, "00008808", "241231006219990"},
      {"long lock number", "A-1234567890", "2405", 0, 7, 3, 1, "34567890", "240500000010031"},
      {"the dead card", "A0729011", "1990010100", 1, 1, 0, 0, "A0729011", "199001010110000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Write(c.lockNo, c.timeText, c.serial, c.unit, c.length, c.lost), 0);
    const TReadBack r = Read();
    ASSERT_EQ(r.Result, 0);
    // The ninth byte is still Z, so the library wrote 8 bytes and no NUL. The card data is 15
    // characters, then a NUL, then an untouched Z.
    EXPECT_EQ(std::string(r.LockNo.data(), 9), c.lockText + "Z");
    EXPECT_EQ(std::string(r.CardData.data(), c.cardData.size() + 2), c.cardData + '\0' + 'Z');
  }
  // The driver's rule: lock-number characters 5 to 8, then card-data characters 1 to 8.
  ASSERT_EQ(Write("101", "24050114"), 0);
  const TReadBack r = Read();
  // From "00000101" the characters 5 to 8 are 0101; with 24050114 behind them they read as the hex
  // number 010124050114.
  const std::string digits =
      std::string(r.LockNo.data() + 4, 4) + std::string(r.CardData.data(), 8);
  EXPECT_EQ(std::stoll(digits, nullptr, 16), 0x010124050114);
}

TEST_F(SimulatorTest, EachRefusalHasItsOwnCode) {
  // A fresh state: port closed, a blank card in the slot.
  EXPECT_EQ(Write("101", "24050114"), 1);
  // The closed port is reported before the blank card: code 1, not 3.
  EXPECT_EQ(Read().Result, 1);
  EXPECT_EQ(mif_selecom(12, 9600), 4);
  EXPECT_EQ(mif_selecom(-1, 9600), 4);
  EXPECT_EQ(mif_selecom(0, 19200), 4);
  EXPECT_EQ(mif_selecom(11, 9600), 0);
  EXPECT_EQ(State().Port, 11);
  EXPECT_EQ(Read().Result, 3);  // blank
  EXPECT_EQ(tem_writemsdata1(nullptr, nullptr, 1, 1, 1, 1), 4);
  EXPECT_EQ(tem_readmsdata1(nullptr, nullptr), 4);
  std::array<char, kVeskWriteBufferSize> full;
  full.fill('7');  // no NUL within the 193 bytes
  // The time text is valid, so the refusal can only come from the lock number without a NUL.
  std::array<char, kVeskWriteBufferSize> time{'2', '4'};
  EXPECT_EQ(tem_writemsdata1(full.data(), time.data(), 1, 1, 1, 1), 4);
  EXPECT_EQ(Write("101", "24050114", 64), 4);
  EXPECT_EQ(Write("101", "24050114", -1), 4);
  EXPECT_EQ(Write("101", "24050114", 1, 1, -1), 4);
  EXPECT_EQ(Read().Result, 3);  // none of those wrote the card
  ASSERT_EQ(Cli("remove").Status, 0);
  EXPECT_EQ(Write("101", "24050114"), 2);
  EXPECT_EQ(Read().Result, 2);
  ASSERT_EQ(Cli("insert-blank").Status, 0);
  EXPECT_EQ(Write("101", "24050114"), 0);
  EXPECT_EQ(Read().Result, 0);
  EXPECT_EQ(mif_closecom(), 0);
  EXPECT_EQ(mif_closecom(), 0);  // closing a closed port is no error
  EXPECT_EQ(Read().Result, 1);
}

TEST_F(SimulatorTest, QueuedResultsComeFirstAndHaveNoOtherEffect) {
  // Queues 7 twice, and the next line adds a 0 behind them. The four writes below therefore get 7,
  // 7, 0 from the queue and then an outcome by the rules.
  ASSERT_EQ(Cli("fail tem_writemsdata1 7 2").Status, 0);
  ASSERT_EQ(Cli("fail tem_writemsdata1 0").Status, 0);
  ASSERT_EQ(Cli("fail mif_selecom -3").Status, 0);
  EXPECT_EQ(mif_selecom(0, 9600), -3);
  EXPECT_EQ(State().Port, -1);
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  EXPECT_EQ(Write("101", "24050114"), 7);
  EXPECT_EQ(Write("102", "24050114"), 7);
  EXPECT_EQ(Read().Result, 3);                  // still blank
  EXPECT_EQ(State().LastWrite->LockNo, "102");  // the arguments are recorded all the same
  EXPECT_EQ(Write("103", "24050114"), 0);       // a queued 0 lets the call run by its rules
  EXPECT_EQ(Write("104", "24050114"), 0);
  EXPECT_EQ(std::string(Read().LockNo.data(), 8), "00000104");

  ASSERT_EQ(Cli("fail tem_readmsdata1 9 3").Status, 0);
  ASSERT_EQ(Cli("clear-fails tem_readmsdata1").Status, 0);
  // Three results of 9 were queued; a read that succeeds shows that they are gone.
  EXPECT_EQ(Read().Result, 0);
}

TEST_F(SimulatorTest, TheLastWriteAndTheCallCountsAreVisible) {
  ASSERT_EQ(mif_selecom(2, 9600), 0);
  ASSERT_EQ(Write("\xB7\xBF"
                  "101",
                  "24050114", 5, 1, 3, 0),
            0);
  static_cast<void>(Read());
  static_cast<void>(Read());
  const TSimState s = State();
  ASSERT_TRUE(s.LastWrite.has_value());
  EXPECT_EQ(*s.LastWrite, (TSimWrite{"\xB7\xBF"
                                     "101",
                                     "24050114", 5, 1, 3, 0}));
  // In the order of TSimFunction: one open, no close, one write, two reads. Looking through State
  // and Counts adds nothing, as these do not call the library.
  EXPECT_EQ(Counts().Calls, (std::array<int64_t, 4>{1, 0, 1, 2}));
  EXPECT_EQ(Counts().Overlaps, 0);
  const TCommandResult show = Cli("show");
  ASSERT_EQ(show.Status, 0);
  EXPECT_NE(show.Output.find("port=COM3\nslot=card\ncard.LockNo=000\\xB7\\xBF101\n"),
            std::string::npos)
      << show.Output;
  EXPECT_NE(show.Output.find("last_write.LockNo=\\xB7\\xBF101\n"), std::string::npos);
  EXPECT_NE(show.Output.find("calls.tem_readmsdata1=2\noverlaps=0\n"), std::string::npos);
  EXPECT_EQ(Cli("path").Output, statePath_.string() + "\n");

  ASSERT_EQ(Cli("reset").Status, 0);
  EXPECT_EQ(State(), TSimState{});
  // Compared before the read below, which would already count as a call.
  EXPECT_EQ(Counts(), TSimCounts{});
  EXPECT_EQ(Read().Result, 1);  // the library sees the reset too
}

TEST_F(SimulatorTest, ACallThatChangesNothingDoesNotRewriteTheStateFile) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  ASSERT_EQ(Write("101", "24050114"), 0);
  const struct stat before = StateStat();
  EXPECT_EQ(Read().Result, 0);
  EXPECT_EQ(Read().Result, 0);
  EXPECT_EQ(mif_selecom(0, 9600), 0);      // already open on that port
  EXPECT_EQ(Write("101", "24050114"), 0);  // the same card again
  // A rewrite would go through a new file renamed over the old one, so an unchanged inode number
  // means no write took place. The call counts grow regardless, since they are kept in the other
  // file.
  const struct stat after = StateStat();
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Counts().Calls, (std::array<int64_t, 4>{2, 0, 2, 2}));
  EXPECT_EQ(Write("102", "24050114"), 0);
  EXPECT_NE(StateStat().st_ino, before.st_ino);
}

TEST_F(SimulatorTest, AHandEditedFileIsReadAtTheNextCall) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  EXPECT_EQ(Read().Result, 3);
  // A hand edit with CRLF line ends; keys not named here take their fresh values. Its size differs
  // from the file before, so the change shows even when the times are equal.
  WriteFileBytes(statePath_,
                 "port=COM1\r\nslot=card\r\ncard.LockNo=0000ABCD\r\ncard.CardData=99\r\n");
  TReadBack r = Read();
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(std::string(r.LockNo.data(), 8), "0000ABCD");
  EXPECT_EQ(std::string(r.CardData.data(), 3), std::string("99\0", 3));
  WriteFileBytes(statePath_, "port=COM1\nslot=none\n");
  EXPECT_EQ(Read().Result, 2);
}

TEST_F(SimulatorTest, ADelayMakesEveryCallWait) {
  ASSERT_EQ(Cli("delay 150").Status, 0);
  EXPECT_EQ(State().DelayMs, 150);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mif_selecom(0, 9600), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // Otherwise the mif_closecom in TearDown would wait as well.
  ASSERT_EQ(Cli("delay 0").Status, 0);
}

TEST_F(SimulatorTest, TwoProcessesShareOneState) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so it runs none of the parent's test cleanup. Its exit status
  // carries the result, because a failed check inside the child would not reach the parent.
  if (child == 0) _exit(Write("C1", "24050114") == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string(Read().LockNo.data(), 8), "000000C1");

  // Both processes count at once: no call is lost.
  constexpr int kCalls = 200;
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) failures += Read().Result != 0;
    _exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Read().Result, 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One read before the second fork plus 200 from each process: 401.
  EXPECT_EQ(Counts().Calls, (std::array<int64_t, 4>{1, 0, 1, 1 + 2 * kCalls}));
}

TEST_F(SimulatorTest, ManyThreadsKeepTheStateWhole) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string room = "T" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(Write(room, "24050114", i % 63), 0);
        const TReadBack r = Read();
        EXPECT_EQ(r.Result, 0);
        // Another thread may write between this thread's write and read, so only the part common
        // to all rooms is checked: T0 to T7 have two characters and get six zeros in front.
        EXPECT_EQ(std::string(r.LockNo.data(), 6), "000000");  // always one whole card
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Counts().Calls, (std::array<int64_t, 4>{1, 0, kThreads * kRounds, kThreads * kRounds}));
  const TSimState s = State();
  ASSERT_TRUE(s.LastWrite.has_value());
  // Card and last write must stem from the same call, whichever thread came last.
  EXPECT_EQ(s.CardLockNo, "000000" + s.LastWrite->LockNo);
}

TEST_F(SimulatorTest, CallsThatMeetInsideTheLibraryAreCounted) {
  ASSERT_EQ(mif_selecom(0, 9600), 0);
  EXPECT_EQ(mif_closecom(), 0);
  EXPECT_EQ(Counts().Overlaps, 0);  // one caller after the other
  ASSERT_EQ(Cli("delay 40").Status, 0);
  // Both threads start together, and each call waits 40 ms inside the library, so the calls meet.
  // How often depends on scheduling, hence at least 1 below.
  std::latch start(2);
  auto caller = [&start] {
    start.arrive_and_wait();
    for (int i = 0; i < 3; ++i) static_cast<void>(mif_closecom());
  };
  std::thread a(caller);
  std::thread b(caller);
  a.join();
  b.join();
  EXPECT_GE(Counts().Overlaps, 1);
  ASSERT_EQ(Cli("delay 0").Status, 0);
}

TEST_F(SimulatorTest, WithoutAWritableFolderTheStateLivesInTheProcess) {
  // Set before the first library call of this test. The calls still succeed and see each other's
  // effects, and the folder is not created for them.
  setenv("VESKCOM_SIM_STATE", (dir_ / "missing" / "sim.state").c_str(), 1);
  EXPECT_EQ(mif_selecom(0, 9600), 0);
  EXPECT_EQ(Write("101", "24050114"), 0);
  EXPECT_EQ(std::string(Read().LockNo.data(), 8), "00000101");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(SimulatorTest, TheToolRefusesWhatItDoesNotKnow) {
  // Status 2 stands for a command line the tool refuses. Among them are a repeat count of 0, a
  // negative delay and a lock number of 9 characters, one more than a card holds.
  for (const char* args :
       {"", "nonsense", "fail", "fail no_such 1", "fail mif_closecom x", "fail mif_closecom 1 0",
        "delay -1", "insert-card 123456789 x", "clear-fails no_such", "show extra"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Cli(args).Status, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(statePath_));
  const char* binDir = std::getenv("VESK_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  // remove is a valid command, but its change cannot be written here: status 1 instead of 2.
  setenv("VESKCOM_SIM_STATE", (dir_ / "missing" / "sim.state").c_str(), 1);
  EXPECT_EQ(Cli("remove").Status, 1);
}

TEST(SimulatorLibraryTest, ExportsTheFourEncoderFunctionsAndNothingElse) {
  const char* binDir = std::getenv("VESK_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  // -D with --defined-only lists the dynamic symbols the library defines, not those it imports. In
  // posix format the name comes first on each line, so the loop below cuts at the first blank.
  const std::string command =
      "nm -D --defined-only --format=posix '" + std::string(binDir) + "/libveskcom32.so'";
  const std::string out = vesk_testing::RunCommand(command).Output;
  std::set<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) names.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(names, (std::set<std::string>{"mif_closecom", "mif_selecom", "tem_readmsdata1",
                                          "tem_writemsdata1"}));
}

}  // namespace
