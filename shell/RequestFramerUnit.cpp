#include "shell/RequestFramerUnit.h"

TRequestFramer::TResult TRequestFramer::Next(std::string* frame) {
  const size_t nul = buffer_.find('\0');
  if (nul == std::string::npos) {
    if (buffer_.size() > kMaxFrameBytes) {
      buffer_.clear();
      return TResult::TooLong;
    }
    return TResult::NeedMore;
  }
  if (nul > kMaxFrameBytes) {
    buffer_.clear();
    return TResult::TooLong;
  }
  frame->assign(buffer_, 0, nul);
  buffer_.erase(0, nul + 1);
  return TResult::Frame;
}
