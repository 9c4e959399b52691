#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A stand-in for the encoder library in unit tests: the four C functions of
// veskcom32/Veskcom32.h, defined in this module, record each call's arguments
// and return what the test set. Link it (target veskcom32_fake) into a test
// program in place of libveskcom32.so. Test code only.
//
// Thread-safe. It also notices when two calls are inside the library at once
// (Overlaps()); CallDelay widens the window in which that can be seen.

struct TFakeWrite {
  std::string LockNo;    // bytes up to the NUL, at most the 193 of the buffer (GBK)
  std::string TimeText;  // bytes up to the NUL, at most the 193 of the buffer
  int SerialInHour = 0;
  int TimeUnit = 0;
  int TimeLength = 0;
  int LostFlag = 0;
  bool LockNoTerminated = true;    // a NUL within the 193-byte buffer
  bool TimeTextTerminated = true;  // a NUL within the 193-byte buffer
  bool operator==(const TFakeWrite&) const = default;
};

enum class TFakeFunction { kSelecom, kClosecom, kWrite, kRead };

class TFakeEncoder {
 public:
  // Forgets calls and settings: every call returns 0, reads fill nothing.
  void Reset();

  // The next call of `function` returns `code` (queued in order; 0 afterwards).
  void QueueResult(TFakeFunction function, int code);
  // What tem_readmsdata1 copies into its two buffers, byte for byte (a NUL is
  // added only when the text holds one), at most kVeskReadBufferSize bytes each
  // (the size the driver passes; a longer text is cut there).
  void SetReadBack(std::string lockNoBytes, std::string cardDataBytes);
  // Every call sleeps this long inside the library.
  void SetCallDelay(std::chrono::milliseconds delay);
  // Runs inside every library call, after the arguments are recorded.
  void SetDuringCall(std::function<void()> hook);

  std::vector<std::pair<int, int>> Selecoms() const;  // (port, baud) per call
  int CloseCalls() const;
  std::vector<TFakeWrite> Writes() const;
  int ReadCalls() const;
  // Every read so far found both buffers zero-filled over kVeskReadBufferSize
  // bytes, as the library's callers must pass them.
  bool ReadBuffersZeroFilled() const;
  // Calls that began while another call was still inside the library.
  int Overlaps() const;
};

// The one fake encoder of the test program.
TFakeEncoder& FakeEncoder();
