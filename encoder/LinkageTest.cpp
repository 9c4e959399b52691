/*
 * Checks how the built programs will find the encoder library at load time, by running readelf on
 * each and parsing the dynamic section it prints. VESK_BIN_DIR names the directory to look in.
 * Programs absent from it are passed over, and the test is skipped when none is there.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/CommandUnit.h"

namespace {

// The programs that load the encoder library. Add a program here when it
// links the library with vesk_link_encoder_library.
const char* const kEncoderPrograms[] = {"VeskDoorLock", "EncoderBench"};

std::string CommandOutput(const std::string& command) {
  return vesk_testing::RunCommand(command).Output;
}

// The values of the dynamic entries of one tag ("NEEDED", "RUNPATH", "RPATH")
// as readelf -d prints them: "... (TAG)   Shared library: [value]".
std::vector<std::string> DynamicEntries(const std::string& readelf, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream in(readelf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    const size_t open = line.find('[');
    // Taking the first opening and the last closing bracket keeps brackets inside a value:
    // "[a[1].so]" yields "a[1].so".
    const size_t close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      values.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return values;
}

TEST(LinkageTest, ProgramsLoadTheEncoderLibraryBesideThemselves) {
  const char* binDir = std::getenv("VESK_BIN_DIR");
  ASSERT_NE(binDir, nullptr) << "VESK_BIN_DIR is not set";
  int checked = 0;
  for (const char* name : kEncoderPrograms) {
    const std::filesystem::path program = std::filesystem::path(binDir) / name;
    if (!std::filesystem::exists(program)) continue;
    SCOPED_TRACE(program.string());
    ++checked;
    const std::string readelf = CommandOutput("readelf -d '" + program.string() + "' 2>&1");
    // Without this stop, a failed readelf run would look like a program with no entries. The 2>&1
    // above puts readelf's own error text into the failure message.
    ASSERT_NE(readelf.find("Dynamic section"), std::string::npos) << readelf;
    const std::vector<std::string> needed = DynamicEntries(readelf, "NEEDED");
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libveskcom32.so"), needed.end());
    // The loader opens a name containing a slash as a path and skips its directory search, so
    // RUNPATH would not apply to it.
    for (const std::string& library : needed) EXPECT_EQ(library.find('/'), std::string::npos);
    // The loader expands $ORIGIN to the program's own directory. Comparing the whole list also
    // rejects a second directory, as in "$ORIGIN:/opt/lib".
    EXPECT_EQ(DynamicEntries(readelf, "RUNPATH"), std::vector<std::string>{"$ORIGIN"});
    EXPECT_TRUE(DynamicEntries(readelf, "RPATH").empty());
  }
  if (checked == 0) GTEST_SKIP() << "neither VeskDoorLock nor EncoderBench is built in " << binDir;
}

}  // namespace
