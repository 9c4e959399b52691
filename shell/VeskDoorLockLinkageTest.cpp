// How the built VeskDoorLock finds the encoder library (see
// cmake/VeskEncoder.cmake): the one beside it, never one from the build tree.
#include <gtest/gtest.h>

#include "common/testing/LinkageUnit.h"

namespace {

TEST(VeskDoorLockLinkageTest, LoadsTheEncoderLibraryBesideItself) {
  vesk_testing::ExpectLoadsEncoderLibraryBesideItself("VeskDoorLock");
}

}  // namespace
