#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// One round trip over the PMS door-lock link, as a PMS makes it: connect, send
// one request followed by a NUL byte, read up to the first NUL of the answer.
// Used by vesk-pms-check to tell whether a VeskDoorLock answers at a host and
// port, and how fast. The socket steps of net/; no state, safe from any thread.
// Nothing throws: every failure comes back as an outcome with its text.

// The request a link check sends when none is given: reading the card on the
// encoder changes nothing, on the encoder or in the server's records.
inline constexpr const char* kDefaultPmsCheckRequest = "<DoorRequest type=\"ReadCard\"/>";

struct TPmsCheckOptions {
  std::string Host = "127.0.0.1";
  std::string Port = "8886";
  std::string Request = kDefaultPmsCheckRequest;  // sent as is, then one NUL
  // One bound for the whole check: name look-up aside, connecting, sending and
  // waiting for the answer all count against it.
  std::chrono::milliseconds Timeout{10000};
};

enum class TPmsCheckOutcome {
  kAnswered,               // a response ended by a NUL arrived
  kRefused,                // nothing listens there (every address refused)
  kTimedOut,               // no connection, or no whole response, within the bound
  kClosedWithoutResponse,  // the server closed (or reset) the connection first
  kFailed                  // anything else: unknown host, unreachable network, ...
};

struct TPmsCheckResult {
  TPmsCheckOutcome Outcome = TPmsCheckOutcome::kFailed;
  std::string Peer;          // "host:port" of the address used, or as asked
  std::string Response;      // the response without its NUL (Answered only)
  std::size_t Received = 0;  // bytes received, the NUL included (bytes after it are not read)
  std::chrono::microseconds ConnectTime{0};  // until the connection stood
  std::chrono::microseconds RoundTrip{0};    // from the first byte sent to the NUL
  std::string Error;                         // what went wrong, in English, for the operator
};

TPmsCheckResult RunPmsCheck(const TPmsCheckOptions& options);

// The exit status of vesk-pms-check for an outcome: 0 answered, 3 refused,
// 4 timed out, 5 closed without a response, 1 any other failure (2 is the
// tool's own for a bad command line or request file).
int PmsCheckExitStatus(TPmsCheckOutcome outcome);
