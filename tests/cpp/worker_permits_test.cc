// Permits remember how long they are held: the moving average the poller uses to tell whether the
// room that running jobs hold frees soon.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/worker/permits.h"

namespace korvel::testing {
namespace {

using std::chrono::milliseconds;

TEST(SemaphoreHold, FollowsHowLongPermitsAreHeld) {
  auto semaphore = worker::Semaphore::make(2);
  EXPECT_EQ(semaphore->typical_hold().count(), 0) << "nothing given back yet";

  worker::Permit held = semaphore->try_acquire();
  ASSERT_TRUE(held.held());
  worker::Permit moved;
  moved = std::move(held);  // a permit handed on keeps the time it was taken
  std::this_thread::sleep_for(milliseconds(50));
  moved.release();
  const auto long_hold = semaphore->typical_hold();
  EXPECT_GE(long_hold, milliseconds(50));

  for (int i = 0; i < 60; ++i) semaphore->acquire().release();
  EXPECT_LT(semaphore->typical_hold(), long_hold) << "short holds bring the average down";
  EXPECT_GT(semaphore->typical_hold().count(), 0);
  EXPECT_EQ(semaphore->available(), 2u);
}

}  // namespace
}  // namespace korvel::testing
