#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/StatusUnit.h"
#include "fias/FiasRecordUnit.h"

// One row of the key-coder table: an encoder as the PMS names it (KC), and
// which desk drives it.
struct TKeyCoder {
  std::string KeyCoder;  // KC as the PMS sends it, exactly (1 to 8 characters)
  bool Local = false;    // this program's own encoder
  uint32_t DeskHost = 0;  // another desk's FIAS port, when not Local: host byte order
  uint16_t DeskPort = 0;
  std::vector<std::string> Workstations;  // WS values this coder serves when a record names no KC
  std::string Name;                       // what the operator calls it; may be empty

  // "192.168.10.12:8890"; empty for the local coder.
  std::string DeskAddress() const;

  bool operator==(const TKeyCoder&) const = default;
};

// KeyCoders.csv beside the program: the hotel's encoders and the desk that
// drives each. A table with one bad line is refused whole (Parse and Load
// fail, and the FIAS link stays off): a table that is partly wrong would make
// cards on the wrong encoder. In a table that reads, each KeyCoder, each WS
// and each desk (or local) belongs to one row only.
// Rules: docs/fias-link.md, "Several encoders".
//
// Plain value; thread-compatible (const methods may run on many threads).
class TKeyCoderTable {
 public:
  static constexpr std::string_view kFileName = "KeyCoders.csv";

  // Reads the table from the file's bytes. On failure the message names the
  // line and what is wrong with it (Chinese, for the log) and the table is
  // empty.
  [[nodiscard]] TStatus Parse(std::string_view bytes);
  // Parse on the file's bytes. A file that cannot be read fails with its error.
  [[nodiscard]] TStatus Load(const std::filesystem::path& file);

  // The row whose KeyCoder is `keyCoder` exactly, or nullptr.
  const TKeyCoder* Find(std::string_view keyCoder) const;
  // The first row that lists `workstation` among its Workstations, or nullptr.
  const TKeyCoder* OfWorkstation(std::string_view workstation) const;
  // The local row, or nullptr: without one this program has no encoder.
  const TKeyCoder* Local() const;
  // Every row, in file order.
  const std::vector<TKeyCoder>& Coders() const { return rows_; }
  size_t Size() const { return rows_.size(); }

 private:
  std::vector<TKeyCoder> rows_;                           // in file order
  std::map<std::string, size_t, std::less<>> byKeyCoder_;  // KeyCoder -> index in rows_
};

// The coder that serves one key record (KR, KD, KZ, KM), or why there is none.
struct TKeyCoderChoice {
  const TKeyCoder* Coder = nullptr;  // null: refused
  std::string_view RefusalCt;        // when refused: the CT of the UR answer
};

inline constexpr std::string_view kCtUnknownKeyCoder = "Unknown key coder";
inline constexpr std::string_view kCtNoKeyCoderForWorkstation = "No key coder for workstation";

// Chooses, in this order: a non-empty KC names its row (none: refused,
// kCtUnknownKeyCoder); else the row that lists the record's WS; else the row
// of `defaultKeyCoder` (empty: none); else refused, kCtNoKeyCoderForWorkstation.
// The result points into `table`.
TKeyCoderChoice ChooseKeyCoder(const TKeyCoderTable& table, std::string_view defaultKeyCoder,
                               const TFiasRecord& request);
