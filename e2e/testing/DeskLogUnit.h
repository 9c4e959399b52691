#pragma once

// Test support: what a desk's daily logs hold, for the whole-program tests.
// Test code only.

#include <filesystem>
#include <string>

#include "common/FileUnit.h"
#include "common/TextCodecUnit.h"

namespace vesk_testing {

// Every daily log (*.LOG, written in GBK) in `appDir`, as UTF-8, one after
// another; empty when there is none yet.
inline std::string DeskLog(const std::filesystem::path& appDir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(appDir)) {
    if (e.path().extension() == ".LOG") all += GbkToUtf8(ReadFileBytes(e.path()));
  }
  return all;
}

}  // namespace vesk_testing
