#pragma once

// Test support: checks how a built program loads the encoder library, from
// its dynamic section as `readelf -d` prints it. Test code only.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/CommandUnit.h"

namespace vesk_testing {

// The values of the dynamic entries of one tag ("NEEDED", "RUNPATH", "RPATH")
// as readelf -d prints them: "... (TAG)   Shared library: [value]".
inline std::vector<std::string> DynamicEntries(const std::string& readelf, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream in(readelf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("(" + tag + ")") == std::string::npos) continue;
    const size_t open = line.find('[');
    const size_t close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      values.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return values;
}

// Expects the program `name` in the build's bin/ (VESK_BIN_DIR, set by CTest)
// to load libveskcom32.so at start (a NEEDED entry, named without a folder)
// through the run path $ORIGIN alone, so that a copy of bin/ loads the library
// that lies beside it and never one from the build tree.
inline void ExpectLoadsEncoderLibraryBesideItself(const std::string& name) {
  const char* binDir = std::getenv("VESK_BIN_DIR");
  ASSERT_NE(binDir, nullptr) << "VESK_BIN_DIR is not set";
  const std::filesystem::path program = std::filesystem::path(binDir) / name;
  SCOPED_TRACE(program.string());
  ASSERT_TRUE(std::filesystem::exists(program));
  const std::string readelf = RunCommand("readelf -d '" + program.string() + "' 2>&1").Output;
  ASSERT_NE(readelf.find("Dynamic section"), std::string::npos) << readelf;
  const std::vector<std::string> needed = DynamicEntries(readelf, "NEEDED");
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libveskcom32.so"), needed.end());
  for (const std::string& library : needed) EXPECT_EQ(library.find('/'), std::string::npos);
  EXPECT_EQ(DynamicEntries(readelf, "RUNPATH"), std::vector<std::string>{"$ORIGIN"});
  EXPECT_TRUE(DynamicEntries(readelf, "RPATH").empty());
}

}  // namespace vesk_testing
