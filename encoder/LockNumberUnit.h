#pragma once

#include <cstddef>
#include <string_view>

// The lock-number text as the encoder library takes it.

// The most bytes of lock-number text, in the encoder's GBK, that the encoder
// library takes; the device refuses a longer one before the library is called.
inline constexpr size_t kMaxLockNoGbkBytes = 192;

// True when `lockNo` (UTF-8) fits the encoder library: kMaxLockNoGbkBytes at
// most once converted to GBK. Pure; safe from any thread.
bool LockNoFitsEncoder(std::string_view lockNo);
