/*
 * Implements the encoder library's C functions on top of one process-wide state that tests set and
 * read through TFakeEncoder. Each C function passes a small recorder to Call, which runs it under
 * the mutex, takes the next queued result, and then runs the hook and the delay with the mutex
 * released. TFakeEncoder holds no data itself, so settings and records last from test to test
 * until Reset is called.
 */
#include "veskcom32/testing/FakeVeskcom32Unit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "veskcom32/Veskcom32.h"

namespace {

struct TFakeState {
  std::mutex mu;
  // Guarded by mu.
  std::map<TFakeFunction, std::deque<int>> results;
  std::string lockNoBytes;
  std::string cardDataBytes;
  std::chrono::milliseconds delay{0};
  std::function<void()> duringCall;
  std::vector<std::pair<int, int>> selecoms;
  int closeCalls = 0;
  std::vector<TFakeWrite> writes;
  int readCalls = 0;
  // Once a read has found a non-zero byte this stays false until Reset, whatever later reads
  // bring.
  bool readBuffersZeroFilled = true;
  // Not guarded: counted outside mu so that mu never serialises the callers.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

// Built on first use, which C++ makes thread-safe, so a library call made during static
// initialisation already finds a complete state.
TFakeState& State() {
  static TFakeState state;
  return state;
}

// Looks at all kVeskReadBufferSize bytes, so the buffer must be at least that long.
bool AllZero(const char* buffer) {
  return std::all_of(buffer, buffer + kVeskReadBufferSize, [](char c) { return c == 0; });
}

// Marks one call as inside the library for its lifetime.
class TInside {
 public:
  TInside() {
    // fetch_add returns the count before this call. With three calls inside at once, the first
    // sees 0 and the others see 1 and 2, which gives two overlaps.
    if (State().inside.fetch_add(1) > 0) State().overlaps.fetch_add(1);
  }
  ~TInside() { State().inside.fetch_sub(1); }
  // A copy would decrement the count a second time for a single increment.
  TInside(const TInside&) = delete;
  TInside& operator=(const TInside&) = delete;
};

// Records the call with `record` (under mu), then waits and runs the hook
// outside mu, and returns the queued result.
template <typename Record>
int Call(TFakeFunction function, Record&& record) {
  // Declared first and so destroyed last: the call counts as inside while it waits for mu, runs
  // the hook and sleeps.
  TInside inside;
  std::chrono::milliseconds delay{0};
  std::function<void()> hook;
  int result = 0;
  {
    std::scoped_lock lock(State().mu);
    // The recorder runs with mu held, so it must not use TFakeEncoder's methods, which lock the
    // same non-recursive mutex.
    record(State());
    // A function with nothing queued gets an empty queue here and returns 0. After
    // QueueResult(kWrite, 5), the first write returns 5 and the second 0.
    auto& queue = State().results[function];
    if (!queue.empty()) {
      result = queue.front();
      queue.pop_front();
    }
    delay = State().delay;
    // Copied so that the hook can run after mu is released. It may then call TFakeEncoder's
    // methods without deadlock and finds the current call already recorded.
    hook = State().duringCall;
  }
  if (hook) hook();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return result;
}

}  // namespace

// The count of calls inside is left alone: a call still running will decrement it on its way out,
// and zeroing it here would drive it below 0 and hide later overlaps.
void TFakeEncoder::Reset() {
  std::scoped_lock lock(State().mu);
  State().results.clear();
  State().lockNoBytes.clear();
  State().cardDataBytes.clear();
  State().delay = std::chrono::milliseconds(0);
  State().duringCall = nullptr;
  State().selecoms.clear();
  State().closeCalls = 0;
  State().writes.clear();
  State().readCalls = 0;
  State().readBuffersZeroFilled = true;
  State().overlaps = 0;
}

void TFakeEncoder::QueueResult(TFakeFunction function, int code) {
  std::scoped_lock lock(State().mu);
  State().results[function].push_back(code);
}

// The bytes are not used up by a read; each later read gets them again until they are replaced or
// Reset.
void TFakeEncoder::SetReadBack(std::string lockNoBytes, std::string cardDataBytes) {
  std::scoped_lock lock(State().mu);
  State().lockNoBytes = std::move(lockNoBytes);
  State().cardDataBytes = std::move(cardDataBytes);
}

void TFakeEncoder::SetCallDelay(std::chrono::milliseconds delay) {
  std::scoped_lock lock(State().mu);
  State().delay = delay;
}

void TFakeEncoder::SetDuringCall(std::function<void()> hook) {
  std::scoped_lock lock(State().mu);
  State().duringCall = std::move(hook);
}

// Returns a copy made under mu, so the caller can go through it while other threads keep calling
// the library.
std::vector<std::pair<int, int>> TFakeEncoder::Selecoms() const {
  std::scoped_lock lock(State().mu);
  return State().selecoms;
}

int TFakeEncoder::CloseCalls() const {
  std::scoped_lock lock(State().mu);
  return State().closeCalls;
}

std::vector<TFakeWrite> TFakeEncoder::Writes() const {
  std::scoped_lock lock(State().mu);
  return State().writes;
}

int TFakeEncoder::ReadCalls() const {
  std::scoped_lock lock(State().mu);
  return State().readCalls;
}

bool TFakeEncoder::ReadBuffersZeroFilled() const {
  std::scoped_lock lock(State().mu);
  return State().readBuffersZeroFilled;
}

int TFakeEncoder::Overlaps() const { return State().overlaps.load(); }

TFakeEncoder& FakeEncoder() {
  static TFakeEncoder encoder;
  return encoder;
}

extern "C" {

int mif_selecom(int port, int baud) {
  return Call(TFakeFunction::kSelecom, [&](TFakeState& s) { s.selecoms.emplace_back(port, baud); });
}

int mif_closecom(void) {
  return Call(TFakeFunction::kClosecom, [](TFakeState& s) { ++s.closeCalls; });
}

int tem_writemsdata1(char* LockNo, char* TimeText, int SerialInHour, int TimeUnit, int TimeLength,
                     int LostFlag) {
  return Call(TFakeFunction::kWrite, [&](TFakeState& s) {
    // A real library reads at most its 193-byte buffers.
    const size_t lockNoBytes = strnlen(LockNo, kVeskWriteBufferSize);
    const size_t timeTextBytes = strnlen(TimeText, kVeskWriteBufferSize);
    // strnlen gives 193 when it meets no NUL in the buffer, so a length below 193 is what shows
    // that the text was terminated. A lock number of 8 characters gives 8 and true.
    s.writes.push_back({std::string(LockNo, lockNoBytes), std::string(TimeText, timeTextBytes),
                        SerialInHour, TimeUnit, TimeLength, LostFlag,
                        lockNoBytes < kVeskWriteBufferSize, timeTextBytes < kVeskWriteBufferSize});
  });
}

int tem_readmsdata1(char* LockNo, char* CardData) {
  return Call(TFakeFunction::kRead, [&](TFakeState& s) {
    ++s.readCalls;
    // Must come before the copies below, which would otherwise put the fake's own bytes into the
    // buffers being checked.
    if (!AllZero(LockNo) || !AllZero(CardData)) s.readBuffersZeroFilled = false;
    // Copies what the test set and nothing after it: the caller's zero fill
    // is what ends a text that has no NUL of its own.
    std::memcpy(LockNo, s.lockNoBytes.data(),
                std::min<size_t>(s.lockNoBytes.size(), kVeskReadBufferSize));
    std::memcpy(CardData, s.cardDataBytes.data(),
                std::min<size_t>(s.cardDataBytes.size(), kVeskReadBufferSize));
  });
}

}  // extern "C"
