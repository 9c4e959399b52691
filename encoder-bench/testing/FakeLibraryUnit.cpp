/*
 * Answers the library's C functions from one process-wide record instead of a device. Each call
 * notes its arguments or bumps a counter, then takes its return value from its own queue. A test
 * resets the record, queues results and read bytes, runs its subject and inspects what was
 * recorded.
 */
#include "encoder-bench/testing/FakeLibraryUnit.h"

#include <algorithm>
#include <cstring>

#include "encoder-bench/dllunit.h"

namespace {

// Removes what it returns: a queue of 5 and 7 gives 5, then 7, then 0 from there on.
int Next(std::vector<int>& results) {
  if (results.empty()) return 0;
  const int result = results.front();
  results.erase(results.begin());
  return result;
}

bool AllZero(const char* buffer) {
  return std::all_of(buffer, buffer + kVeskReadBufferSize, [](char c) { return c == 0; });
}

// Copies `bytes` into a read buffer, at most as many as it holds.
void Fill(char* buffer, const std::string& bytes) {
  std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), kVeskReadBufferSize));
}

}  // namespace

TFakeLibrary& FakeLibrary() {
  static TFakeLibrary library;
  return library;
}

// Assigns over the existing object, so references already taken from FakeLibrary() stay valid and
// see the cleared state.
void ResetFakeLibrary() { FakeLibrary() = TFakeLibrary{}; }

extern "C" {

int mif_selecom(int port, int baud) {
  FakeLibrary().Selecoms.emplace_back(port, baud);
  return Next(FakeLibrary().SelecomResults);
}

int mif_closecom(void) {
  ++FakeLibrary().Closecoms;
  return Next(FakeLibrary().ClosecomResults);
}

int tem_writemsdata1(char* LockNo, char* TimeText, int SerialInHour, int TimeUnit, int TimeLength,
                     int LostFlag) {
  // A library reads no further than its 193-byte buffers.
  const size_t lockNoBytes = strnlen(LockNo, kVeskWriteBufferSize);
  const size_t timeTextBytes = strnlen(TimeText, kVeskWriteBufferSize);
  // strnlen gives the full buffer size when it finds no NUL, so the less-than tests record such a
  // text as unterminated.
  FakeLibrary().Writes.push_back(
      {std::string(LockNo, lockNoBytes), std::string(TimeText, timeTextBytes),
       lockNoBytes < kVeskWriteBufferSize, timeTextBytes < kVeskWriteBufferSize, SerialInHour,
       TimeUnit, TimeLength, LostFlag});
  return Next(FakeLibrary().WriteResults);
}

int tem_readmsdata1(char* LockNo, char* CardData) {
  TFakeLibrary& library = FakeLibrary();
  ++library.Reads;
  // Must come before the fills, which overwrite the buffers. The flag is only ever lowered here,
  // so one unzeroed read stays visible until the reset.
  if (!AllZero(LockNo) || !AllZero(CardData)) library.ReadBuffersZeroFilled = false;
  Fill(LockNo, library.ReadLockNoBytes);
  Fill(CardData, library.ReadCardDataBytes);
  return Next(library.ReadResults);
}

}  // extern "C"
