/*
 * Polls the encoder port from the event loop and passes its state to the desk state, skipping a
 * turn whenever the encoder is busy.
 */
#include "shell/EncoderPortSamplerUnit.h"

#include <mutex>

#include "common/TimedMutexUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "monitor/DeskStateUnit.h"

TEncoderPortSampler::TEncoderPortSampler(TBaseDoorlock* device, TDeskState* desk)
    : device_(device), desk_(desk) {
  QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Report(); });
}

void TEncoderPortSampler::Start(std::chrono::milliseconds interval) {
  // The timer first fires after a full interval, so the single shot below supplies the early
  // sample.
  timer_.start(interval);
  // Context timer_: a first sample still pending when the sampler goes is dropped.
  QTimer::singleShot(0, &timer_, [this] { Report(); });
}

std::optional<bool> TEncoderPortSampler::Sample() const {
  if (device_ == nullptr) return std::nullopt;
  // The lock is held until IsPortOpen has returned, so no card job can start in between.
  const std::unique_lock<TTimedMutex> job(DoorlockJobLock(), std::try_to_lock);
  if (!job.owns_lock()) return std::nullopt;
  return device_->IsPortOpen();
}

void TEncoderPortSampler::Report() {
  // The condition tests whether a sample exists, not its value: a closed port is reported as
  // false, while no sample leaves the desk state unchanged.
  if (const std::optional<bool> open = Sample()) desk_->ReportEncoderPort(*open);
}
