#pragma once

#include "simulator/SimStateUnit.h"

// How the simulated encoder answers each of the four library functions, as
// rules over its state. Pure functions; the library runs them under its locks.

// Result codes. 0 is success, as for every encoder library; the others are
// this simulator's own.
inline constexpr int kSimOk = 0;
inline constexpr int kSimPortNotOpen = 1;  // write or read with the port closed
inline constexpr int kSimNoCard = 2;       // write or read with the slot empty
inline constexpr int kSimBlankCard = 3;    // read of a card never written
inline constexpr int kSimBadArgument = 4;  // null pointer, text without a NUL in its 193
                                           // bytes, port outside 0..11, baud not 9600,
                                           // SerialInHour outside 0..63, TimeLength < 0
inline constexpr int kSimFailure = 5;      // the simulator itself failed (out of memory)

inline constexpr int kSimPortCount = 12;
inline constexpr int kSimBaudRate = 9600;

// Pops the next queued result of `function`. A queued code other than 0 is
// returned in place of the call's own outcome and the call has no other
// effect; a queued 0 lets the call run by its rules.
bool TakeQueuedFailure(TSimState& state, TSimFunction function, int* code);

int SimSelecom(TSimState& state, int port, int baud);
// Closes the port; success also when it was not open.
int SimClosecom(TSimState& state);
// Records the arguments as the last write (texts cut at the first NUL or at
// 193 bytes), then writes the card when the port is open and a card lies in
// the slot. The card then reads back as:
//   lock number: the last 8 bytes of LockNo, '0' in front up to 8
//   card data:   TimeText cut or '0'-padded to 8, SerialInHour as 2 digits,
//                TimeUnit as 1 digit (0 to 3; any other value 1, days),
//                TimeLength as 3 digits (999 at most), LostFlag as 1 digit (0 or 1)
void RecordSimWrite(TSimState& state, const char* LockNo, const char* TimeText, int SerialInHour,
                    int TimeUnit, int TimeLength, int LostFlag);
int SimWrite(TSimState& state, const char* LockNo, const char* TimeText, int SerialInHour,
             int TimeUnit, int TimeLength, int LostFlag);
// Fills LockNo with the card's 8-byte lock number (no NUL after it when it has
// 8 bytes) and CardData with its card data (a NUL after it when shorter than
// 41 bytes). Writes at most 8 and 41 bytes, and nothing on failure.
int SimRead(const TSimState& state, char* LockNo, char* CardData);
