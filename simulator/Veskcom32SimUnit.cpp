// The simulated encoder library, libveskcom32.so: the four encoder functions
// over the simulator state (simulator/SimStoreUnit.h, docs/operating.md "Simulated
// encoder"). Writes no real card. Everything but the four functions is hidden.

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "simulator/SimDeviceUnit.h"
#include "simulator/SimStoreUnit.h"

#pragma GCC visibility push(default)
#include "veskcom32/Veskcom32.h"
#pragma GCC visibility pop

namespace {

// Guards Store() and the store it returns: one thread of this process at a
// time works on the state (the calls file's flock does the same between
// processes). Never held while a call waits out its delay.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// Calls of this process now inside one of the four functions.
std::atomic<int> callsInside{0};

const char kAnchor = 0;  // an object of this library, for dladdr

// The folder the library was loaded from.
std::filesystem::path LibraryFolder() {
  static const std::filesystem::path folder = [] {
    Dl_info info{};
    if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) {
      return std::filesystem::path(".");
    }
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
    return (ec ? std::filesystem::path(info.dli_fname) : file).parent_path();
  }();
  return folder;
}

// The store for the state path in force now (VESKCOM_SIM_STATE may change
// between tests). Kept until the process ends, never destroyed: a thread still
// calling during exit must not meet a freed store.
TSimStore& Store() {  // REQUIRES: StoreMutex() held.
  static TSimStore* store = nullptr;
  const std::filesystem::path path = SimStatePath(LibraryFolder());
  if (store == nullptr || store->StatePath() != path) {
    delete store;
    store = new TSimStore(path);
  }
  return *store;
}

// Runs one library call: waits out the delay, then, under the locks, runs
// `record` on the state, takes a queued result or applies `rules`, and counts
// the call. Nothing escapes: a failure of the simulator itself is kSimFailure.
template <typename Rules, typename Record>
int SimCall(TSimFunction function, Rules&& rules, Record&& record) noexcept {
  const bool overlapped = callsInside.fetch_add(1) > 0;
  int result = kSimFailure;
  try {
    int delayMs = 0;
    {
      std::scoped_lock lock(StoreMutex());
      delayMs = Store().Current().DelayMs;
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    TSimCounts delta;
    delta.Calls[static_cast<size_t>(function)] = 1;
    delta.Overlaps = overlapped ? 1 : 0;
    std::scoped_lock lock(StoreMutex());
    static_cast<void>(Store().Update(
        [&](TSimState& state) {
          record(state);
          int queued = kSimOk;
          result = TakeQueuedFailure(state, function, &queued) ? queued : rules(state);
        },
        delta));
  } catch (...) {
    result = kSimFailure;
  }
  callsInside.fetch_sub(1);
  return result;
}

template <typename Rules>
int SimCall(TSimFunction function, Rules&& rules) noexcept {
  return SimCall(function, std::forward<Rules>(rules), [](TSimState&) {});
}

}  // namespace

extern "C" {

int mif_selecom(int port, int baud) {
  return SimCall(TSimFunction::kSelecom,
                 [&](TSimState& state) { return SimSelecom(state, port, baud); });
}

int mif_closecom(void) {
  return SimCall(TSimFunction::kClosecom, [](TSimState& state) { return SimClosecom(state); });
}

int tem_writemsdata1(char* LockNo, char* TimeText, int SerialInHour, int TimeUnit, int TimeLength,
                     int LostFlag) {
  return SimCall(
      TSimFunction::kWrite,
      [&](TSimState& state) {
        return SimWrite(state, LockNo, TimeText, SerialInHour, TimeUnit, TimeLength, LostFlag);
      },
      [&](TSimState& state) {
        RecordSimWrite(state, LockNo, TimeText, SerialInHour, TimeUnit, TimeLength, LostFlag);
      });
}

int tem_readmsdata1(char* LockNo, char* CardData) {
  return SimCall(TSimFunction::kRead,
                 [&](TSimState& state) { return SimRead(state, LockNo, CardData); });
}

}  // extern "C"
