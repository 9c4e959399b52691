#pragma once

#include <string>
#include <utility>

// The result of an operation at a library boundary: ok, or a failure with a
// code and a UTF-8 message. Cheap to copy when ok.
//
// Code() is 0 when ok and never 0 otherwise. What a failure's code holds
// depends on the family that made it, and the families' numbers overlap (5 is
// EIO and SQLITE_BUSY), so a code is compared only by the module that knows
// which family it came from:
//  - system calls (PosixError: files, Option.ini, the instance lock) and the
//    listener's sockets (Asio's error value): the errno value, such as
//    ENOENT or EADDRINUSE;
//  - the SQLite record store: SQLite's extended result code (the primary
//    code in its low 8 bits, such as SQLITE_BUSY), or an errno value from
//    PosixError where it checks the database file itself;
//  - the PostgreSQL record store: its own small codes (connection failure,
//    time-out, the server's error, ...), never the server's SQLSTATE, which
//    is in the message;
//  - the Excel export (records/IssueRecordWorkbookUnit.h): libxlsxwriter's
//    lxw_error, with the library's text in the message;
//  - either record store: kRecordStoreNotSetUp (records/RecordStoreUnit.h)
//    for a database that only an administrator can mend;
//  - a failure with no number of its own (an exception's text, the FIAS
//    codec's refusals): -1 or 1.
class [[nodiscard]] TStatus {
 public:
  TStatus() = default;

  static TStatus Ok() { return TStatus(); }
  // A failure. `code` should not be 0 (0 means ok): a 0 is stored as -1.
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

// A failure from an errno value: "<context>: <strerror text>", code = errno
// (-1 for an errno of 0).
TStatus PosixError(const std::string& context, int errnoValue);
