/*
 * Drives the events hub with sinks whose timing and answers the test scripts, then checks the
 * counters and the batches that came out. The fixture parses a JSON config, builds the hub with
 * one scripted sink per configured sink, and keeps a handle on each script. Tests publish, hold a
 * sink inside its delivery call where they need a known state, and shut the hub down before
 * reading final numbers. Script state is guarded by its own mutex, because deliveries run on
 * threads other than the test's.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/events/hub.h"

namespace korvel::events {
namespace {

using namespace std::chrono_literals;

// A sink the test controls: it records batches, can be held inside `deliver`, and answers with a
// scripted outcome.
struct Script {
  std::mutex mu;
  // Signals both ways: the sink announces entry and exit, the test announces release. With
  // differing waiters on one variable, notify_all is needed.
  std::condition_variable cv;
  bool hold = false;
  size_t inside = 0;  // calls currently held
  std::vector<std::vector<SharedEvent>> batches;
  std::vector<DeliveryOutcome> outcomes;  // consumed in order; Delivered when empty
};

class ScriptedSink final : public EventSink {
 public:
  explicit ScriptedSink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    std::unique_lock lock(s_->mu);
    // Recorded before the hold, so a retried batch appears once per attempt.
    s_->batches.emplace_back(batch.begin(), batch.end());
    ++s_->inside;
    s_->cv.notify_all();
    // Waiting releases the mutex, which lets the test flip the flag or look at the script while
    // the call is held.
    s_->cv.wait(lock, [&] { return !s_->hold; });
    --s_->inside;
    s_->cv.notify_all();
    if (s_->outcomes.empty()) return DeliveryOutcome::delivered();
    DeliveryOutcome out = s_->outcomes.front();
    s_->outcomes.erase(s_->outcomes.begin());
    return out;
  }

 private:
  // Shared with the fixture, so a delivery thread that the hub has detached can still use the
  // script after the fixture is gone.
  std::shared_ptr<Script> s_;
};

struct Fixture {
  std::vector<std::shared_ptr<Script>> scripts;
  std::shared_ptr<EventsHub> hub;

  explicit Fixture(std::string_view config_text) {
    auto parsed = parse_events_config(config_text);
    auto& config = std::get<EventsConfig>(parsed);
    for (size_t i = 0; i < config.sinks.size(); ++i) scripts.push_back(std::make_shared<Script>());
    size_t next = 0;
    auto built = EventsHub::build(config, [&](const SinkConfig&, std::string_view) {
      // Relies on the factory being called in config order, so that scripts[i], stats()[i] and the
      // i-th configured sink belong together.
      return std::variant<std::unique_ptr<EventSink>, std::string>(std::make_unique<ScriptedSink>(scripts[next++]));
    });
    hub = std::get<std::shared_ptr<EventsHub>>(std::move(built));
  }

  void hold(size_t i, bool on) {
    std::lock_guard lock(scripts[i]->mu);
    scripts[i]->hold = on;
    scripts[i]->cv.notify_all();
  }
  // Returns once a batch has been taken from the queue and is held in deliver. Events published
  // after that wait in the queue, which makes their count predictable.
  void wait_inside(size_t i) {
    std::unique_lock lock(scripts[i]->mu);
    scripts[i]->cv.wait(lock, [&] { return scripts[i]->inside > 0; });
  }
};

std::string sinks(std::string body) { return R"({"sinks":[)" + body + "]}"; }
// The extra text is spliced in after the last member, so it has to start with its own comma.
std::string http(std::string name, std::string extra = "") {
  return R"({"kind":"http","name":")" + name + R"(","url":"https://x","allow":["x"])" + extra + "}";
}

JobEvent event(EventKind kind, std::string id = "j", std::optional<std::string> ns = std::nullopt) {
  return new_job_event(kind, std::move(id), std::move(ns), "q", "t");
}

// Adds the five counters in which an event can end. Tests compare the sum with the number
// published to show that no event is lost or counted twice.
uint64_t settled_sum(const SinkStatsSnapshot& s) {
  return s.delivered + s.dropped_buffer_full + s.dropped_rejected + s.dropped_failed + s.dropped_shutdown;
}

TEST(EventsHubTest, AFullQueueDropsWithoutBlockingThePublisher) {
  Fixture f(sinks(http("h", R"(,"delivery":{"buffer":1})")));
  f.hold(0, true);
  f.hub->publish(event(EventKind::Started, "a"));
  f.wait_inside(0);
  f.hub->publish(event(EventKind::Started, "b"));
  f.hub->publish(event(EventKind::Started, "c"));
  auto s = f.hub->stats()[0];
  EXPECT_EQ(s.name, "h");
  EXPECT_EQ(s.kind, "http");
  EXPECT_EQ(s.dropped_buffer_full, 1u);
  // Event a is held in deliver and b fills the one-place buffer, so c is dropped. The held event
  // still counts as queued, hence 2 and not 1.
  EXPECT_EQ(s.queued, 2u);
  f.hold(0, false);
  f.hub->shutdown(10s);
  s = f.hub->stats()[0];
  EXPECT_EQ(s.delivered, 2u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(settled_sum(s), 3u);
  // Published after shutdown: counted, never queued.
  f.hub->publish(event(EventKind::Started, "d"));
  EXPECT_EQ(f.hub->stats()[0].dropped_shutdown, 1u);
}

TEST(EventsHubTest, WaitingEventsGoInBatchesOfAtMostMaxBatch) {
  Fixture f(sinks(http("h", R"(,"delivery":{"max_batch":1000})")));
  f.hold(0, true);
  f.hub->publish(event(EventKind::Started, "first"));
  f.wait_inside(0);
  for (int i = 0; i < 2500; ++i) f.hub->publish(event(EventKind::Completed, std::to_string(i)));
  f.hold(0, false);
  f.hub->shutdown(10s);
  std::vector<size_t> sizes;
  for (const auto& b : f.scripts[0]->batches) sizes.push_back(b.size());
  // The first event went out alone because the sink was held before the others were published. The
  // 2500 waiting then split into 1000, 1000 and 500.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1000, 1000, 500}));
  EXPECT_EQ(f.scripts[0]->batches[1][0]->job_id, "0");  // oldest first
  EXPECT_EQ(f.hub->stats()[0].delivered, 2501u);
}

TEST(EventsHubTest, OutcomesSettleAsRejectedFailedOrDeliveredAfterRetries) {
  Fixture f(sinks(http("reject") + "," + http("fail", R"(,"delivery":{"max_attempts":1})") + "," +
                  http("retry", R"(,"delivery":{"max_attempts":3})")));
  f.scripts[0]->outcomes = {DeliveryOutcome::reject("HTTP 404")};
  f.scripts[1]->outcomes = {DeliveryOutcome::retry("HTTP 503")};
  // Two scripted retries use up the list, and the third call finds it empty and answers delivered.
  // That makes three recorded batches within max_attempts of 3.
  f.scripts[2]->outcomes = {DeliveryOutcome::retry("HTTP 503"), DeliveryOutcome::retry("HTTP 503")};
  f.hub->publish(event(EventKind::Completed));
  // The generous limit leaves room for the pauses between attempts; shutdown finishes pending
  // retries before it returns.
  f.hub->shutdown(30s);
  const auto s = f.hub->stats();
  EXPECT_EQ(s[0].dropped_rejected, 1u);
  // With max_attempts of 1 the first retry answer is also the last, so the event counts as failed
  // after a single call.
  EXPECT_EQ(s[1].dropped_failed, 1u);
  EXPECT_EQ(f.scripts[1]->batches.size(), 1u);
  EXPECT_EQ(s[2].delivered, 1u);
  EXPECT_EQ(f.scripts[2]->batches.size(), 3u);
}

TEST(EventsHubTest, FiltersAndPayloadStripping) {
  Fixture f(sinks(http("failed", R"(,"filter":{"types":["job.failed"]})") + "," +
                  http("default_ns", R"(,"filter":{"namespaces":["default"]},"include_payload":true)") + "," +
                  http("plain")));
  // One sink asking for payloads is enough to make this true for the whole hub.
  EXPECT_TRUE(f.hub->wants_payload());
  JobEvent e = event(EventKind::Failed);
  e.payload = Bytes{1, 2};
  f.hub->publish(std::move(e));
  f.hub->publish(event(EventKind::Retrying));
  f.hub->publish(event(EventKind::Dead, "other", "tenant"));
  f.hub->shutdown(10s);
  const auto s = f.hub->stats();
  // Three events are published: failed and retrying in the default namespace, dead in another. The
  // type filter passes one, the namespace filter two, and the unfiltered sink all three.
  EXPECT_EQ(s[0].delivered, 1u);
  EXPECT_EQ(s[1].delivered, 2u);
  EXPECT_EQ(s[2].delivered, 3u);
  // Both sinks got the same failed event first, so these two entries are copies of one event with
  // and without its bytes.
  const SharedEvent& with = f.scripts[1]->batches[0][0];
  const SharedEvent& without = f.scripts[2]->batches[0][0];
  EXPECT_TRUE(with->payload);
  EXPECT_FALSE(without->payload);
  EXPECT_EQ(event_id(*with), event_id(*without));
}

TEST(EventsHubTest, ShutdownCountsWhatAStuckSinkHoldsAndDetachesIt) {
  Fixture f(sinks(http("stuck")));
  f.hold(0, true);
  for (int i = 0; i < 4; ++i) f.hub->publish(event(EventKind::Completed, std::to_string(i)));
  f.wait_inside(0);
  // A zero limit gives the held call no time to finish, so the events it holds and those behind
  // it, four in total, are all counted as dropped at shutdown.
  f.hub->shutdown(0s);
  f.hub->shutdown(10s);  // a second call does nothing
  const auto s = f.hub->stats()[0];
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.dropped_shutdown, 4u);
  EXPECT_EQ(settled_sum(s), 4u);
  // The detached thread's later settlement changes nothing.
  f.hold(0, false);
  {
    std::unique_lock lock(f.scripts[0]->mu);
    f.scripts[0]->cv.wait(lock, [&] { return f.scripts[0]->inside == 0; });
  }
  EXPECT_EQ(f.hub->stats()[0].delivered, 0u);
}

TEST(EventsHubTest, BuildFailuresNameTheSink) {
  auto parsed = parse_events_config(sinks(http("a") + "," + http("b")));
  auto built = EventsHub::build(std::get<EventsConfig>(parsed), [](const SinkConfig& c, std::string_view) {
    // A string from the factory means failure; the hub puts the sink's name in front of it.
    if (sink_common(c).name == "b") return std::variant<std::unique_ptr<EventSink>, std::string>("no luck");
    return std::variant<std::unique_ptr<EventSink>, std::string>(std::make_unique<ScriptedSink>(std::make_shared<Script>()));
  });
  EXPECT_EQ(std::get<ConfigError>(built).to_string(), "events sink 'b': no luck");
}

TEST(EventsHubTest, BackoffCapsDoubleUpToTenSeconds) {
  const int64_t caps[] = {100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000};
  // The cap is 100 ms doubled k - 1 times: k = 7 gives 6400, while k = 8 would give 12800 and is
  // cut to 10000.
  for (uint32_t k = 1; k <= 10; ++k) EXPECT_EQ(backoff_cap(k).count(), caps[k - 1]) << k;
  // A huge attempt number must stay at the cap and not wrap around through an oversized shift.
  EXPECT_EQ(backoff_cap(4000000000u).count(), 10000);
}

}  // namespace
}  // namespace korvel::events
