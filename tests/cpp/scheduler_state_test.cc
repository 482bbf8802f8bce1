// The scheduler state: construction, task and queue settings, the in-flight bookkeeping, claim
// tokens and the bounded job channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "core/scheduler/state.h"
#include "core/storage/control.h"
#include "core/worker/settings.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using scheduler::claim_token;
using scheduler::QueueConfigEntry;
using scheduler::SchedulerConfig;
using scheduler::TaskSettings;

// The fixture shares its name with the type under test, so inside this namespace that type has to
// be written as `scheduler::SchedulerState`.
class SchedulerState : public SqliteStorageTest {
 protected:
  // Each call builds a separate scheduler over the same storage, which lets a test compare two of
  // them.
  std::shared_ptr<scheduler::SchedulerState> make(SchedulerConfig config = {}) {
    return scheduler::scheduler_new(storage(), {"default"}, std::move(config), std::nullopt);
  }
};

TEST_F(SchedulerState, NewStateIsEmptyAndOwnedByAFreshSchedulerId) {
  SchedulerConfig config;
  // A batch size of 0 is raised to 1, while one that was left unset stays unset, as `b` shows.
  config.batch_size = 0;
  auto a = make(config);
  auto b = make();
  EXPECT_EQ(a->config.batch_size, 1u);
  EXPECT_FALSE(b->config.batch_size.has_value());
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The remaining
  // 36 characters are the length of a UUID in text form.
  EXPECT_EQ(a->claim_owner.rfind("scheduler-", 0), 0u);
  EXPECT_EQ(a->claim_owner.size(), std::string("scheduler-").size() + 36);
  EXPECT_NE(a->claim_owner, b->claim_owner);
  // The initial value is later than any real time, so a new state has no reschedule coming up.
  EXPECT_EQ(a->next_reschedule_at.load(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(a->listener.has_value());
  EXPECT_FALSE(a->push_disabled.load());
  EXPECT_EQ(a->events_hub, nullptr);
}

TEST_F(SchedulerState, MaxInFlightCountsTheAsyncSlotsOfTheNativePoolOnly) {
  EXPECT_EQ(scheduler::max_in_flight_for(4, 100, false), 104u);
  // Zero async slots still count as one: 4 + 1 = 5.
  EXPECT_EQ(scheduler::max_in_flight_for(4, 0, false), 5u);
  // With the last argument true the async slots are ignored and only the 4 workers count.
  EXPECT_EQ(scheduler::max_in_flight_for(4, 100, true), 4u);
  // The sum saturates; wrapping around would turn the largest setting into a cap of 0.
  EXPECT_EQ(scheduler::max_in_flight_for(std::numeric_limits<uint64_t>::max(), 1, false),
            std::numeric_limits<uint64_t>::max());
}

TEST_F(SchedulerState, RegisteringATaskTwiceKeepsTheSecondSettingsAndOneBreaker) {
  auto state = make();
  TaskSettings first;
  first.breaker_enabled = true;
  first.threshold = 3;
  first.max_retries = 1;
  scheduler::register_circuit_breakers(*state, "t", first);
  TaskSettings second = first;
  second.max_retries = 7;
  second.threshold = 9;
  // The settings in memory are replaced as a whole, but the breaker row written by the first call
  // stays, so the two may disagree on the threshold: 9 in memory, 3 in storage.
  scheduler::register_circuit_breakers(*state, "t", second);
  ASSERT_EQ(state->task_settings.size(), 1u);
  EXPECT_EQ(state->task_settings.at("t").max_retries, 7);
  auto stored = storage::get_circuit_breaker(storage(), "t");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // An existing breaker keeps its configuration.
  EXPECT_EQ((*stored)->threshold, 3);
  // Default settings leave the breaker disabled, and then no row is written at all.
  scheduler::register_circuit_breakers(*state, "plain", TaskSettings{});
  auto none = storage::get_circuit_breaker(storage(), "plain");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SchedulerState, QueueConfigsFillTheQueueTables) {
  struct Case {
    const char* name;
    QueueConfigEntry entry;
    bool codel;
    bool lifo;
  };
  // The entry's values are, in order, the rate limit, the concurrency limit, the CoDel target, the
  // CoDel interval and the dispatch order.
  const Case cases[] = {
      {"empty", {}, false, false},
      {"codel", {std::nullopt, std::nullopt, 100, 1000, std::nullopt}, true, false},
      {"target_only", {std::nullopt, std::nullopt, 50, std::nullopt, std::nullopt}, false, false},
      {"zero_interval", {std::nullopt, std::nullopt, 50, 0, std::nullopt}, false, false},
      {"lifo", {std::nullopt, 3, std::nullopt, std::nullopt, "lifo"}, false, true},
      {"fifo", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "fifo"}, false, false},
      {"rated", {"10/s", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, false},
  };
  auto state = make();
  // All cases go into one state, so the tables fill up together; the check of
  // `newest_first_queues` after the loop depends on that.
  for (const Case& c : cases) {
    ASSERT_TRUE(scheduler::configure_queue(*state, c.name, c.entry).ok()) << c.name;
    EXPECT_TRUE(state->queue_settings.contains(c.name)) << c.name;
    // CoDel is switched on only when both target and interval are given and the interval is above
    // zero.
    EXPECT_EQ(state->codel_settings.contains(c.name), c.codel) << c.name;
    // Only "lifo" gets an entry. "fifo" is the same as having none.
    EXPECT_EQ(state->dispatch_orders.contains(c.name), c.lifo) << c.name;
  }
  EXPECT_EQ(state->queue_settings.at("lifo").max_concurrent, 3);
  ASSERT_TRUE(state->queue_settings.at("rated").rate_limit.has_value());
  EXPECT_EQ(state->queue_settings.at("rated").rate_limit->count, 10);
  EXPECT_EQ(scheduler::newest_first_queues(*state), (std::unordered_set<std::string>{"lifo"}));

  // A rate that cannot be parsed is refused before the queue is entered in the settings, so a
  // failed call leaves no half-configured queue behind.
  QueueConfigEntry bad;
  bad.rate_limit = "fast";
  auto st = scheduler::configure_queue(*state, "bad", bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Config);
  EXPECT_FALSE(state->queue_settings.contains("bad"));
}

TEST_F(SchedulerState, TrackAndUntrackKeepTaskCountsAndClaimTokens) {
  SchedulerConfig config;
  // The cap is needed here: `nothing_in_flight` reports true only for a scheduler that has one.
  config.max_in_flight = 4;
  auto state = make(config);
  EXPECT_TRUE(scheduler::dispatcher::nothing_in_flight(*state));
  // The last two arguments are the attempt and the claim epoch; the epoch is what the stored token
  // encodes.
  scheduler::dispatcher::track_dispatch(*state, "j1", "t", "default", 0, 11);
  scheduler::dispatcher::track_dispatch(*state, "j2", "t", "default", 2, 12);
  // Tracking a job already in flight replaces its record without counting the task twice.
  scheduler::dispatcher::track_dispatch(*state, "j2", "t", "default", 3, 13);
  EXPECT_EQ(scheduler::dispatcher::task_in_flight_count(*state, "t"), 2u);
  EXPECT_EQ(state->dispatcher.in_flight.at("j2").attempt, 3);
  EXPECT_EQ(state->dispatcher.in_flight.at("j2").owner, state->claim_owner);
  EXPECT_EQ(state->claim_tokens->find("j2"), claim_token(13));
  EXPECT_FALSE(scheduler::dispatcher::nothing_in_flight(*state));

  scheduler::dispatcher::untrack(*state, "j1");
  scheduler::dispatcher::untrack(*state, "j2");
  EXPECT_EQ(scheduler::dispatcher::task_in_flight_count(*state, "t"), 0u);
  // The entry is erased when its count reaches zero, so the map does not keep growing with every
  // task name ever run.
  EXPECT_FALSE(state->dispatcher.task_in_flight.contains("t"));
  EXPECT_EQ(state->claim_tokens->size(), 0u);
  EXPECT_TRUE(scheduler::dispatcher::nothing_in_flight(*state));

  // Untracking a job that is not in flight changes no count but still drops its token.
  state->claim_tokens->insert("stray", "x");
  scheduler::dispatcher::untrack(*state, "stray");
  EXPECT_FALSE(state->claim_tokens->find("stray").has_value());

  // Without a cap the drain never ends early.
  auto uncapped = make();
  EXPECT_FALSE(scheduler::dispatcher::nothing_in_flight(*uncapped));
}

TEST_F(SchedulerState, TrackingAJobAgainTakesItOutOfTheRecentlyReleased) {
  auto state = make();
  // Released jobs are held twice, in a map for lookup and in a queue for their order. Tracking
  // must clear the job from both and leave the order of the others alone.
  state->dispatcher.recently_released.emplace("j", scheduler::InFlightRecord{});
  state->dispatcher.released_fifo = {"a", "j", "b"};
  scheduler::dispatcher::track_dispatch(*state, "j", "t", "default", 0, 1);
  EXPECT_FALSE(state->dispatcher.recently_released.contains("j"));
  EXPECT_EQ(state->dispatcher.released_fifo, (std::deque<std::string>{"a", "b"}));
}

TEST(PollInterval, MillisecondsBecomeNanosecondsAndSaturate) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(worker::poll_interval_of(50), nanoseconds(50000000));
  // The maximum times 1,000,000 does not fit in 64 bits, so the result is clamped. 2^63 ms clamps
  // to the same value, which lies within one millisecond of the largest duration.
  const nanoseconds longest = worker::poll_interval_of(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(longest, worker::poll_interval_of(uint64_t{1} << 63));
  EXPECT_GT(longest, nanoseconds::max() - nanoseconds(1000000));
}

// 64 bits split into ten groups of 6 and a rest of 4, padded with two zero bits. For epoch 1 the
// rest is 0001, padded to 000100 = 4, which is 'E'. For the largest epoch the first group is
// 011111 = 31, 'f', and the rest 111100 = 60, '8'.
TEST(ClaimToken, IsElevenUrlSafeCharactersOfTheBigEndianEpoch) {
  // 8 bytes 00 .. 00 01: Base64 "AAAAAAAAAAE=" without the padding.
  EXPECT_EQ(claim_token(1), "AAAAAAAAAAE");
  EXPECT_EQ(claim_token(0), "AAAAAAAAAAA");
  // 7F FF FF FF FF FF FF FF
  EXPECT_EQ(claim_token(std::numeric_limits<int64_t>::max()), "f_________8");
  // FB FF BF ...: the URL-safe alphabet's '-' and '_' in place of '+' and '/'.
  EXPECT_EQ(claim_token(static_cast<int64_t>(0xFBFFBF0000000000ULL)), "-_-_AAAAAAA");
  std::set<std::string> seen;
  // The two large values set bits in the upper bytes, so a token made from the low 32 bits alone
  // would repeat or fail here.
  for (int64_t e : {1LL, 2LL, 3LL, 1LL << 40, (1LL << 62) + 5}) {
    std::string t = claim_token(e);
    EXPECT_EQ(t.size(), 11u);
    EXPECT_EQ(t.find('='), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(ClaimTokenTable, RemoveIfSparesANewerToken) {
  scheduler::ClaimTokenTable table;
  table.insert("j", claim_token(1));
  table.insert("j", claim_token(2));
  // The stored token is already that of epoch 2, so a late cleanup for epoch 1 must not remove it;
  // the token is compared before it is erased.
  table.remove_if("j", claim_token(1));
  EXPECT_EQ(table.find("j"), claim_token(2));
  table.remove_if("j", claim_token(2));
  EXPECT_FALSE(table.find("j").has_value());
}

TEST(JobChannel, IsBoundedAndClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = scheduler::make_job_channel(1);
  // A capacity argument of 1 gives two free slots. The clone made below shares them and adds none,
  // so the third send is refused.
  EXPECT_EQ(tx.free_slots(), 2u);
  Job a;
  a.id = "a";
  Job b;
  b.id = "b";
  Job c;
  c.id = "c";
  EXPECT_EQ(tx.try_send(a), scheduler::SendResult::Sent);
  auto extra = tx.clone();
  EXPECT_EQ(extra.try_send(b), scheduler::SendResult::Sent);
  EXPECT_EQ(tx.try_send(c), scheduler::SendResult::Full);
  EXPECT_EQ(c.id, "c");  // a refused item stays with the sender
  EXPECT_EQ(tx.free_slots(), 0u);
  tx.close();
  EXPECT_FALSE(rx.is_closed());  // a clone still sends
  extra.close();
  // Queued items are still received after the close.
  EXPECT_EQ(rx.recv()->id, "a");
  EXPECT_EQ(rx.recv()->id, "b");
  // Once the last sender has closed and the queue is drained, receiving yields an empty optional,
  // which is how a consumer learns to stop.
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_TRUE(rx.is_closed());
}

TEST(JobChannel, SendingToADroppedReceiverIsClosed) {
  auto [tx, rx] = scheduler::make_job_channel(2);
  { auto gone = std::move(rx); }
  // The receiver was moved into `gone` and destroyed at the closing brace, so the channel is
  // closed although the moved-from `rx` is still in scope.
  Job j;
  EXPECT_EQ(tx.try_send(j), scheduler::SendResult::Closed);
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace korvel::testing
