// The test helpers that choose ports and read /proc: what the other tests'
// fixtures rely on when the machine is busy.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"

namespace {

TEST(FreePortTest, ChoosesAFreePortOutsideTheEphemeralRange) {
  // Read here on its own, not through the helper under test.
  unsigned first = 0;
  unsigned last = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> first >> last);
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = vesk_testing::FreePort();
    SCOPED_TRACE(port);
    EXPECT_TRUE(port < first || port > last);
    EXPECT_GE(port, 1024);
    EXPECT_TRUE(vesk_testing::PortIsFree(port));
  }
}

TEST(FreePortTest, APortWithAListenerIsNotFree) {
  const uint16_t port = vesk_testing::FreePort();
  const int fd = vesk_testing::ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(vesk_testing::PortIsFree(port));
  close(fd);
}

TEST(ReadFileQuietlyTest, AFileThatCannotBeReadGivesNothingInsteadOfThrowing) {
  TTempDir dir;
  WriteFileBytes(dir / "stat", "42 (a) S 1");
  EXPECT_EQ(vesk_testing::ReadFileQuietly((dir / "stat").string()), "42 (a) S 1");
  EXPECT_EQ(vesk_testing::ReadFileQuietly((dir / "missing").string()), std::nullopt);
  // Opens but cannot be read, as /proc/<pid>/stat of a process that ends in
  // between: std::ifstream throws there.
  std::filesystem::create_directory(dir / "directory");
  EXPECT_EQ(vesk_testing::ReadFileQuietly((dir / "directory").string()), std::nullopt);
}

}  // namespace
