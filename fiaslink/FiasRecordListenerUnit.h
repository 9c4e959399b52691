#pragma once

// Told of every whole record the FIAS link receives, on any of its
// connections (link records such as LS and LA included), on the connection's
// reader thread. A listener must be thread-safe, must not wait and must not
// throw; it sees no content of the record.
class TFiasRecordListener {
 public:
  virtual ~TFiasRecordListener() = default;
  virtual void FiasRecordReceived() = 0;
};

// Installs the process-wide listener (nullptr: none). Not owned: it must
// outlive every connection of the link, also one left behind at shut-down.
// Safe to call from any thread.
void SetFiasRecordListener(TFiasRecordListener* listener);

// Tells the listener installed now, if any; an exception from it is swallowed.
void TellFiasRecordReceived() noexcept;
