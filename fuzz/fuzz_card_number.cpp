// The card number of the encoder's read-back texts, checked against an
// independent reading: the same digits through strtoll in base 16. The first
// input byte chooses how many of the following bytes are the lock-number text
// (0 to 11, so texts shorter and longer than the 8 bytes the encoder gives are
// met); the rest is the card-data text.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "encoder/CardNumberUnit.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_card_number: broken: %s\n", what);
  std::abort();
}

std::optional<int64_t> Oracle(std::string_view lockNo, std::string_view cardData) {
  std::string digits;
  if (lockNo.size() >= 5) digits.append(lockNo.substr(4, 4));
  digits.append(cardData.substr(0, 8));
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits.c_str(), &end, 16);
  Check(errno == 0 && end == digits.c_str() + digits.size(), "oracle: strtoll refused");
  return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t lockNoLength = std::min<size_t>(data[0] % 12, rest.size());
  const std::string_view lockNo = rest.substr(0, lockNoLength);
  const std::string_view cardData = rest.substr(lockNoLength);

  const std::optional<int64_t> cardNo = CardNumberFromTexts(lockNo, cardData);
  const std::optional<int64_t> expected = Oracle(lockNo, cardData);
  Check(cardNo.has_value() == expected.has_value(), "readable where the oracle is not, or back");
  if (cardNo) {
    Check(*cardNo == *expected, "a different number than the oracle's");
    Check(*cardNo >= 0 && *cardNo < (int64_t{1} << 48), "more than 12 hexadecimal digits");
  }
  return 0;
}
