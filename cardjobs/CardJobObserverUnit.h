#pragma once

#include <chrono>

#include "cardjobs/CardJobServiceUnit.h"

enum class TCardJobKind {
  kIssue,
  kRead,
  kErase,
  // Requests a front end answers without a card job (reported by the front
  // end itself): a key delete, which only logs the guest's leaving, and a
  // request refused before any job (bad fields, another key coder, a card
  // kind not served). Done is true for a key delete that was noted.
  kKeyDelete,
  kRefused,
};

// How one card job ended, as the card-job service tells its observer.
struct TCardJobOutcome {
  TCardJobFrontEnd FrontEnd = TCardJobFrontEnd::kUnnamed;
  TCardJobKind Kind = TCardJobKind::kIssue;
  bool Done = false;  // the card was written, read or erased
  TCardJobFailure Failure = TCardJobFailure::kNone;
  // The job ended with an exception from the device or the store (Done is
  // false and Failure says nothing more). For an issue this is the encoder
  // driver failing to save its issue counter: the store throws nothing.
  bool Raised = false;
  bool IsCopy = false;  // an issue of another card for the room's current stay
  // From the job's start (before it waits for DoorlockJobLock()) to its end.
  std::chrono::nanoseconds Duration{0};
};

// Told of every card job of every front end, once, when the job has ended
// (also a job that did not start, and one whose device or store threw).
// Called on the thread that ran the job, with no lock of the job held: an
// observer must be thread-safe, must not wait for a card job and must not
// throw (it is called while an exception may be leaving the job).
class TCardJobObserver {
 public:
  virtual ~TCardJobObserver() = default;
  virtual void CardJobEnded(const TCardJobOutcome& outcome) = 0;
};

// Installs the process-wide observer (nullptr: none). Not owned: it must
// outlive every card job, also one on a connection thread left behind at
// shut-down, so the program installs one that is never freed. Safe to call
// from any thread; a job that is ending meanwhile tells the old or the new one.
void SetCardJobObserver(TCardJobObserver* observer);

// The observer installed now, or nullptr.
TCardJobObserver* CardJobObserver();

// Tells the observer installed now, if any, of `outcome`; an exception from
// it is swallowed (it loses that report only). For front ends that answer a
// request without a card job (kKeyDelete, kRefused).
void TellCardJobObserver(const TCardJobOutcome& outcome) noexcept;
