#pragma once

#include <string>
#include <utility>

// The result of an operation at a library boundary: ok, or a failure with a
// code and a UTF-8 message. Cheap to copy when ok.
class [[nodiscard]] TStatus {
 public:
  TStatus() = default;

  static TStatus Ok() { return TStatus(); }
  // `code` must not be 0 (0 means ok).
  static TStatus Error(int code, std::string message) {
    TStatus s;
    s.code_ = code == 0 ? -1 : code;
    s.message_ = std::move(message);
    return s;
  }

  bool IsOk() const { return code_ == 0; }
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_ = 0;
  std::string message_;
};

// A failure from an errno value: "<context>: <strerror text>", code = errno.
TStatus PosixError(const std::string& context, int errnoValue);
