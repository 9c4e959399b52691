// The NUL framing of one connection, fed the input as received bytes in chunks
// of varying size, frames taken as the intake takes them. Checked against the
// buffered bytes after every step:
//  - a frame is exactly the next bytes of the input up to a NUL, at most
//    16384 of them, so frames and their NULs always form a prefix of the input;
//  - NeedMore only while the buffer holds no NUL and at most 16384 bytes;
//  - TooLong exactly when more than 16384 bytes come before the first NUL (or
//    are buffered without one); the buffered bytes are then dropped.
// The first two bytes of the input only choose the chunk sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/TextCodecUnit.h"
#include "fuzz/ChunkSizesUnit.h"
#include "shell/RequestFramerUnit.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_framing: broken: %s\n", what);
  std::abort();
}

constexpr size_t kMax = TRequestFramer::kMaxFrameBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t seed = 0;
  if (size >= 2) {
    seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    data += 2;
    size -= 2;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Mostly small reads, now and then one as large as the intake's read buffer
  // or larger.
  TChunkSizes chunks(seed, 4096, 20000);

  TRequestFramer framer;
  size_t consumed = 0;  // input bytes taken as frames and their NULs
  size_t fed = 0;       // input bytes appended to the framer
  std::string frame;
  for (;;) {
    const std::string_view buffered = input.substr(consumed, fed - consumed);
    const size_t nul = buffered.find('\0');
    const bool tooLong = nul == std::string_view::npos ? buffered.size() > kMax : nul > kMax;
    switch (framer.Next(&frame)) {
      case TRequestFramer::TResult::kFrame:
        Check(!tooLong && nul != std::string_view::npos, "a frame without its NUL, or too long");
        Check(frame.size() <= kMax, "a frame longer than the limit");
        Check(frame == buffered.substr(0, nul), "a frame is not the next bytes before the NUL");
        consumed += nul + 1;
        // The intake hands on a frame that is not UTF-8 as the empty text.
        static_cast<void>(IsWellFormedUtf8(frame) ? frame : std::string());
        continue;
      case TRequestFramer::TResult::kTooLong: {
        Check(tooLong, "TooLong before the limit");
        std::string rest;
        Check(framer.Next(&rest) == TRequestFramer::TResult::kNeedMore,
              "bytes left buffered after TooLong");
        return 0;  // the connection ends
      }
      case TRequestFramer::TResult::kNeedMore:
        Check(!tooLong && nul == std::string_view::npos, "NeedMore with a frame or too much");
        if (fed == input.size()) return 0;  // the client stops sending
        break;
    }
    const size_t n = std::min(chunks.Next(), input.size() - fed);
    framer.Append(input.substr(fed, n));
    fed += n;
  }
}
