/*
 * Turns the simulator's state and call counters into "key=value" text and back. The parsers cut
 * the text into lines and fill default-constructed objects, so a skipped or refused line leaves in
 * place what was there. Free text is escaped on the way out, which keeps a value on one line
 * whatever bytes it has, and unescaped on the way in. The names in kSimFunctionNames tie a queue
 * or counter line to its array index in both directions.
 */
#include "simulator/SimStateUnit.h"

#include <charconv>
#include <utility>

namespace {

constexpr std::string_view kHeader =
    "# Simulated encoder state (libveskcom32.so). Edit with veskcom-sim or by hand.\n";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The whole text must be one number: from_chars stops at the first foreign character, so the end
// check turns "12a" away. An empty text or a number too large for Int also gives false, and *value
// is then left untouched.
template <typename Int>
bool ReadInt(std::string_view text, Int* value) {
  // from_chars takes a minus sign but no plus, so the plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *value = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each(key, value)` for every "key=value" line; a trailing CR is dropped.
template <typename Each>
void ForEachLine(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack its newline; the whole rest is consumed then, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits, so a value may itself contain '='; EscapeSimText leaves that
    // character as it is.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    each(line.substr(0, eq), line.substr(eq + 1));
  }
}

void AddLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

std::string_view SlotName(TSimSlot slot) {
  switch (slot) {
    case TSimSlot::kNone:
      return "none";
    case TSimSlot::kBlank:
      return "blank";
    case TSimSlot::kCard:
      return "card";
  }
  return "blank";
}

std::string QueueKey(int function) {
  return "queue." + std::string(kSimFunctionNames[static_cast<size_t>(function)]);
}

}  // namespace

std::optional<TSimFunction> SimFunctionByName(std::string_view name) {
  for (int i = 0; i < kSimFunctionCount; ++i) {
    if (kSimFunctionNames[static_cast<size_t>(i)] == name) return static_cast<TSimFunction>(i);
  }
  return std::nullopt;
}

std::string EscapeSimText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed; without the cast 0xB7 would be negative and b >> 4 would index
    // before the table. As unsigned it gives the digits 11 and 7, written "\xB7".
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b <= 0x7E) {
      out += c;
    } else {
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0x0F];
    }
  }
  return out;
}

std::string UnescapeSimText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      // Stepping over the second backslash keeps it from starting an escape of its own: an escaped
      // backslash followed by x41 keeps the text x41 and does not become the letter A.
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
               HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string FormatSimState(const TSimState& state) {
  std::string out(kHeader);
  AddLine(out, "port",
          state.Port < 0 ? std::string("closed") : "COM" + std::to_string(state.Port + 1));
  AddLine(out, "slot", SlotName(state.Slot));
  // Card texts are written for a written card alone, and ParseSimState clears them for the other
  // slots, so both directions agree.
  if (state.Slot == TSimSlot::kCard) {
    AddLine(out, "card.LockNo", EscapeSimText(state.CardLockNo));
    AddLine(out, "card.CardData", EscapeSimText(state.CardData));
  }
  AddLine(out, "delay_ms", std::to_string(state.DelayMs));
  for (int f = 0; f < kSimFunctionCount; ++f) {
    std::string codes;
    for (const int code : state.Queues[static_cast<size_t>(f)]) {
      if (!codes.empty()) codes += ' ';
      codes += std::to_string(code);
    }
    AddLine(out, QueueKey(f), codes);
  }
  if (state.LastWrite) {
    const TSimWrite& w = *state.LastWrite;
    AddLine(out, "last_write.LockNo", EscapeSimText(w.LockNo));
    AddLine(out, "last_write.TimeText", EscapeSimText(w.TimeText));
    AddLine(out, "last_write.SerialInHour", std::to_string(w.SerialInHour));
    AddLine(out, "last_write.TimeUnit", std::to_string(w.TimeUnit));
    AddLine(out, "last_write.TimeLength", std::to_string(w.TimeLength));
    AddLine(out, "last_write.LostFlag", std::to_string(w.LostFlag));
  }
  return out;
}

