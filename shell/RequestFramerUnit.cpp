/*
 * Finds each frame by its NUL and hands out a copy, moving start_ forward instead of erasing every
 * time.
 */
#include "shell/RequestFramerUnit.h"

TRequestFramer::TResult TRequestFramer::Next(std::string* frame) {
  const size_t nul = buffer_.find('\0', start_);
  if (nul == std::string::npos) {
    if (buffer_.size() - start_ > kMaxFrameBytes) {
      buffer_.clear();
      start_ = 0;
      return TResult::kTooLong;
    }
    return TResult::kNeedMore;
  }
  if (nul - start_ > kMaxFrameBytes) {
    buffer_.clear();
    start_ = 0;
    return TResult::kTooLong;
  }
  frame->assign(buffer_, start_, nul - start_);
  start_ = nul + 1;
  // Taking 5 of 14 bytes erases nothing (10 < 14); taking 12 erases them.
  if (start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return TResult::kFrame;
}
