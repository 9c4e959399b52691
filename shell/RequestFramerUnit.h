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

  enum class TResult { Frame, NeedMore, TooLong };

  // Adds received bytes.
  void Append(std::string_view bytes) { buffer_.append(bytes); }

  // Takes the next whole frame into *frame when one is buffered.
  TResult Next(std::string* frame);

 private:
  std::string buffer_;  // received bytes not yet consumed
};
