#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/TimedMutexUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "monitor/DeskStateUnit.h"
#include "shell/EncoderPortSamplerUnit.h"

namespace {

// A device whose port is open or closed as the test sets it.
class TPortDoorlock : public TBaseDoorlock {
 public:
  bool IsPortOpen() override { return open.load(); }
  std::atomic<bool> open{true};
};

// While a card job holds the encoder a sample answers at once with none (the
// last report stands) instead of waiting for the job; once the job has ended
// the port is asked again. Without an encoder there is never a sample.
TEST(EncoderPortSamplerTest, ASampleNeverWaitsForACardJob) {
  TPortDoorlock device;
  TDeskState desk;
  const TEncoderPortSampler sampler(&device, &desk);
  EXPECT_EQ(sampler.Sample(), std::optional<bool>(true));

  std::promise<void> held;
  std::promise<void> sampled;
  std::thread job([&device, &held, future = sampled.get_future()] {
    const std::scoped_lock lock(DoorlockJobLock());
    device.open = false;  // the job's own view of the port, not yet sampled
    held.set_value();
    // Bounded: a sample that waited for the lock gets it here and answers false.
    (void)future.wait_for(std::chrono::seconds(10));
  });
  held.get_future().wait();
  EXPECT_EQ(sampler.Sample(), std::nullopt);
  sampled.set_value();
  job.join();
  EXPECT_EQ(sampler.Sample(), std::optional<bool>(false));

  const TEncoderPortSampler withoutEncoder(nullptr, &desk);
  EXPECT_EQ(withoutEncoder.Sample(), std::nullopt);
}

}  // namespace
