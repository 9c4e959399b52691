// The throw-away PostgreSQL cluster's scan for the server's processes, on a
// made-up /proc: it must survive entries that vanish or cannot be read while
// it runs, as those of processes that end on a busy machine.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/TempDirUnit.h"
#include "records/testing/PostgresClusterUnit.h"

namespace {

TEST(PostgresClusterTest, TheProcessScanSkipsEntriesThatCannotBeRead) {
  TTempDir proc;
  const auto process = [&](const char* pid, const std::string& stat) {
    std::filesystem::create_directory(proc / pid);
    WriteFileBytes(proc / pid / "stat", stat);
  };
  process("100", "100 (postgres) S 42 100 100 0");
  process("101", "101 (a (b) c) S 42 101 101 0");  // parentheses in the name
  process("102", "102 (other) S 7 102 102 0");
  process("103", "103 (truncated");
  // Ended during the scan: its entry can be opened but not read.
  std::filesystem::create_directories(proc / "104" / "stat");
  // Ended before its stat was opened.
  std::filesystem::create_directory(proc / "105");
  process("self", "1 (init) S 42");
  std::vector<pid_t> children = vesk_testing::TPostgresCluster::ChildrenOf(42, proc.Path());
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<pid_t>{100, 101}));
}

}  // namespace
