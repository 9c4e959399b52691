#pragma once

#include <QTimer>
#include <chrono>
#include <optional>

class TBaseDoorlock;
class TDeskState;

// Carries the encoder port's state into the desk state, where the status port
// reads it: sampled at the event loop's first turn after Start, then once per
// interval. A sample never waits: while a card job holds DoorlockJobLock()
// the port is not asked and the last sample stands, so the UI loop never
// waits on a card job.
//
// UI thread only (the timer runs on the thread that made the sampler). The
// device and the desk state must outlive it. Nothing fails.
class TEncoderPortSampler {
 public:
  // `device` may be null (a routing desk without an encoder): nothing is
  // ever sampled then. `desk` is not null.
  TEncoderPortSampler(TBaseDoorlock* device, TDeskState* desk);
  TEncoderPortSampler(const TEncoderPortSampler&) = delete;
  TEncoderPortSampler& operator=(const TEncoderPortSampler&) = delete;

  // Reports a sample at the loop's next turn, then every `interval` until
  // the sampler is destroyed.
  void Start(std::chrono::milliseconds interval);

  // The port's state without waiting: nullopt while a card job holds the
  // encoder, and always without an encoder. The service supervisor asks it
  // too.
  std::optional<bool> Sample() const;

 private:
  // Reports a sample to the desk state; nothing when there is none.
  void Report();

  TBaseDoorlock* const device_;
  TDeskState* const desk_;
  QTimer timer_;
};
