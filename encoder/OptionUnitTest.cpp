/*
 * Checks TOption against real files in a temporary directory: what Load makes of missing, oddly
 * spelled or unusable values, which bytes Save leaves behind, and which port names have an index.
 * File contents are compared byte for byte, so line endings and key spelling count too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/VeskErrorUnit.h"
#include "common/testing/TempDirUnit.h"
#include "encoder/OptionUnit.h"

namespace {

// GoogleTest builds a new fixture for each test, so no file carries over. `dir_` must stay
// declared before `file_`, whose initializer uses it.
class OptionTest : public testing::Test {
 protected:
  TTempDir dir_;
  std::string file_ = (dir_ / "Option.ini").string();

  // Overwrites the file on each call, which keeps looped cases independent. The returned object
  // keeps the path, so a later Save goes to the same file.
  TOption Loaded(const std::string& content) {
    WriteFileBytes(file_, content);
    TOption o(file_);
    o.Load();
    return o;
  }
};

TEST_F(OptionTest, AFreshInstallationGetsTheDefaultsAndNoFile) {
  TOption o(file_);
  EXPECT_EQ(o.FileName, file_);
  o.Load();
  EXPECT_EQ(o.PortName, "COM1");
  EXPECT_EQ(o.GetPortIndex(), 0);
  EXPECT_EQ(o.CurrentXH, 1);
  EXPECT_EQ(o.CurrentHour, "01");
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(OptionTest, BothSpellingsOfTheSectionAreOneSection) {
  // COM7 under [SysOption] is a decoy: the key must be taken from the right section.
  const TOption o = Loaded(
      "[SysOption]\r\nPortName=COM7\r\n"
      "[DOORLOCKOPTION]\r\nportname=COM11\r\ncurrentxh=5\r\nCURRENTHOUR=13\r\n");
  EXPECT_EQ(o.PortName, "COM11");
  EXPECT_EQ(o.GetPortIndex(), 10);
  EXPECT_EQ(o.CurrentXH, 5);
  EXPECT_EQ(o.CurrentHour, "13");
}

TEST_F(OptionTest, ACounterThatIsNoNumberOrBelowZeroReadsAsOne) {
  // Hexadecimal text is accepted (0x1F is 31), but a partly numeric 5x is not. 0 stays 0, since
  // the counter legitimately wraps to it after 62.
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"abc", 1},         {"", 1},
      {"5x", 1},          {"0x1F", 31},
      {"0", 0},           {"62", 62},
      {"-1", 1},          {"-4", 1},
      {"-63", 1},         {"-64", 1},
      {"-2147483648", 1}, {"0xFFFFFFFF", 1},
      {"0x80000000", 1},  {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Loaded(std::string("[DoorLockOption]\r\nCurrentXH=") + c.text + "\r\n").CurrentXH,
              c.expected);
  }
}

TEST_F(OptionTest, SaveCreatesTheSectionSpelledDoorlockOption) {
  TOption o(file_);
  o.Load();
  o.Save();
  EXPECT_EQ(ReadFileBytes(file_),
            "[DoorlockOption]\r\nPortName=COM1\r\nCurrentXH=1\r\nCurrenthour=01\r\n");
}

TEST_F(OptionTest, SaveReplacesItsThreeKeysAndKeepsEveryOtherLine) {
  TOption o = Loaded(
      "; kept\n[SysOption]\nDoorlockPortNo=9000\n[doorlockoption]\nDelayMinutes=30\n"
      "portname=COM2\nCURRENTXH=7\n\n[Other]\nx=1\n");
  o.PortName = "COM3";
  o.CurrentXH = 62;
  o.CurrentHour = "23";
  o.Save();
  // Keys already present keep their spelling and place, and their lines now end in CRLF. The
  // missing Currenthour goes in after the section's last key, before the blank line.
  EXPECT_EQ(ReadFileBytes(file_),
            "; kept\n[SysOption]\nDoorlockPortNo=9000\n[doorlockoption]\nDelayMinutes=30\n"
            "portname=COM3\r\nCURRENTXH=62\r\nCurrenthour=23\r\n\n[Other]\nx=1\n");
  TOption again(file_);
  again.Load();
  EXPECT_EQ(again.PortName, "COM3");
  EXPECT_EQ(again.CurrentXH, 62);
  EXPECT_EQ(again.CurrentHour, "23");
}

TEST_F(OptionTest, ASaveThatFailsNamesTheFileAndChangesNothing) {
  WriteFileBytes(file_, "[DoorlockOption]\r\nPortName=COM2\r\n");
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  TOption o(file_);
  o.PortName = "COM4";
  try {
    o.Save();
    // Needed because a Save that silently did nothing would still pass the file comparison below.
    ADD_FAILURE() << "Save did not throw";
  } catch (const TVeskError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + file_);
  }
  EXPECT_EQ(ReadFileBytes(file_), "[DoorlockOption]\r\nPortName=COM2\r\n");
}

TEST(OptionPortIndexTest, OnlyTheExactNamesCom1ToCom12HaveAnIndex) {
  for (int i = 0; i < 12; ++i) {
    TOption o("unused");
    o.PortName = "COM" + std::to_string(i + 1);
    EXPECT_EQ(o.GetPortIndex(), i) << o.PortName;
  }
  // Near misses in case, range, leading zero and spaces must all give -1.
  for (const char* name :
       {"com1", "Com2", "COM0", "COM13", "COM01", " COM1", "COM1 ", "", "1", "/dev/ttyS0"}) {
    TOption o("unused");
    o.PortName = name;
    EXPECT_EQ(o.GetPortIndex(), -1) << name;
  }
}

}  // namespace
