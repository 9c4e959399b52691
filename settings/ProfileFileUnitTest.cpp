/*
 * Checks how profile text is parsed, how single keys are rewritten in it, and how updates behave
 * on a real file. The table tests pass byte strings straight to TProfileData::Parse and
 * ApplyProfileWrites and touch no disk. The fixture tests go through TProfileFile on an Option.ini
 * in a temporary folder and cover file mode, symlinks, permissions, concurrent threads and a
 * process killed in the middle of writing.
 */
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "common/testing/UnprivilegedUnit.h"
#include "settings/ProfileFileUnit.h"

namespace fs = std::filesystem;

namespace {

// The first '=' alone splits a line, so "Key=a=b=c" gives "a=b=c". An empty value is still a found
// key, unlike a missing one. In "[S] [T] [s] Key=later" the key belongs to section index 2, but
// the lookup stops at index 0, so nothing is found.
TEST(ProfileReadTest, ValuesByTheWindowsRules) {
  // The row with \xFF is written as two literals because a hex escape would otherwise take the
  // following 'b' as another digit.
  struct Case {
    const char* file;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {"[SysOption]\r\nDoorlockPortNo=9000\r\n", "SysOption", "DoorlockPortNo", "9000"},
      {"[sysoption]\ndoorlockportno = 9000 \n", "SysOption", "DoorlockPortNo", "9000"},
      {"[ SysOption ]\r\n\tKey\t=\t a b \t\r\n", "sysoption", "KEY", "a b"},
      {"Key=before any section\r\n[S]\r\n", "S", "Key", nullptr},
      {"[S]\r\nKey=first\r\nKey=second\r\n", "S", "Key", "first"},
      {"[S]\r\nKey=a=b=c\r\n", "S", "Key", "a=b=c"},
      {"[S]\r\nKey=\r\n", "S", "Key", ""},
      {"[S]\r\n;Key=commented\r\n", "S", "Key", nullptr},
      {"[S]\r\nKey=1\r\n[T]\r\nOther=2\r\n", "T", "Key", nullptr},
      {"[S]\r\nA=1\r\n[T]\r\n[s]\r\nKey=later\r\n", "S", "Key", nullptr},
      {"[S]\r\n[T]\r\n[s]\r\nKey=later\r\n", "S", "Key", nullptr},  // even an empty one
      {"[S]\r\nKey=\xB7\xBF\xBC\xE4\r\n", "S", "Key", "房间"},
      {"[S]\r\nKey=a\xFF"
       "b\r\n",
       "S", "Key", "a?b"},
      {"[S]\r\nKey=no line end", "S", "Key", "no line end"},
      {"garbage\r\n\x01\x02\r\n[S]\r\nnot a key line\r\nKey=v\r\n", "S", "Key", "v"},
      // Only a bracketed name opens a section: a stray "[" line is an other line.
      {"[S]\r\n[broken\r\nKey=v\r\n", "S", "Key", "v"},
      {"[S]\r\n  [broken=1\r\nKey=v\r\n", "S", "Key", "v"},
      {"[S]\r\n[broken\r\nKey=v\r\n", "broken", "Key", nullptr},
      // The name ends at the first "]"; the rest of the line is ignored.
      {"[S]Key=1\r\nKey=v\r\n", "S", "Key", "v"},
      {"[S] x]\r\nKey=v\r\n", "S", "Key", "v"},
      {"[S] \r\nKey=v\r\n", "S", "Key", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto v = TProfileData::Parse(c.file).Find(c.section, c.key);
    if (c.expected == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      // ASSERT leaves the test here, because reading an empty optional on the next line would be
      // undefined.
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.expected);
    }
  }
}

TEST(ProfileReadTest, ASectionIsThereWhenALineOpensItEvenWithoutKeys) {
  // "[ fiaslink ]" is trimmed and matched without regard to case. "[broken" has no "]", so it
  // opens no section, and "Key" is only a key's name.
  const TProfileData ini = TProfileData::Parse("[S]\r\nKey=1\r\n[ fiaslink ]\r\n[broken\r\n");
  EXPECT_TRUE(ini.HasSection("S"));
  EXPECT_TRUE(ini.HasSection("FiasLink"));
  EXPECT_FALSE(ini.HasSection("broken"));
  EXPECT_FALSE(ini.HasSection("Key"));
  EXPECT_FALSE(TProfileData::Parse("").HasSection("S"));
}

TEST(ProfileReadTest, LongValuesAreCutAt2047Characters) {
  const std::string longAscii(3000, 'x');
  auto v = TProfileData::Parse("[S]\r\nK=" + longAscii + "\r\n").Find("S", "K");
  EXPECT_EQ(*v, std::string(2047, 'x'));
  std::string longChinese;
  // 2100 characters are 4200 bytes in GBK. The limit is applied after conversion to UTF-8 and
  // counts lead bytes, so the cut falls before the 2048th character and never inside one.
  for (int i = 0; i < 2100; ++i) longChinese += "\xB7\xBF";  // 房
  v = TProfileData::Parse("[S]\r\nK=" + longChinese + "\r\n").Find("S", "K");
  EXPECT_EQ(v->size(), 2047u * 3);  // 2047 characters of three UTF-8 bytes each
}

// The defaults 8886 and true show when a text was refused. ReadBool goes through ReadInteger, so
// "yes" is true only because the default is. "2147483648" passes as a magnitude, since the least
// value needs it, and is refused afterwards for want of a minus sign.
TEST(ProfileReadTest, IntegersAndBooleans) {
  struct Case {
    const char* text;
    int32_t integer;  // with default 8886
    bool boolean;     // with default true
  } cases[] = {
      {"9000", 9000, true},
      {"0x2328", 9000, true},
      {"0X2328", 9000, true},
      {"abc", 8886, true},
      {"", 8886, true},
      {"0x", 8886, true},
      {"0xG1", 8886, true},
      {"-5", -5, true},
      {"+7", 7, true},
      {"0", 0, false},
      {"2", 2, true},
      {"-1", -1, true},
      {"yes", 8886, true},
      {"12abc", 8886, true},
      {"1.5", 8886, true},
      {"2147483647", 2147483647, true},
      {"2147483648", 8886, true},
      {"-2147483648", INT32_MIN, true},
      {"0xFFFFFFFF", -1, true},
      {"0x123456789", 8886, true},
      {"0x000002328", 9000, true},  // leading zeros do not count against the value
      {"0x00000000FFFFFFFF", -1, true},
      {"0x0000000100000000", 8886, true},  // over 32 bits
      {"- 5", 8886, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TProfileData ini = TProfileData::Parse(std::string("[S]\r\nK=") + c.text + "\r\n");
    EXPECT_EQ(ini.ReadInteger("S", "K", 8886), c.integer);
    EXPECT_EQ(ini.ReadBool("S", "K", true), c.boolean);
  }
  // With false as the default, the fallback is shown to pass the caller's value on rather than to
  // be true by itself.
  EXPECT_FALSE(TProfileData::Parse("").ReadBool("S", "K", false));
  EXPECT_EQ(TProfileData::Parse("").ReadString("S", "K", "COM1"), "COM1");
}

// A written line ends in CRLF even among LF lines, while its neighbours keep their own ends.
// Replacing a line also drops the blanks around its key and '='. CR and LF in a value each become
// one blank, so "a\r\nb" is stored as "a  b".
TEST(ProfileWriteTest, UpdatesOnlyTheKeyAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    TProfileWrite write;
    std::string after;
  } cases[] = {
      {"new file", "", {"S", "K", "v"}, "[S]\r\nK=v\r\n"},
      {"replace",
       "; note\n[S]\nK=old\nOther=1\n",
       {"S", "K", "new"},
       "; note\n[S]\nK=new\r\nOther=1\n"},
      {"keeps the file's spelling",
       "[sysoption]\r\n  doorlockportno = 1\r\n",
       {"SysOption", "DoorlockPortNo", "2"},
       "[sysoption]\r\ndoorlockportno=2\r\n"},
      {"adds at the end of its section",
       "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n",
       {"S", "K", "v"},
       "[S]\r\nA=1\r\nK=v\r\n\r\n[T]\r\nB=2\r\n"},
      {"adds to an empty section", "[S]\r\n[T]\r\n", {"S", "K", "v"}, "[S]\r\nK=v\r\n[T]\r\n"},
      {"adds the section at the end",
       "[T]\r\nB=2",
       {"S", "K", "v"},
       "[T]\r\nB=2\r\n[S]\r\nK=v\r\n"},
      {"last line without line end", "[S]\r\nA=1", {"S", "K", "v"}, "[S]\r\nA=1\r\nK=v\r\n"},
      {"first section of that name",
       "[S]\r\nA=1\r\n[S]\r\nK=x\r\n",
       {"S", "K", "v"},
       "[S]\r\nA=1\r\nK=v\r\n[S]\r\nK=x\r\n"},
      {"a value stays one line", "", {"S", "K", "a\r\nb"}, "[S]\r\nK=a  b\r\n"},
      {"GBK value", "", {"S", "K", "房间"}, "[S]\r\nK=\xB7\xBF\xBC\xE4\r\n"},
      {"a stray [ line does not end the section",
       "[S]\r\nA=1\r\n[broken\r\nK=old\r\n",
       {"S", "K", "new"},
       "[S]\r\nA=1\r\n[broken\r\nK=new\r\n"},
      {"garbage lines stay",
       "\xFF\xFE junk\r\n[S]\r\nK=1\r\n",
       {"S", "K", "2"},
       "\xFF\xFE junk\r\n[S]\r\nK=2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows leave OnlyIfMissing at false, so a key that already has a line gets the new value.
    EXPECT_EQ(ApplyProfileWrites(c.before, {c.write}), c.after);
  }
}

TEST(ProfileWriteTest, AKeyNotWrittenReadsTheSameAfterAWrite) {
  // A file with an empty first section and a later one of the same name: the
  // first decides, before and after a write adds a key to it.
  const std::string before =
      "[SysOption]\r\nDoorlockPortNo=0\r\n[DoorlockOption]\r\n[SysOption]\r\nDoorlockPortNo=2\r\n"
      "[doorlockoption]\r\nPortName=COM3\r\n";
  const std::string after = ApplyProfileWrites(before, {{"DoorlockOption", "CurrentXH", "5"}});
  // Both texts must give the same answers: COM3 and the port number 2 stand in repeated sections
  // that lookups do not reach, so the results are the default COM1 and the first section's 0.
  for (const std::string& file : {before, after}) {
    SCOPED_TRACE(file);
    const TProfileData ini = TProfileData::Parse(file);
    EXPECT_EQ(ini.ReadString("DoorlockOption", "PortName", "COM1"), "COM1");
    EXPECT_EQ(ini.ReadInteger("SysOption", "DoorlockPortNo", 8886), 0);
  }
  // Reading the new key back shows that the write chose the same section that lookups use.
  EXPECT_EQ(TProfileData::Parse(after).ReadInteger("DoorlockOption", "CurrentXH", 0), 5);
}

class ProfileFileTest : public testing::Test {
 protected:
  // Members are initialised in the order they are declared: file_ is built from dir_ and ini_ from
  // file_, so this order must stay.
  TTempDir dir_;
  fs::path file_ = dir_ / "Option.ini";
  TProfileFile ini_{file_};

  // The directory iterator gives no fixed order, so the callers compare a single entry, a count,
  // or each name by itself.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(ProfileFileTest, CreatesTheFileWithTheUmaskMode) {
  ASSERT_TRUE(ini_.WriteString("S", "K", "v").IsOk());
  EXPECT_EQ(ReadFileBytes(file_), "[S]\r\nK=v\r\n");
  // umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process; a file created by another thread in between would get the wrong mode.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // With a umask of 022 this expects 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Option.ini"});  // no temp file left
}

TEST_F(ProfileFileTest, KeepsModeAndFollowsSymlinks) {
  const fs::path real = dir_ / "real.ini";
  WriteFileBytes(real, "[S]\r\nK=1\r\n");
  // 0640 differs from the 0644 that a new file gets under a umask of 022, so a mode that was not
  // carried over would show.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, file_);
  ASSERT_TRUE(ini_.WriteString("S", "K", "2").IsOk());
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // real.ini with the old value.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFileBytes(real), "[S]\r\nK=2\r\n");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ProfileFileTest, ReadOnlyFileFailsAndStaysAsItWas) {
  WriteFileBytes(file_, "[S]\r\nK=1\r\n");
  // A rename needs write permission on the folder, not on the file it replaces, so a read-only
  // file is not protected by its mode alone; the update has to refuse it.
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  const TStatus s = ini_.WriteString("S", "K", "2");
  EXPECT_FALSE(s.IsOk());
  EXPECT_EQ(s.Code(), EACCES);
  EXPECT_EQ(ReadFileBytes(file_), "[S]\r\nK=1\r\n");
  // A single entry means that the refused update left no temporary file behind.
  EXPECT_EQ(FolderEntries().size(), 1u);
}

TEST_F(ProfileFileTest, OtherUsersFileIsRefusedAndWritableFileInLockedFolderIsRewritten) {
  // As an ordinary account: a file we may not write fails; a file we may write
  // in a folder we may not write is rewritten in place.
  WriteFileBytes(file_, "[S]\r\nK=1\r\n");
  const fs::path mine = dir_ / "mine.ini";
  WriteFileBytes(mine, "[S]\r\nK=1\r\n");
  // Other accounts may read this file but not write it. They may write mine.ini, yet the folder's
  // 0755 keeps them from creating or renaming files there, which rules out replacement by rename.
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const int result = RunUnprivileged([&] {
    const bool refused = !TProfileFile(file_).WriteString("S", "K", "2").IsOk();
    const bool inPlace = TProfileFile(mine).WriteString("S", "K", "3").IsOk();
    // Each expectation has its own bit: 1 means the refusal did not happen, 2 that the rewrite in
    // place failed, 3 both, and 0 that all went as expected.
    return (refused ? 0 : 1) | (inPlace ? 0 : 2);
  });
  // Only root can take on another account, so without it the result is not judged.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFileBytes(file_), "[S]\r\nK=1\r\n");
  EXPECT_EQ(ReadFileBytes(mine), "[S]\r\nK=3\r\n");
}

TEST_F(ProfileFileTest, EveryUpdateReadsTheFileAsItIsOnDisk) {
  ASSERT_TRUE(ini_.WriteString("S", "A", "1").IsOk());
  // An administrator's edit between two updates survives the second one.
  WriteFileBytes(file_, ReadFileBytes(file_) + "; edited by hand\r\nB=2\r\n");
  ASSERT_TRUE(ini_.WriteString("S", "A", "3").IsOk());
  // An update built from content remembered from the first write would have lost the two lines
  // added by hand.
  EXPECT_EQ(ReadFileBytes(file_), "[S]\r\nA=3\r\n; edited by hand\r\nB=2\r\n");
}

// Each thread writes its own key, but every write replaces the whole file. If the lock did not
// span both reading and replacing, one thread could put back an older copy and undo another's key.
TEST_F(ProfileFileTest, ConcurrentUpdatesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i <= 20; ++i) {
        EXPECT_TRUE(ini_.WriteString("S", "K" + std::to_string(t), std::to_string(i)).IsOk());
      }
    });
  }
  for (auto& th : threads) th.join();
  const TProfileData data = ini_.Read();
  // Each thread's last write is 20; the default -1 would reveal a key that was lost altogether.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(data.ReadInteger("S", "K" + std::to_string(t), -1), 20);
}

