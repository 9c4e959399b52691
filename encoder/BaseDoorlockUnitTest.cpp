// The device interface's own bodies: a device that overrides nothing fails
// every operation, and the read with the lock number falls back to ReadCard.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "encoder/BaseDoorlockUnit.h"

namespace {

TEST(BaseDoorlockTest, ADeviceOfTheBaseClassFailsEveryOperationAndLeavesItsOutputs) {
  TBaseDoorlock device;
  int64_t cardNo = 17;
  std::optional<std::string> lockNo = "before";
  device.ShowOption();
  device.Beep();
  EXPECT_FALSE(device.OpenPort());
  EXPECT_FALSE(device.ClosePort());
  EXPECT_FALSE(device.WriteCard("R", "01", "02", "0305", "G", 1, 1, 2, 2, false, cardNo));
  EXPECT_FALSE(device.ReadCard(cardNo));
  EXPECT_FALSE(device.EraseCard());
  EXPECT_FALSE(device.ReadCardWithLockNo(cardNo, lockNo));
  EXPECT_FALSE(device.IsPortOpen());
  EXPECT_EQ(cardNo, 17);
  EXPECT_EQ(lockNo, "before");
}

// Overrides ReadCard only, as a device that cannot tell the lock number.
class TReadOnlyDoorlock : public TBaseDoorlock {
 public:
  bool Result = true;
  int Reads = 0;
  bool ReadCard(int64_t& CardNo) override {
    ++Reads;
    if (Result) CardNo = 42;
    return Result;
  }
};

TEST(BaseDoorlockTest, AReadWithTheLockNumberFallsBackToReadCardWithoutAText) {
  TReadOnlyDoorlock device;
  for (const bool result : {true, false}) {
    SCOPED_TRACE(result ? "read" : "not read");
    device.Result = result;
    int64_t cardNo = 0;
    std::optional<std::string> lockNo;
    EXPECT_EQ(device.ReadCardWithLockNo(cardNo, lockNo), result);
    EXPECT_EQ(cardNo, result ? 42 : 0);
    EXPECT_EQ(lockNo, std::nullopt);
  }
  EXPECT_EQ(device.Reads, 2);
}

}  // namespace
