#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// What EncoderBench does with the encoder library, without a window: which
// port index a typed port name selects, how the write fields become the
// library's arguments, what each button press calls, shows and enables.
// TForm1 forwards each click here and shows the outcome in the order the
// click prescribes.
//
// Calls the four functions of dllunit.h directly: nothing is retried, nothing
// is stored. Text comes in and goes out as UTF-8; the library sees GBK.
//
// Not thread-safe: the UI thread only.
// Failures: a library code is a result, not an error. A write field that is
// not a 32-bit decimal integer throws TVeskError (see TextToInt32); a text
// too long for its buffer is refused in the outcome, before any call.

// Which of the buttons that change state are usable. The port selector and
// Button1 always are.
struct TBenchButtons {
  bool Button5 = false;  // read
  bool Button4 = false;  // write
  bool Button7 = true;   // release the port
  bool operator==(const TBenchButtons&) const = default;
};

// The texts a read puts into the edits, UTF-8.
struct TBenchCard {
  std::string LockNo;    // Edit1 and Edit3
  std::string SerialNo;  // Edit2: the first 10 characters of the card data
  std::string TimeText;  // Edit4: the first 8 characters of the card data
  bool operator==(const TBenchCard&) const = default;
};

// The write panel's texts as typed, UTF-8.
struct TBenchWriteFields {
  std::string LockNo;        // Edit3
  std::string TimeText;      // Edit4
  std::string SerialInHour;  // Edit5
  std::string TimeUnit;      // Edit6
  std::string TimeLength;    // Edit7
  std::string LostFlag;      // Edit8
};

// What one button press leaves for the window to show.
struct TBenchOutcome {
  // False when the press was refused before the library was called: only
  // MessageText is set, and nothing else changes.
  bool Called = false;
  int Result = 0;                  // the library's code
  std::string MessageText;         // the message box's text
  std::string StatusText;          // the status bar's text (Called only)
  std::optional<TBenchCard> Card;  // ReadCard: what the edits receive, whatever Result is
};

// The port selector's list; entry i is port index i.
inline constexpr std::array<std::string_view, 4> kBenchPortNames = {"COM1", "COM2", "COM3", "COM4"};
// The baud rate of every mif_selecom call.
inline constexpr int kBenchBaudRate = 9600;

// The index of the entry of kBenchPortNames that equals `portText` exactly
// (letter case included), or -1 when none does.
int BenchPortIndex(std::string_view portText);

// `text` as a 32-bit signed decimal integer: an optional '+' or '-' and digits,
// nothing else (no blanks). Otherwise throws TVeskError with the text
// "'<text>' is not a valid integer value".
int TextToInt32(const std::string& text);

class TEncoderBench {
 public:
  TEncoderBench() = default;
  TEncoderBench(const TEncoderBench&) = delete;
  TEncoderBench& operator=(const TEncoderBench&) = delete;

  // Button1: mif_selecom(BenchPortIndex(portText), 9600). Result 0 makes
  // reading usable; Button7 is usable afterwards whatever the result.
  TBenchOutcome InitPort(std::string_view portText);

  // Button5: tem_readmsdata1 into zero-filled buffers, taking at most 8 and
  // 41 bytes up to the first NUL. The card texts are set whatever the result
  // (empty when the library wrote nothing). Result 0 makes writing usable,
  // any other result makes it unusable.
  TBenchOutcome ReadCard();

  // Button4: checks that the lock number and the time text fit their buffers
  // (192 GBK bytes each; refused otherwise), converts the four integer fields
  // in order (throws at the first that is not an integer), then calls
  // tem_writemsdata1. Leaves the buttons as they are.
  TBenchOutcome WriteCard(const TBenchWriteFields& fields);

  // Button7: mif_closecom(); reading and writing become unusable.
  TBenchOutcome ReleasePort();

  const TBenchButtons& Buttons() const { return buttons_; }

 private:
  TBenchButtons buttons_;
};
