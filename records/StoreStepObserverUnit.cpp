#include "records/StoreStepObserverUnit.h"

#include <atomic>

namespace {

std::atomic<TStoreStepObserver*> observer{nullptr};

}  // namespace

void SetStoreStepObserver(TStoreStepObserver* newObserver) { observer.store(newObserver); }

void TellStoreStep(TStoreStep step, bool ok) noexcept {
  TStoreStepObserver* current = observer.load();
  if (current == nullptr) return;
  try {
    current->StoreStepEnded(step, ok);
  } catch (...) {
    // The observer loses this report; the store goes on.
  }
}
