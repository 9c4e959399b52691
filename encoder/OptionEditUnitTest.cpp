/*
 * Runs TOptionEdit against a real ini file in a temporary directory, checking the file's bytes,
 * the change flag and the device lock. The fixture loads a file without door-lock keys and then
 * sets those options in memory only, so their appearance in the file proves a save took place.
 */
#include <mutex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/VeskErrorUnit.h"
#include "common/testing/TempDirUnit.h"
#include "encoder/OptionEditUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"

namespace {

class OptionEditTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(file_, "[SysOption]\r\nWriteLog=1\r\n");
    option_.Load();
    option_.PortName = "COM3";
    option_.CurrentXH = 17;
    option_.CurrentHour = "08";
  }

  // Declaration order matters: file_ is built from dir_, and option_ from file_.
  TTempDir dir_;
  std::string file_ = (dir_ / "Option.ini").string();
  TOption option_{file_};
};

TEST_F(OptionEditTest, TheSamePortIsSavedWithoutAskingForARestart) {
  TOptionEdit edit(option_);
  EXPECT_EQ(edit.OldPortName(), "COM3");
  EXPECT_FALSE(edit.StorePortName("COM3"));
  EXPECT_EQ(ReadFileBytes(file_),
            "[SysOption]\r\nWriteLog=1\r\n"
            "[DoorlockOption]\r\nPortName=COM3\r\nCurrentXH=17\r\nCurrenthour=08\r\n");
}

TEST_F(OptionEditTest, AnyTypedNameIsStoredAndAChangeAsksForARestart) {
  const struct {
    const char* typed;
    // The index counts from zero, so COM11 gives 10; the lower-case com3 matches no port and gives
    // -1.
    int indexAfterRestart;
  } cases[] = {{"COM11", 10}, {"COM1", 0}, {"com3", -1}, {"ttyUSB0", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A new edit each round takes the previous round's name as its old one, so every case counts
    // as a change.
    TOptionEdit edit(option_);
    EXPECT_TRUE(edit.StorePortName(c.typed));
    TOption restarted(file_);
    restarted.Load();
    EXPECT_EQ(restarted.PortName, c.typed[0] == '\0' ? "" : c.typed);
    EXPECT_EQ(restarted.GetPortIndex(), c.indexAfterRestart);
    EXPECT_EQ(option_.PortName, c.typed);
  }
}

TEST_F(OptionEditTest, ASaveFailureThrowsAndFreesTheDeviceLock) {
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  TOptionEdit edit(option_);
  try {
    static_cast<void>(edit.StorePortName("COM5"));
    ADD_FAILURE() << "StorePortName did not throw";
  } catch (const TVeskError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + file_);
  }
  // Succeeds because the exception, on its way out of StorePortName, destroyed the scoped lock
  // held there.
  std::unique_lock<std::mutex> lock(DeviceLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(ReadFileBytes(file_), "[SysOption]\r\nWriteLog=1\r\n");
}

}  // namespace
