#pragma once

#include <string>

class TOption;

// What the encoder options window does with the options, without the window:
// it remembers the port name in force when it opens and, on OK, stores the
// chosen name and saves the options. Testable without a display.
//
// Threads: UI thread. Each call takes DeviceLock() around its access to the
// options and releases it before returning, so a message box shown afterwards
// never holds it.
class TOptionEdit {
 public:
  // Remembers the current port name as OldPortName. `option` must outlive this.
  explicit TOptionEdit(TOption& option);

  // The port name in force when the window opened.
  const std::string& OldPortName() const { return oldPortName_; }

  // Stores `portName` as it is (no validation) and saves the options, changed
  // or not. Returns true when the name differs from OldPortName, that is when
  // the operator must be told to restart the program. Throws TVeskError when
  // the save fails (the name stays set in memory, as it was assigned before
  // the save).
  [[nodiscard]] bool StorePortName(const std::string& portName);

 private:
  TOption& option_;
  std::string oldPortName_;
};
