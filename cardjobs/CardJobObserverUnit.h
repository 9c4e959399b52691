#pragma once

#include "cardjobs/CardJobServiceUnit.h"

enum class TCardJobKind {
  kIssue,
  kRead,
  kErase,
};

// How one card job ended, as the card-job service tells its observer.
struct TCardJobOutcome {
  TCardJobFrontEnd FrontEnd = TCardJobFrontEnd::kUnnamed;
  TCardJobKind Kind = TCardJobKind::kIssue;
  bool Done = false;  // the card was written, read or erased
  TCardJobFailure Failure = TCardJobFailure::kNone;
  // The job ended with an exception from the device or the store (Done is
  // false and Failure says nothing more).
  bool Raised = false;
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
