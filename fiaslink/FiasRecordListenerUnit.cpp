#include "fiaslink/FiasRecordListenerUnit.h"

#include <atomic>

namespace {

std::atomic<TFiasRecordListener*> listener{nullptr};

}  // namespace

void SetFiasRecordListener(TFiasRecordListener* newListener) { listener.store(newListener); }

void TellFiasRecordReceived() noexcept {
  TFiasRecordListener* current = listener.load();
  if (current == nullptr) return;
  try {
    current->FiasRecordReceived();
  } catch (...) {
    // The listener loses this report; the link goes on.
  }
}
