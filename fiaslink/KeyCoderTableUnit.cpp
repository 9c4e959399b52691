/*
 * Turns the bytes of a CSV file into checked encoder rows and picks the row that serves a record.
 * Load reads the file and hands it to Parse, which builds the rows and their index in locals and
 * stores them once the last line has passed. ChooseKeyCoder then asks the lookups in a fixed
 * order. The lookups return pointers into rows_, so a later Parse or Load on the same table leaves
 * earlier results dangling.
 */
#include "fiaslink/KeyCoderTableUnit.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "access/PeerAddressListUnit.h"
#include "common/FileUnit.h"
#include "common/TextCodecUnit.h"
#include "fiaslink/CsvTableUnit.h"

namespace {

constexpr std::string_view kHeader = "KeyCoder,Desk,Workstations,Name";
constexpr std::string_view kLocalDesk = "local";
constexpr char kWorkstationSeparator = ';';

// Reasons, for the log line that names the file (after "第 <line>").
constexpr std::string_view kNoKeyCoder = " 行的 KeyCoder 为空";
constexpr std::string_view kKeyCoderPrefix = " 行的 KeyCoder ";  // + value + one of the below
constexpr std::string_view kBadKeyCoderSuffix = " 应为 1 到 8 个可打印 ASCII 字符（不含 |）";
constexpr std::string_view kDeskPrefix = " 行的 Desk ";  // + value + one of the below
constexpr std::string_view kBadDeskSuffix = " 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890";
constexpr std::string_view kEmptyWorkstation = " 行的 Workstations 中有空的 WS";
constexpr std::string_view kRepeatInfix = " 与第 ";  // after a value: + line + one of the below
constexpr std::string_view kRepeatSuffix = " 行重复";
constexpr std::string_view kRepeatLocalSuffix = " 行重复（本机只有一台编码器）";
constexpr std::string_view kRepeatDeskSuffix = " 行重复（每台编码器由自己的桌面驱动）";
constexpr std::string_view kRepeatWorkstationPrefix = " 行的 WS ";  // + value + infix + line
constexpr std::string_view kRepeatWorkstationInfix = " 已在第 ";
constexpr std::string_view kRepeatWorkstationSuffix = " 行列出";
constexpr std::string_view kNoRows = "文件中只有标题行，没有编码器";

// "IPv4:port" with a dotted-decimal address other than 0.0.0.0 and a port of
// 1 to 65535 in decimal digits. False, leaving the row unchanged, otherwise.
bool TryParseDesk(std::string_view text, TKeyCoder* coder) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint32_t host = 0;
  if (!TryParseIPv4Address(text.substr(0, colon), &host) || host == 0) return false;
  const std::string_view portText = text.substr(colon + 1);
  // Refusing a leading zero rules out port 0 as well as spellings like "08890". Five digits at
  // most keep the value within uint32_t, so 70000 is read in full and then fails the range check
  // below.
  if (portText.empty() || portText.size() > 5 || portText.front() == '0') return false;
  uint32_t port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "88x" is caught by comparing end with the end of the text.
  if (error != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return false;
  }
  coder->DeskHost = host;
  coder->DeskPort = static_cast<uint16_t>(port);
  return true;
}

