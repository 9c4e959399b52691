#pragma once

#include <cstddef>
#include <cstdint>

// Read sizes for feeding a fuzz input in pieces, from a small generator seeded
// by the input: a quarter of them single bytes, a quarter up to 16, a quarter
// up to `medium` and a quarter up to `large`, so the code under test meets its
// bytes split in every way a socket can split them. The same seed gives the
// same sizes, so a finding replays. Fuzz code only.
class TChunkSizes {
 public:
  TChunkSizes(uint32_t seed, size_t medium, size_t large)
      : state_(seed * 2654435761u + 1), medium_(medium), large_(large) {}

  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    switch (state_ % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + (state_ >> 8) % 16;
      case 2:
        return 1 + (state_ >> 8) % medium_;
      default:
        return 1 + (state_ >> 8) % large_;
    }
  }

 private:
  uint32_t state_;
  const size_t medium_;
  const size_t large_;
};
