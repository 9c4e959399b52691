#pragma once

// The record store's steps, as its observer is told them.
enum class TStoreStep {
  kOpen,      // opening the database (or checking the one that is open)
  kLookUp,    // reading a room's start time
  kRoomTime,  // storing a room's start time
  kAddRoom,   // inserting a room row
  kRecord,    // inserting an issued-card record
  kGroup,     // beginning or committing a card issue's group of steps
};

// Told of each step of the process-wide record store once it has ended, ok
// or failed (the history reads and index builds are not steps). Called on the
// thread of the operation while the store's lock is held: an observer must be
// thread-safe, take only leaf locks, never call the store and never throw.
class TStoreStepObserver {
 public:
  virtual ~TStoreStepObserver() = default;
  virtual void StoreStepEnded(TStoreStep step, bool ok) = 0;
};

// Installs the process-wide observer (nullptr: none). Not owned: it must
// outlive every store operation, also one on a thread left behind at
// shut-down. Safe to call from any thread.
void SetStoreStepObserver(TStoreStepObserver* observer);

// Tells the observer installed now, if any; an exception from it is swallowed.
void TellStoreStep(TStoreStep step, bool ok) noexcept;