TSimState ParseSimState(std::string_view text) {
  TSimState s;
  TSimWrite write;
  bool hasWrite = false;
  ForEachLine(text, [&](std::string_view key, std::string_view value) {
    int n = 0;
    if (key == "port") {
      if (value == "closed") {
        s.Port = -1;
      } else if (value.substr(0, 3) == "COM" && ReadInt(value.substr(3), &n) && n >= 1 && n <= 12) {
        // The text uses COM1 to COM12 and the state 0 to 11, so COM12 becomes 11. A refused value
        // keeps the port read so far.
        s.Port = n - 1;
      }
    } else if (key == "slot") {
      if (value == "none") s.Slot = TSimSlot::kNone;
      if (value == "blank") s.Slot = TSimSlot::kBlank;
      if (value == "card") s.Slot = TSimSlot::kCard;
    } else if (key == "card.LockNo") {
      s.CardLockNo = UnescapeSimText(value);
    } else if (key == "card.CardData") {
      s.CardData = UnescapeSimText(value);
    } else if (key == "delay_ms") {
      if (ReadInt(value, &n) && n >= 0) s.DelayMs = n;
    } else if (key.substr(0, 6) == "queue.") {
      const std::optional<TSimFunction> f = SimFunctionByName(key.substr(6));
      if (!f) return;
      auto& queue = s.Queues[static_cast<size_t>(*f)];
      // A repeated queue line replaces the earlier one instead of adding to it.
      queue.clear();
      while (!value.empty()) {
        const size_t blank = value.find(' ');
        // "4 x 5  6" gives 4, 5, 6: the x does not read, and the double blank yields an empty
        // piece that does not read either.
        if (ReadInt(value.substr(0, blank), &n)) queue.push_back(n);
        value.remove_prefix(blank == std::string_view::npos ? value.size() : blank + 1);
      }
    } else if (key.substr(0, 11) == "last_write.") {
      const std::string_view field = key.substr(11);
      // One last_write line is enough for a write to exist; fields without a readable line keep
      // the defaults of TSimWrite.
      hasWrite = true;
      if (field == "LockNo") write.LockNo = UnescapeSimText(value);
      if (field == "TimeText") write.TimeText = UnescapeSimText(value);
      if (field == "SerialInHour" && ReadInt(value, &n)) write.SerialInHour = n;
      if (field == "TimeUnit" && ReadInt(value, &n)) write.TimeUnit = n;
      if (field == "TimeLength" && ReadInt(value, &n)) write.TimeLength = n;
      if (field == "LostFlag" && ReadInt(value, &n)) write.LostFlag = n;
    }
  });
  // Done after the last line because the slot line may follow the card lines in a hand-edited
  // file.
  if (s.Slot != TSimSlot::kCard) {
    s.CardLockNo.clear();
    s.CardData.clear();
  }
  if (hasWrite) s.LastWrite = std::move(write);
  return s;
}

std::string FormatSimCounts(const TSimCounts& counts) {
  std::string out;
  for (int f = 0; f < kSimFunctionCount; ++f) {
    AddLine(out, "calls." + std::string(kSimFunctionNames[static_cast<size_t>(f)]),
            std::to_string(counts.Calls[static_cast<size_t>(f)]));
  }
  AddLine(out, "overlaps", std::to_string(counts.Overlaps));
  return out;
}

// An empty text gives all-zero counters, which is how a calls file just created reads.
TSimCounts ParseSimCounts(std::string_view text) {
  TSimCounts counts;
  ForEachLine(text, [&](std::string_view key, std::string_view value) {
    int64_t n = 0;
    if (!ReadInt(value, &n) || n < 0) return;
    if (key == "overlaps") counts.Overlaps = n;
    if (key.substr(0, 6) == "calls.") {
      if (const std::optional<TSimFunction> f = SimFunctionByName(key.substr(6))) {
        counts.Calls[static_cast<size_t>(*f)] = n;
      }
    }
  });
  return counts;
}
