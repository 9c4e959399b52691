#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

// The simulated encoder's state and its text form: what the library keeps
// between calls (port, card slot, the last write) and what a tester sets (the
// next results per function, a delay per call). Plain values; thread-compatible.

enum class TSimFunction { kSelecom = 0, kClosecom = 1, kWrite = 2, kRead = 3 };
inline constexpr int kSimFunctionCount = 4;
// The exported names, indexed by TSimFunction.
inline constexpr std::array<std::string_view, kSimFunctionCount> kSimFunctionNames = {
    "mif_selecom", "mif_closecom", "tem_writemsdata1", "tem_readmsdata1"};

// The function with that exported name.
std::optional<TSimFunction> SimFunctionByName(std::string_view name);

enum class TSimSlot { kNone, kBlank, kCard };

// The six arguments of one tem_writemsdata1 call; texts are bytes as passed.
struct TSimWrite {
  std::string LockNo;
  std::string TimeText;
  int SerialInHour = 0;
  int TimeUnit = 0;
  int TimeLength = 0;
  int LostFlag = 0;
  bool operator==(const TSimWrite&) const = default;
};

// A default-constructed state is the fresh one: port closed, a blank card in
// the slot, nothing queued, no delay, no write yet.
struct TSimState {
  int Port = -1;  // -1 closed, else the open port's index 0..11
  TSimSlot Slot = TSimSlot::kBlank;
  std::string CardLockNo;  // Slot == Card: what a read returns, bytes
  std::string CardData;    // Slot == Card
  int DelayMs = 0;         // every call waits this long first
  std::array<std::deque<int>, kSimFunctionCount> Queues;  // next results, front first
  std::optional<TSimWrite> LastWrite;
  bool operator==(const TSimState&) const = default;
};

// Counters kept beside the state: calls per function, and calls that began
// while another call of the same process was still inside the library.
struct TSimCounts {
  std::array<int64_t, kSimFunctionCount> Calls{};
  int64_t Overlaps = 0;
  bool operator==(const TSimCounts&) const = default;
};

// The state file's text: "key=value" lines (simulator/README.md, "State file format").
std::string FormatSimState(const TSimState& state);
// Reads the text back. Lenient, as a hand-edited file must be: lines that are
// not "key=value", unknown keys and values that do not read are ignored, and
// whatever is missing keeps its fresh value.
TSimState ParseSimState(std::string_view text);

std::string FormatSimCounts(const TSimCounts& counts);
TSimCounts ParseSimCounts(std::string_view text);

// Text values: bytes 0x20-0x7E stand for themselves except '\', written "\\";
// every other byte is written "\xHH". Unescape reads both forms back and keeps
// any other backslash as it is.
std::string EscapeSimText(std::string_view bytes);
std::string UnescapeSimText(std::string_view text);