TEST_F(ProfileFileTest, KillDuringABurstOfUpdatesNeverLeavesAHalfFile) {
  // A child process updates the file without pause; it is killed at varying
  // moments and the file must always parse with every key present.
  ASSERT_TRUE(ini_.Write({{"SysOption", "Password", std::string(300, 'p')},
                          {"DoorLockOption", "CurrentXH", "0"},
                          {"DoorLockOption", "Currenthour", "01"}})
                  .IsOk());
  // Carried from round to round, so the counter in the file must never go back.
  int lastSeen = 0;
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = lastSeen + 1;; ++i) {
        // _exit runs no destructors or exit handlers, so the child cannot tear down the fixture
        // that the parent still uses.
        if (!ini_.WriteString("DoorLockOption", "CurrentXH", std::to_string(i)).IsOk()) _exit(3);
      }
    }
    ASSERT_GT(pid, 0);
    // The wait grows from 3 ms in round 0 to 25 ms in round 11, so the kill lands at different
    // points of an update.
    usleep(3000 + round * 2000);
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone, and can write no more, before the file is read.
    waitpid(pid, &status, 0);
    const TProfileData data = ini_.Read();
    EXPECT_EQ(data.ReadString("SysOption", "Password", ""), std::string(300, 'p'));
    EXPECT_EQ(data.ReadString("DoorLockOption", "Currenthour", ""), "01");
    const int xh = data.ReadInteger("DoorLockOption", "CurrentXH", -1);
    // Equal is allowed, because the child may be killed before its first update takes effect. A
    // missing key reads as -1 and fails.
    EXPECT_GE(xh, lastSeen) << "round " << round;
    lastSeen = xh;
  }
  // rfind with position 0 matches only at the start of the name, so it serves as a prefix test.
  for (const auto& name : FolderEntries()) {
    // A killed update may leave its temporary file, never a damaged Option.ini.
    EXPECT_TRUE(name == "Option.ini" || name.rfind(".Option.ini.", 0) == 0) << name;
  }
}

}  // namespace
