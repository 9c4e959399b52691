#include "cardjobs/CardJobObserverUnit.h"

#include <atomic>

namespace {

std::atomic<TCardJobObserver*> observer{nullptr};

}  // namespace

void SetCardJobObserver(TCardJobObserver* newObserver) { observer.store(newObserver); }

TCardJobObserver* CardJobObserver() { return observer.load(); }
