#include "cardjobs/CardJobObserverUnit.h"

#include <atomic>

namespace {

std::atomic<TCardJobObserver*> observer{nullptr};

}  // namespace

void SetCardJobObserver(TCardJobObserver* newObserver) { observer.store(newObserver); }

TCardJobObserver* CardJobObserver() { return observer.load(); }

void TellCardJobObserver(const TCardJobOutcome& outcome) noexcept {
  TCardJobObserver* current = observer.load();
  if (current == nullptr) return;
  try {
    current->CardJobEnded(outcome);
  } catch (...) {
    // An observer that breaks its promise loses this report, not the request.
  }
}
