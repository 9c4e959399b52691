#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Splits the bytes of one PMS connection into request frames: the bytes up to,
// not including, the first NUL. At most kMaxFrameBytes may come before the NUL;
// more than that (with or without a NUL after them) ends the connection.
// Bytes after a NUL stay buffered and begin the next frame. Plain value; used
// by one connection thread only.
class TRequestFramer {
 public:
  static constexpr size_t kMaxFrameBytes = 16384;

  enum class TResult { kFrame, kNeedMore, kTooLong };

  // Adds received bytes.
  void Append(std::string_view bytes) { buffer_.append(bytes); }

  // Takes the next whole frame into *frame when one is buffered.
  TResult Next(std::string* frame);

 private:
  // Received bytes; those before start_ are taken already. They are dropped
  // once they are at least half the buffer, not after each frame, so that many
  // frames received together cost time in proportion to their bytes.
  std::string buffer_;
  size_t start_ = 0;
};
