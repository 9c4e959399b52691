// veskcom-sim: shows and sets the state of the simulated encoder library
// (libveskcom32.so) without recompiling. It works on the same files as the
// library beside it: <folder of this program>/veskcom-sim.state, or the path
// in VESKCOM_SIM_STATE.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/SimStateUnit.h"
#include "simulator/SimStoreUnit.h"
#include "veskcom32/Veskcom32.h"

namespace {

// Turns one command line into one operation on the simulator's stored state. Run answers show,
// path and reset itself, then offers the arguments to RunSlotCommand and RunFaultCommand; a
// nullopt from both ends in the usage text. Commands that edit the state check their arguments
// first and then hand a lambda to Change, so a mistyped command leaves the stored state alone. The
// exit status tells a misuse (2) from a store that could not be written or an exception (1).
constexpr std::string_view kUsage =
    "usage: veskcom-sim <command>\n"
    "  show                           the state and the call counters\n"
    "  path                           the state file in use\n"
    "  insert-blank                   put a blank card in the slot\n"
    "  insert-card <lockno> <data>    put a written card in the slot (up to 8 and 41 bytes)\n"
    "  remove                         take the card out of the slot\n"
    "  fail <function> <code> [count] the next count calls (default 1) return code\n"
    "  clear-fails [function]         drop queued results (of every function)\n"
    "  delay <ms>                     every call waits ms milliseconds first (0: none)\n"
    "  reset                          fresh state: port closed, blank card, counters zero\n"
    "functions: mif_selecom mif_closecom tem_writemsdata1 tem_readmsdata1\n";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Bounds one fail command, not the queue: repeated commands keep adding to it.
constexpr int kMaxQueuedAtOnce = 100000;

// Succeeds only when the whole text is one int: "12" and "-3" pass, while "", "12x", "+5" and a
// number too large for int do not. Since "12x" still stores 12 before it is refused, callers must
// ignore the value on false, and they check the sign and range themselves.
bool ReadInt(std::string_view text, int* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Follows the /proc/self/exe link, so the folder is that of the program itself, whatever directory
// it was called from. If the link cannot be read, the current directory stands in.
std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

int Usage() {
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}

int Change(TSimStore& store, const std::function<void(TSimState&)>& change) {
  if (store.Update(change, TSimCounts{})) return kExitOk;
  std::fprintf(stderr, "veskcom-sim: cannot write %s\n", store.StatePath().c_str());
  return kExitFailed;
}

// The commands that change what sits in the encoder's slot; nullopt when
// `args` is none of them.
std::optional<int> RunSlotCommand(TSimStore& store, const std::vector<std::string_view>& args) {
  const std::string_view command = args[0];
  const size_t n = args.size();
  if (command == "insert-blank" && n == 1) {
    return Change(store, [](TSimState& s) {
      s.Slot = TSimSlot::kBlank;
      s.CardLockNo.clear();
      s.CardData.clear();
    });
  }
  if (command == "insert-card" && n == 3) {
    // Too long a value is refused, not cut. A shorter one is stored as typed: lock number "5"
    // stays "5" here, whereas SimWrite would pad it to eight digits.
    if (args[1].size() > static_cast<size_t>(kVeskLockNoChars) ||
        args[2].size() > static_cast<size_t>(kVeskCardDataChars)) {
      return Usage();
    }
    return Change(store, [&](TSimState& s) {
      s.Slot = TSimSlot::kCard;
      s.CardLockNo = std::string(args[1]);
      s.CardData = std::string(args[2]);
    });
  }
  if (command == "remove" && n == 1) {
    return Change(store, [](TSimState& s) {
      s.Slot = TSimSlot::kNone;
      s.CardLockNo.clear();
      s.CardData.clear();
    });
  }
  return std::nullopt;
}

// The commands that make the library's calls fail or wait; nullopt when
// `args` is none of them.
std::optional<int> RunFaultCommand(TSimStore& store, const std::vector<std::string_view>& args) {
  const std::string_view command = args[0];
  const size_t n = args.size();
  if (command == "fail" && (n == 3 || n == 4)) {
    const std::optional<TSimFunction> f = SimFunctionByName(args[1]);
    int code = 0;
    int count = 1;
    // With three arguments the count stays 1. The code may be any int, negative ones included. The
    // name test comes first, and the lambda below relies on it when it dereferences f.
    if (!f || !ReadInt(args[2], &code) || (n == 4 && !ReadInt(args[3], &count)) || count < 1 ||
        count > kMaxQueuedAtOnce) {
      return Usage();
    }
    return Change(store, [&](TSimState& s) {
      // Appends behind results already queued, so those are returned first: code 7 with count 3
      // adds 7, 7, 7 to the end.
      for (int i = 0; i < count; ++i) s.Queues[static_cast<size_t>(*f)].push_back(code);
    });
  }
  if (command == "clear-fails" && (n == 1 || n == 2)) {
    const std::optional<TSimFunction> f =
        n == 2 ? SimFunctionByName(args[1]) : std::optional<TSimFunction>();
    // An unknown name and an absent one both leave f empty, and empty means every function below.
    // Without this test a misspelt name would clear all the queues.
    if (n == 2 && !f) return Usage();
    return Change(store, [&](TSimState& s) {
      for (int i = 0; i < kSimFunctionCount; ++i) {
        if (!f || static_cast<int>(*f) == i) s.Queues[static_cast<size_t>(i)].clear();
      }
    });
  }
  if (command == "delay" && n == 2) {
    int ms = 0;
    if (!ReadInt(args[1], &ms) || ms < 0) return Usage();
    return Change(store, [&](TSimState& s) { s.DelayMs = ms; });
  }
  return std::nullopt;
}

int Run(const std::vector<std::string_view>& args) {
  // Must come before the helpers, which read args[0] unchecked.
  if (args.empty()) return Usage();
  TSimStore store(SimStatePath(ProgramFolder()));
  const std::string_view command = args[0];
  const size_t n = args.size();
  if (command == "show" && n == 1) {
    std::printf("# %s\n%s%s", store.StatePath().c_str(), FormatSimState(store.Current()).c_str(),
                FormatSimCounts(store.Counts()).c_str());
    return kExitOk;
  }
  if (command == "path" && n == 1) {
    std::printf("%s\n", store.StatePath().c_str());
    return kExitOk;
  }
  if (command == "reset" && n == 1) {
    if (store.Reset()) return kExitOk;
    std::fprintf(stderr, "veskcom-sim: cannot reset %s\n", store.StatePath().c_str());
    return kExitFailed;
  }
  // A helper that knows the command but dislikes its values returns the usage status, which ends
  // the search here. A known command with the wrong number of arguments gives nullopt and reaches
  // the final Usage.
  if (const std::optional<int> done = RunSlotCommand(store, args)) return *done;
  if (const std::optional<int> done = RunFaultCommand(store, args)) return *done;
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which outlives Run; whatever goes into the state is copied to a
  // string first.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veskcom-sim: %s\n", e.what());
    return kExitFailed;
  }
}
