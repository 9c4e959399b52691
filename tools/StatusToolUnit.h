#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/StatusUnit.h"

// vesk-status: reads /health of the desk beside it (the Option.ini there
// names StatusAddress and StatusPort) or of HOST[:PORT], prints a short
// summary and exits with kStatusOk, kStatusDegraded, kStatusUsage or
// kStatusNoAnswer, so that any monitoring system's check command can run it.
// Rules: docs/monitoring.md.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusDegraded = 1;
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusNoAnswer = 3;

// Where to ask: host (an address or a name) and port.
struct TStatusTarget {
  std::string Host;
  uint16_t Port = 0;
};

// The target of the command line `args` (without the program name): none
// (the desk beside it, from `optionFile`), or HOST[:PORT], a PORT missing
// from it taken from `optionFile`. Fails with the line to print for a bad
// command line (also when no port can be found).
[[nodiscard]] TStatus ReadStatusTarget(const std::vector<std::string>& args,
                                       const std::filesystem::path& optionFile,
                                       TStatusTarget* target);

// The summary of an answer with HTTP `code` and `body` (the /health
// document) as lines for a person, and the exit status it gives: 200 with
// "status":"ok" is kStatusOk, 503 with a document is kStatusDegraded, and
// anything else is kStatusNoAnswer.
int SummarizeHealth(const TStatusTarget& target, long code, const std::string& body,
                    std::ostream& out);

// GETs http://host:port`path` (`path` begins with '/') within `timeoutMs`;
// *code and *body get the answer. Fails when there is no answer (refused,
// timed out, cut off).
[[nodiscard]] TStatus FetchStatusPage(const TStatusTarget& target, const std::string& path,
                                      long timeoutMs, long* code, std::string* body);

// FetchStatusPage of /health.
[[nodiscard]] TStatus FetchHealth(const TStatusTarget& target, long timeoutMs, long* code,
                                  std::string* body);

// The whole tool: exit status as above; the summary on `out`, errors on `err`.
int RunStatusTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  std::ostream& out, std::ostream& err);
