#pragma once

// The encoder maker's library, libveskcom32.so, loaded at program start by both
// programs (a NEEDED entry, found through RUNPATH $ORIGIN). Every function returns
// 0 for success; any other value is only logged or shown in decimal.
//
// Callers pass NUL-terminated GBK text in 193-byte buffers (at most 192 bytes)
// and, for tem_readmsdata1, zero-filled read buffers with room to spare, taking
// at most 8 and 41 bytes of them, each up to its first NUL.
extern "C" {

// Opens serial port `port` (0 for COM1, 1 for COM2, ...) at `baud` (9600).
int mif_selecom(int port, int baud);
// Closes the port.
int mif_closecom(void);
// Writes a card: lock number, time text (yymmddhh), issue number within the hour
// (0-63), time unit (0 hours, 1 days, 2 months, 3 years, other days), length in
// that unit, loss-report flag (1 set, 0 not set).
int tem_writemsdata1(char* LockNo, char* TimeText, int SerialInHour, int TimeUnit, int TimeLength,
                     int LostFlag);
// Reads the card: fills up to 8 bytes of lock number and 41 bytes of card data
// (not necessarily NUL-terminated).
int tem_readmsdata1(char* LockNo, char* CardData);
}

// Sizes shared by every caller of the library.
inline constexpr int kVeskWriteBufferSize = 193;  // 192 bytes of text and a NUL
inline constexpr int kVeskLockNoChars = 8;
inline constexpr int kVeskCardDataChars = 41;
// Read buffers are larger than what is taken from them: a library may add a NUL.
inline constexpr int kVeskReadBufferSize = 64;
