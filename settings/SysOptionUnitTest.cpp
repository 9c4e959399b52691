/*
 * Checks how TSysOption loads, merges and saves settings, and which password it accepts, using
 * real files in a temporary directory. A test usually puts bytes in the file, loads an object from
 * it, and then compares fields, the raw bytes left on disk, or a second object loaded from the
 * same path. That second view matters because Save and SetPassword act on different places: one on
 * the file, the other on memory. The password tests cover a missing key, a clear value and a
 * hashed value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/VeskErrorUnit.h"
#include "common/testing/TempDirUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

class SysOptionTest : public testing::Test {
 protected:
  TTempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this path is
  // built from the directory.
  std::string file_ = (dir_ / "Option.ini").string();

  // Replaces the whole file on each call, so a test can use it repeatedly with different contents.
  // The object is returned by value with its FileName, so a later Save or VerifyPassword still
  // works on the same file.
  TSysOption Loaded(const std::string& content) {
    WriteFileBytes(file_, content);
    TSysOption o(file_);
    o.Load();
    return o;
  }
};

TEST_F(SysOptionTest, DefaultsWithoutAFile) {
  TSysOption o(file_);
  // The path comes from the constructor, so it is known before Load has run.
  EXPECT_EQ(o.FileName, file_);
  o.Load();
  EXPECT_EQ(o.DoorlockPortNo, 8886);
  EXPECT_EQ(o.HandPortNo, 8886);
  EXPECT_EQ(o.PolicePortNo, 8885);
  EXPECT_EQ(o.MemberPortNo, 8883);
  EXPECT_EQ(o.ScanPortNo, 8881);
  EXPECT_TRUE(o.WriteLog);
  EXPECT_EQ(o.DelayMinutes, 0);
  EXPECT_EQ(o.DelayMinutes2, 0);
  EXPECT_FALSE(o.UseNativeDoorlockDb);
  EXPECT_FALSE(o.SaveDoorlockRecord);
  EXPECT_FALSE(o.AutoReadDoorCard);
  EXPECT_EQ(o.PmsServer, "127.0.0.1");
  EXPECT_EQ(o.PmsServerPort, 9873);
  EXPECT_FALSE(o.HasPassword());
  EXPECT_FALSE(std::filesystem::exists(file_));  // loading never creates the file
}

// Section and key names are written in mixed case here to show that their case does not matter.
// The unknown key PortName must not disturb the others.
TEST_F(SysOptionTest, ReadsEachKeyFromItsSection) {
  const TSysOption o = Loaded(
      "[sysoption]\r\ndoorlockportno=0x2328\r\nWriteLog=0\r\nScanPortNo=1\r\n"
      "[DOORLOCKOPTION]\r\nDelayMinutes=30\r\nDelayMinutes2=-15\r\nUseNativeDoorlockDb=2\r\n"
      "SaveDoorlockRecord=-1\r\nAutoReadDoorCard=yes\r\nPmsServer= 10.0.0.5 \r\n"
      "PmsServerPort=abc\r\nPortName=COM3\r\n");
  // Numbers may be hexadecimal: 0x2328 is 8192 + 768 + 32 + 8 = 9000.
  EXPECT_EQ(o.DoorlockPortNo, 9000);
  EXPECT_FALSE(o.WriteLog);
  EXPECT_EQ(o.ScanPortNo, 1);
  EXPECT_EQ(o.DelayMinutes, 30);
  EXPECT_EQ(o.DelayMinutes2, -15);
  // A switch is on for any number other than zero, so both 2 and -1 read as true.
  EXPECT_TRUE(o.UseNativeDoorlockDb);
  EXPECT_TRUE(o.SaveDoorlockRecord);
  EXPECT_FALSE(o.AutoReadDoorCard);  // not a number: the default
  // The blanks around the value are not part of it.
  EXPECT_EQ(o.PmsServer, "10.0.0.5");
  EXPECT_EQ(o.PmsServerPort, 9873);
}

// Only the number 0 turns the log off. "yes" gives true merely because it is not a number and the
// default is true; the same text leaves AutoReadDoorCard false, as its default is false.
TEST_F(SysOptionTest, WriteLogValues) {
  const std::pair<const char*, bool> cases[] = {{"0", false}, {"1", true},   {"2", true},
                                                {"-1", true}, {"yes", true}, {"", true}};
  for (const auto& [text, on] : cases) {
    EXPECT_EQ(Loaded(std::string("[SysOption]\r\nWriteLog=") + text + "\r\n").WriteLog, on) << text;
  }
}

// Save has to merge memory with a file that changed after Load. A line still on disk wins over
// memory: DoorlockPortNo stays 1234 although memory holds 9000, and DelayMinutes stays 45 although
// memory holds 30. ScanPortNo was removed from the file, so it comes back with the loaded value 1.
// Added keys go to the end of their own section.
TEST_F(SysOptionTest, SaveWritesThePasswordAddsMissingKeysAndKeepsHandEdits) {
  TSysOption o = Loaded(
      "; site notes\r\n[SysOption]\r\nDoorlockPortNo=9000\r\nScanPortNo=1\r\n"
      "[DoorlockOption]\r\nPortName=COM3\r\nCurrentXH=7\r\nCurrenthour=13\r\nDelayMinutes=30\r\n");
  // Edited by hand after start-up: a new port and delay waiting for the next
  // start, an unreadable value, a dropped key; none of it is in memory.
  WriteFileBytes(file_,
                 "; site notes\r\n[SysOption]\r\n doorlockportno = 1234 \r\nWriteLog=yes\n"
                 "[DoorlockOption]\r\nPortName=COM3\r\nCurrentXH=7\r\nCurrenthour=13\r\n"
                 "DelayMinutes=45\r\n");
  o.SetPassword("secret");
  o.Save();
  // The hash is salted afresh each time, so the expected text has to be built from the object's
  // own Password and cannot be a literal.
  const std::string hash = o.Password;
  // Password added; the other missing keys added with the values in memory;
  // every line that was there keeps its bytes.
  EXPECT_EQ(
      ReadFileBytes(file_),
      "; site notes\r\n[SysOption]\r\n doorlockportno = 1234 \r\nWriteLog=yes\nPassword=" + hash +
          "\r\nHandPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\n"
          "ScanPortNo=1\r\n"
          "[DoorlockOption]\r\nPortName=COM3\r\nCurrentXH=7\r\nCurrenthour=13\r\n"
          "DelayMinutes=45\r\nDelayMinutes2=0\r\nUseNativeDoorlockDb=0\r\n"
          "SaveDoorlockRecord=0\r\nAutoReadDoorCard=0\r\nPmsServer=127.0.0.1\r\n"
          "PmsServerPort=9873\r\n");
  // A new object sees only the file, which proves that the hash was stored in usable form and that
  // the hand-edited port and delay take effect at the next load.
  TSysOption again(file_);
  again.Load();
  EXPECT_TRUE(again.VerifyPassword("secret"));
  EXPECT_EQ(again.DoorlockPortNo, 1234);
  EXPECT_EQ(again.DelayMinutes, 45);

  // A second change replaces the Password line in place and nothing else.
  const std::string before = ReadFileBytes(file_);
  o.SetPassword("other");
  o.Save();
  std::string expected = before;
  // Swaps the old hash for the new one at the same position, so the comparison fails if Save moves
  // the line or touches another byte.
  expected.replace(expected.find(hash), hash.size(), o.Password);
  EXPECT_EQ(ReadFileBytes(file_), expected);
}

TEST_F(SysOptionTest, SaveToAReadOnlyFileThrowsTheFixedMessage) {
  TSysOption o = Loaded("[SysOption]\r\nPassword=old\r\n");
  chmod(file_.c_str(), 0444);
  o.SetPassword("new");
  try {
    o.Save();
    // Without this an absent exception would pass unnoticed, since the message is checked only in
    // the handler.
    FAIL() << "Save did not throw";
  } catch (const TVeskError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + file_);
  }
  // A failed Save must leave the old contents whole, while the password set in memory keeps
  // working.
  EXPECT_EQ(ReadFileBytes(file_), "[SysOption]\r\nPassword=old\r\n");
  EXPECT_TRUE(o.VerifyPassword("new"));  // in force for the rest of the run
}

TEST_F(SysOptionTest, PasswordRules) {
  TSysOption o(file_);
  o.Load();
  // With no key in the file there is no built-in password to fall back on, so every entry is
  // refused.
  for (const char* entry : {"", "admin", "1234"}) EXPECT_FALSE(o.VerifyPassword(entry)) << entry;

  o.SetPassword("Geheim 1");
  EXPECT_TRUE(IsHashedPassword(o.Password));
  EXPECT_EQ(o.Password.find("Geheim"), std::string::npos);
  EXPECT_TRUE(o.VerifyPassword("Geheim 1"));
  // The comparison is exact in case and in trailing blanks. Trimming an entry is the job of the
  // password windows' helpers, not of VerifyPassword.
  EXPECT_FALSE(o.VerifyPassword("geheim 1"));
  EXPECT_FALSE(o.VerifyPassword("Geheim 1 "));

  const std::string first = o.Password;
  o.SetPassword("Geheim 1");
  EXPECT_NE(o.Password, first) << "each hash gets a fresh salt";

  o.SetPassword("");
  EXPECT_TRUE(o.VerifyPassword(""));
  EXPECT_FALSE(o.VerifyPassword("x"));
}

// A clear value is compared as it stands, case included, and stays clear in the file until
// SetPassword and Save replace it with a hash.
TEST_F(SysOptionTest, ClearPasswordsOfEarlierVersions) {
  TSysOption o = Loaded("[SysOption]\r\nPassword=Admin\r\n");
  EXPECT_TRUE(o.HasPassword());
  EXPECT_TRUE(o.VerifyPassword("Admin"));
  EXPECT_FALSE(o.VerifyPassword("admin"));
  EXPECT_TRUE(Loaded("[SysOption]\r\nPassword=\r\n").VerifyPassword(""));
  // Text that only looks like a hash is a clear value.
  EXPECT_TRUE(Loaded("[SysOption]\r\nPassword=$argon2id$x\r\n").VerifyPassword("$argon2id$x"));
  o.SetPassword("Admin");
  o.Save();
  // Reads the key from disk, not from the object, to show that the clear text was really replaced
  // there.
  const std::string stored = *TProfileFile(file_).Read().Find("SysOption", "Password");
  EXPECT_TRUE(IsHashedPassword(stored));
}

TEST_F(SysOptionTest, APasswordStoredWhileNoneIsInForceCountsFromTheNextCheck) {
  TSysOption o(file_);
  o.Load();
  EXPECT_FALSE(o.VerifyPassword("Desk 1"));
  // As vesk-set-password stores it while the program runs.
  ASSERT_TRUE(StoreAdministratorPassword(file_, "Desk 1").IsOk());
  // The refused check above left no password in force, so this call reads the file again and finds
  // the new key.
  EXPECT_TRUE(o.VerifyPassword("Desk 1"));
  EXPECT_TRUE(o.HasPassword());
  EXPECT_FALSE(o.VerifyPassword("Desk 2"));
  // Once a password is in force the file is not read again.
  ASSERT_TRUE(StoreAdministratorPassword(file_, "Desk 2").IsOk());
  // The object keeps "Desk 1" although the file now holds "Desk 2"; only a new Load or SetPassword
  // would change what it accepts.
  EXPECT_TRUE(o.VerifyPassword("Desk 1"));
  EXPECT_FALSE(o.VerifyPassword("Desk 2"));

  // A clear value written by hand counts the same way.
  const std::string other = (dir_ / "other.ini").string();
  TSysOption byHand(other);
  byHand.Load();
  EXPECT_FALSE(byHand.VerifyPassword("Admin"));
  WriteFileBytes(other, "[sysoption]\r\npassword=Admin\r\n");
  EXPECT_TRUE(byHand.VerifyPassword("Admin"));
}

TEST_F(SysOptionTest, SaveWithoutAPasswordLeavesTheKeyAbsent) {
  TSysOption o(file_);
  o.Load();
  o.Save();
  // Save skips the key while no password is in force. Writing one anyway would make the next Load
  // take it as a password.
  EXPECT_FALSE(TProfileFile(file_).Read().Find("SysOption", "Password").has_value());
  TSysOption again(file_);
  again.Load();
  EXPECT_FALSE(again.VerifyPassword(""));
}

}  // namespace
