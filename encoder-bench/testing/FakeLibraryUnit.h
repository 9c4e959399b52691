#pragma once

#include <string>
#include <utility>
#include <vector>

// A stand-in for libveskcom32.so in EncoderBench's unit tests: the four C
// functions of encoder-bench/dllunit.h, defined in this module, record their arguments
// and return what the test queued. Test code only; single-threaded.

struct TFakeWriteCall {
  std::string LockNo;               // bytes up to the NUL (GBK)
  std::string TimeText;             // bytes up to the NUL
  bool LockNoTerminated = false;    // a NUL within the 193-byte buffer
  bool TimeTextTerminated = false;  // a NUL within the 193-byte buffer
  int SerialInHour = 0;
  int TimeUnit = 0;
  int TimeLength = 0;
  int LostFlag = 0;
};

struct TFakeLibrary {
  // Next results, front first; 0 once a queue is empty.
  std::vector<int> SelecomResults, ClosecomResults, WriteResults, ReadResults;
  // What tem_readmsdata1 copies into its buffers, byte for byte: no NUL is
  // added, so a text of 8 (or 41) bytes and more arrives unterminated.
  std::string ReadLockNoBytes;
  std::string ReadCardDataBytes;

  std::vector<std::pair<int, int>> Selecoms;  // (port, baud) per call
  int Closecoms = 0;
  std::vector<TFakeWriteCall> Writes;
  int Reads = 0;
  // Every read found both buffers zero-filled over kVeskReadBufferSize bytes.
  bool ReadBuffersZeroFilled = true;
};

// The test program's one fake library, fresh after ResetFakeLibrary().
TFakeLibrary& FakeLibrary();
void ResetFakeLibrary();
