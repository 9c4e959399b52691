// How the built EncoderBench finds the encoder library (see
// cmake/VeskEncoder.cmake): the one beside it, never one from the build tree.
#include <gtest/gtest.h>

#include "common/testing/LinkageUnit.h"

namespace {

TEST(EncoderBenchLinkageTest, LoadsTheEncoderLibraryBesideItself) {
  vesk_testing::ExpectLoadsEncoderLibraryBesideItself("EncoderBench");
}

}  // namespace
