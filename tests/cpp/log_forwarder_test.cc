/*
 * Checks a bounded queue that hands log records to a callback on its own delivery thread. submit()
 * does not wait: it queues the record, or returns false and counts a drop when the queue is full
 * or stopped. start() begins delivery, wait_until_delivered() blocks until the queued records have
 * reached the callback, and stop() delivers the rest and joins the thread. The sink gathers what
 * arrives, and its two promises let a test hold the delivery thread at a known point.
 */
#include "core/log/forwarder.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::log {
namespace {

Record record_of(const std::string& message) { return Record{Level::Warn, "korvel_core::forwarder_test", message}; }

// Collects what the delivery thread hands over; the first batch can be held until released.
class Sink {
 public:
  explicit Sink(bool hold_first_batch) : holding_(hold_first_batch) {}

  void deliver(std::span<const OwnedRecord> batch) {
    {
      // The lock ends with this block, before the wait below, so messages() does not block while a
      // batch is held.
      std::lock_guard lock(mutex_);
      for (const OwnedRecord& r : batch) messages_.push_back(r.message);
    }
    if (holding_) {
      holding_ = false;  // only the delivery thread reads it after construction
      entered_.set_value();
      release_.get_future().wait();
    }
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  bool holding_;
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
};

TEST(LogForwarder, QueuesBeforeStartAndDeliversInOrderOnceStarted) {
  Sink sink(false);
  Forwarder forwarder(8, [&](std::span<const OwnedRecord> b) { sink.deliver(b); });
  forwarder.wait_until_delivered();  // not running: returns at once
  for (const char* m : {"a", "b", "c"}) EXPECT_TRUE(forwarder.submit(record_of(m)));
  EXPECT_TRUE(sink.messages().empty());
  forwarder.start();
  forwarder.submit(record_of("d"));
  forwarder.wait_until_delivered();
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(forwarder.dropped(), 0u);
}

TEST(LogForwarder, AFullQueueDropsAndCountsWithoutWaitingForTheConsumer) {
  Sink sink(true);
  Forwarder forwarder(4, [&](std::span<const OwnedRecord> b) { sink.deliver(b); });
  forwarder.start();
  forwarder.submit(record_of("held"));
  // Without this wait "held" might still sit in the queue and take one of the 4 slots. With it,
  // the 7 records below give 4 accepted and 3 dropped whatever the timing.
  sink.entered_.get_future().wait();  // the consumer is stuck inside its first batch
  std::vector<bool> accepted;
  for (int i = 0; i < 7; ++i) accepted.push_back(forwarder.submit(record_of("r" + std::to_string(i))));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_EQ(forwarder.dropped(), 3u);
  // The release must come before wait_until_delivered(), which would otherwise wait for a batch
  // that cannot finish.
  sink.release_.set_value();
  forwarder.wait_until_delivered();
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"held", "r0", "r1", "r2", "r3"}));
}

TEST(LogForwarder, StopDeliversWhatWasQueuedJoinsAndRefusesLaterRecords) {
  // Declared before the forwarders so that it outlives them; their callbacks hold a reference to
  // it.
  Sink sink(false);
  Forwarder never_started(4, [&](std::span<const OwnedRecord> b) { sink.deliver(b); });
  never_started.stop();
  never_started.stop();
  never_started.start();  // a stopped forwarder stays stopped
  EXPECT_FALSE(never_started.submit(record_of("late")));

  Forwarder forwarder(16, [&](std::span<const OwnedRecord> b) { sink.deliver(b); });
  for (const char* m : {"a", "b"}) forwarder.submit(record_of(m));
  forwarder.start();
  forwarder.stop();
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(forwarder.submit(record_of("after stop")));
  forwarder.stop();
  forwarder.wait_until_delivered();
  // The record refused after stop() counts as dropped.
  EXPECT_EQ(forwarder.dropped(), 1u);
  EXPECT_EQ(sink.messages().size(), 2u);
}

}  // namespace
}  // namespace korvel::log
