/*
 * Checks the trimming of password entries with a table of inputs and expected results.
 */
#include <utility>

#include <gtest/gtest.h>

#include "shell/AdminPasswordUnit.h"

namespace {

// Blanks inside the text stay, and the Chinese entry shows that bytes above 0x7f are not taken for
// control characters.
TEST(AdminPasswordTest, TrimsBlanksAndControlCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"  secret  ", "secret"}, {"\t\r\nsecret\x01", "secret"},
      {"a b", "a b"},           {"", ""},
      {" \x1f ", ""},           {"密码 ", "密码"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimBlanksAndControls(in), out) << in;
}

}  // namespace