// The WS values of a Workstations field, in order; false when one is empty
// (";;" or a ';' at either end). An empty field is the empty list.
bool SplitWorkstations(std::string_view text, std::vector<std::string>* workstations) {
  workstations->clear();
  if (text.empty()) return true;
  while (true) {
    const size_t end = text.find(kWorkstationSeparator);
    // On the last value end is npos, and substr then takes the whole rest. "A;B" yields "A", then
    // "B"; "A;" leaves an empty rest after "A", which the next round refuses.
    const std::string_view one = text.substr(0, end);
    if (one.empty()) return false;
    workstations->emplace_back(one);
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

std::string Repeated(std::string_view prefix, std::string_view value, std::string_view infix,
                     size_t firstLine, std::string_view suffix) {
  std::string reason(prefix);
  reason.append(value).append(infix).append(std::to_string(firstLine)).append(suffix);
  return reason;
}

}  // namespace

// Built from the parsed numbers, not from the file's text; Parse uses it as the key for finding a
// desk listed twice.
std::string TKeyCoder::DeskAddress() const {
  if (Local) return std::string();
  return IPv4AddressText(DeskHost) + ":" + std::to_string(DeskPort);
}

TStatus TKeyCoderTable::Parse(std::string_view bytes) {
  rows_.clear();
  byKeyCoder_.clear();
  std::vector<TCsvRow> lines;
  if (TStatus read = ParseCsvTable(bytes, kHeader, &lines); !read.IsOk()) return read;
  // A file with nothing but its header is an error, so a successful Parse leaves at least one row.
  if (lines.empty()) return TStatus::Error(EINVAL, std::string(kNoRows));

  std::vector<TKeyCoder> rows;
  std::map<std::string, size_t, std::less<>> byKeyCoder;
  std::map<std::string, size_t, std::less<>> lineOfDesk;         // DeskAddress or "local"
  std::map<std::string, size_t, std::less<>> lineOfWorkstation;  // WS -> file line
  // Runs parallel to rows: byKeyCoder gives a row index, and this turns it into the file line that
  // a repeat message needs.
  std::vector<size_t> lineOfRow;
  for (TCsvRow& line : lines) {
    std::vector<std::string>& fields = line.Fields;
    TKeyCoder coder;
    // Fields are taken by position in the order kHeader lists them, so a change to the header
    // means changing these indexes too.
    coder.KeyCoder = std::move(fields[0]);
    if (coder.KeyCoder.empty()) return CsvLineError(line.Line, kNoKeyCoder);
    if (!IsFiasKeyCoder(coder.KeyCoder)) {
      return CsvLineError(
          line.Line,
          std::string(kKeyCoderPrefix).append(coder.KeyCoder).append(kBadKeyCoderSuffix));
    }
    if (const auto seen = byKeyCoder.find(coder.KeyCoder); seen != byKeyCoder.end()) {
      return CsvLineError(line.Line, Repeated(kKeyCoderPrefix, coder.KeyCoder, kRepeatInfix,
                                              lineOfRow[seen->second], kRepeatSuffix));
    }

    const std::string& desk = fields[1];
    // "LOCAL" and "Local" count as local too, while KeyCoder and WS values are compared exactly.
    coder.Local = EqualsIgnoringAsciiCase(desk, kLocalDesk);
    if (!coder.Local && !TryParseDesk(desk, &coder)) {
      return CsvLineError(line.Line, std::string(kDeskPrefix).append(desk).append(kBadDeskSuffix));
    }
    // One desk drives one encoder: a second row for the same desk would have
    // two links dial one desk, and each would take the link from the other.
    const std::string deskKey = coder.Local ? std::string(kLocalDesk) : coder.DeskAddress();
    // Every spelling of local shares the key kLocalDesk, so a second local row is caught here. A
    // DeskAddress contains a colon and cannot collide with that key.
    if (const auto seen = lineOfDesk.find(deskKey); seen != lineOfDesk.end()) {
      return CsvLineError(line.Line,
                          Repeated(kDeskPrefix, desk, kRepeatInfix, seen->second,
                                   coder.Local ? kRepeatLocalSuffix : kRepeatDeskSuffix));
    }

    // An empty field passes: such a coder is reached by its KC or as the default, not by a WS.
    if (!SplitWorkstations(fields[2], &coder.Workstations)) {
      return CsvLineError(line.Line, kEmptyWorkstation);
    }
    // A WS names one coder: a WS under two rows would leave the choice to
    // the order of the lines.
    for (const std::string& workstation : coder.Workstations) {
      if (const auto seen = lineOfWorkstation.find(workstation); seen != lineOfWorkstation.end()) {
        return CsvLineError(line.Line,
                            Repeated(kRepeatWorkstationPrefix, workstation, kRepeatWorkstationInfix,
                                     seen->second, kRepeatWorkstationSuffix));
      }
      lineOfWorkstation.emplace(workstation, line.Line);
    }
    coder.Name = std::move(fields[3]);

    lineOfDesk.emplace(deskKey, line.Line);
    // Must come before the push_back, when rows.size() is still the index this row will get (0 for
    // the first), and before coder is moved from.
    byKeyCoder.emplace(coder.KeyCoder, rows.size());
    lineOfRow.push_back(line.Line);
    rows.push_back(std::move(coder));
  }
  // Stored together, since the indexes in byKeyCoder are positions in exactly these rows.
  rows_ = std::move(rows);
  byKeyCoder_ = std::move(byKeyCoder);
  return TStatus::Ok();
}

TStatus TKeyCoderTable::Load(const std::filesystem::path& file) {
  // Cleared here as well as in Parse, because a failed read returns before Parse runs and would
  // otherwise leave the previous table in use.
  rows_.clear();
  byKeyCoder_.clear();
  std::string bytes;
  if (TStatus read = ReadWholeFile(file, &bytes); !read.IsOk()) return read;
  return Parse(bytes);
}

const TKeyCoder* TKeyCoderTable::Find(std::string_view keyCoder) const {
  const auto found = byKeyCoder_.find(keyCoder);
  return found == byKeyCoder_.end() ? nullptr : &rows_[found->second];
}

const TKeyCoder* TKeyCoderTable::OfWorkstation(std::string_view workstation) const {
  for (const TKeyCoder& row : rows_) {
    for (const std::string& listed : row.Workstations) {
      // Parse refuses a WS listed twice, so the first match is the only one.
      if (listed == workstation) return &row;
    }
  }
  return nullptr;
}

const TKeyCoder* TKeyCoderTable::Local() const {
  for (const TKeyCoder& row : rows_) {
    // Parse accepts at most one local row, so the search can stop here.
    if (row.Local) return &row;
  }
  return nullptr;
}

TKeyCoderChoice ChooseKeyCoder(const TKeyCoderTable& table, std::string_view defaultKeyCoder,
                               const TFiasRecord& request) {
  if (const std::string_view kc = request.Value("KC"); !kc.empty()) {
    if (const TKeyCoder* named = table.Find(kc)) return {.Coder = named, .RefusalCt = {}};
    // An unknown KC is refused outright and does not fall back to the WS or the default: a record
    // with KC 9, absent from the table, is refused even if its WS is listed.
    return {.Coder = nullptr, .RefusalCt = kCtUnknownKeyCoder};
  }
  if (const std::string_view ws = request.Value("WS"); !ws.empty()) {
    // Unlike an unknown KC, an unlisted WS is no refusal yet; the default coder is tried next.
    if (const TKeyCoder* listed = table.OfWorkstation(ws))
      return {.Coder = listed, .RefusalCt = {}};
  }
  if (!defaultKeyCoder.empty()) {
    if (const TKeyCoder* fallback = table.Find(defaultKeyCoder)) {
      return {.Coder = fallback, .RefusalCt = {}};
    }
  }
  // Also reached when the record carries no WS at all, or when defaultKeyCoder names a coder the
  // table does not have.
  return {.Coder = nullptr, .RefusalCt = kCtNoKeyCoderForWorkstation};
}
