// Log consumption of topics on every storage backend: cursor reads, leases and their
// acknowledgements (also by concurrent leasers), lag statistics, and the message purge.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "core/storage/sql_common/topic_log.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/topics.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

// Exercises topics consumed as a log, where a subscription reads after its cursor or takes
// messages under timed leases and acknowledges them one by one. The fixture wraps the storage
// calls, and tests compare the message ids that append returned, oldest first, with what reads and
// leases hand out. Leases and purges take the current time as an argument, so tests pass made-up
// times and step past the visibility period without waiting. The purge tests then combine expiry,
// cursors and acknowledgements to show which messages each rule may delete.
constexpr int64_t kVisibility = 30000;

// The wrappers report a failed call through EXPECT and return a neutral value (an empty list,
// false or -1), so the test goes on after a storage error and is still marked as failed.
class StorageTopicLog : public StorageBackendTest {
 public:
  void subscribe(const std::string& topic, const std::string& name, bool log = true) {
    topics::Subscription s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "handle";
    s.queue = "default";
    s.created_at = clock::now_ms();
    s.log = log;
    Status st = storage::register_subscription(storage(), s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }

  // Appends `n` messages to `topic`; their ids, oldest first.
  std::vector<std::string> append(const std::string& topic, int n, std::optional<int64_t> expires_at = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      // The payload is the index cut to one byte, so it repeats after 256 messages; tests tell
      // messages apart by id.
      auto m = storage::append_topic_message(storage(), topic, Bytes{static_cast<uint8_t>(i)}, std::nullopt,
                                             std::nullopt, expires_at);
      EXPECT_TRUE(m.ok()) << m.error().to_string();
      if (m.ok()) ids.push_back(m->id);
    }
    return ids;
  }

  std::vector<std::string> lease(const std::string& topic, const std::string& name, int64_t limit, int64_t now) {
    auto got = storage::lease_topic_messages(storage(), topic, name, limit, kVisibility, now);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? ids_of(*got) : std::vector<std::string>{};
  }

  std::vector<std::string> read(const std::string& topic, const std::string& name, int64_t limit) {
    auto got = storage::read_topic_messages(storage(), topic, name, limit);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? ids_of(*got) : std::vector<std::string>{};
  }

  bool ack(const std::string& topic, const std::string& name, const std::string& id) {
    auto r = storage::ack_message(storage(), topic, name, id);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // True needs both a successful call and a reported change; a call that worked but changed
    // nothing gives false.
    return r.ok() && *r;
  }

  bool nack(const std::string& topic, const std::string& name, const std::string& id) {
    auto r = storage::nack_message(storage(), topic, name, id);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  }

  bool move_cursor(const std::string& topic, const std::string& name, const std::string& cursor) {
    auto r = storage::ack_topic_cursor(storage(), topic, name, cursor);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  }

  int64_t purge(int64_t now, int64_t limit = sql_common::kTopicPurgeLimit) {
    auto n = storage::purge_topic_messages(storage(), now, limit);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    // -1 cannot be mistaken for a count, whereas 0 would satisfy the tests that expect nothing to
    // be deleted.
    return n.ok() ? *n : -1;
  }

  // Stored messages of every topic.
  int64_t messages() {
    return sql_backend() ? scalar("SELECT COUNT(*) FROM topic_messages") : redis_sum("korvel:topic:*", "XLEN");
  }
  // Stored deliveries (lease markers) of every subscription, or of one message.
  int64_t deliveries(const std::string& message_id = "") {
    if (sql_backend()) {
      return scalar("SELECT COUNT(*) FROM topic_deliveries" +
                    (message_id.empty() ? std::string() : " WHERE message_id = '" + message_id + "'"));
    }
    if (message_id.empty()) return redis_sum("korvel:pmdeliv:*", "HLEN");
    int64_t n = 0;
    // HEXISTS gives 0 or 1 for each delivery hash, so the sum is the number of hashes that hold a
    // marker for this message.
    for (const std::string& k : redis_keys("korvel:pmdeliv:*")) n += redis_int(redis::Command("HEXISTS").arg(k).arg(message_id));
    return n;
  }
  // Redis trims only topics that a log subscription reads.
  void read_by_log_on_redis(const std::string& topic) {
    // The added subscription neither moves a cursor nor leases, so it lets expiry work on Redis
    // without bringing the other two purge rules into play.
    if (!sql_backend()) subscribe(topic, "trim-reader");
  }

  static std::vector<std::string> ids_of(const std::vector<topics::TopicMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  }
};

using Ids = std::vector<std::string>;

// ---- Cursor ------------------------------------------------------------------------------------

TEST_P(StorageTopicLog, CursorReadsStartAfterTheCursorAndTheCursorOnlyMovesForward) {
  subscribe("t", "reader");
  Ids m = append("t", 4);
  // A message in another topic must not show up in the reads of "t" below.
  append("other", 1);

  EXPECT_EQ(read("t", "reader", 2), (Ids{m[0], m[1]}));
  EXPECT_EQ(read("t", "reader", 2), (Ids{m[0], m[1]}));  // reading does not move the cursor

  // The cursor names the last consumed message, so after m[1] the next read starts at m[2].
  EXPECT_TRUE(move_cursor("t", "reader", m[1]));
  EXPECT_EQ(read("t", "reader", 10), (Ids{m[2], m[3]}));
  EXPECT_FALSE(move_cursor("t", "reader", m[1]));  // equal
  EXPECT_FALSE(move_cursor("t", "reader", m[0]));  // behind
  EXPECT_EQ(read("t", "reader", 10), (Ids{m[2], m[3]}));
  EXPECT_TRUE(move_cursor("t", "reader", m[3]));
  EXPECT_TRUE(read("t", "reader", 10).empty());
}

TEST_P(StorageTopicLog, FanoutAndUnknownSubscriptionsReadNothing) {
  subscribe("t", "jobs", /*log=*/false);
  Ids m = append("t", 2);
  // An existing fan-out subscription and a name that was never registered must behave alike: no
  // messages, no cursor move and no error.
  for (const char* name : {"jobs", "nobody"}) {
    EXPECT_TRUE(read("t", name, 10).empty()) << name;
    EXPECT_TRUE(lease("t", name, 10, clock::now_ms()).empty()) << name;
    EXPECT_FALSE(move_cursor("t", name, m[1])) << name;
  }
  EXPECT_EQ(deliveries(), 0);
}

// ---- Leases -------------------------------------------------------------------------------------

TEST_P(StorageTopicLog, LeasesHandOutUnleasedOrExpiredMessagesOldestFirst) {
  subscribe("t", "s");
  Ids m = append("t", 3);
  const int64_t now = 1000000;

  EXPECT_EQ(lease("t", "s", 2, now), (Ids{m[0], m[1]}));
  // m[0] and m[1] are leased until now + 30000, so m[2] is the one message left although the limit
  // is 2.
  EXPECT_EQ(lease("t", "s", 2, now + 1), (Ids{m[2]}));
  // At now + 29999 all three leases still run. One millisecond later the first two have ended, so
  // a lease is over at exactly its start plus the visibility period.
  EXPECT_TRUE(lease("t", "s", 2, now + kVisibility - 1).empty());

  // A lease that ran out makes the message leasable again, oldest first, counting attempts.
  EXPECT_EQ(lease("t", "s", 1, now + kVisibility), (Ids{m[0]}));
  if (sql_backend()) {
    EXPECT_EQ(scalar("SELECT attempts FROM topic_deliveries WHERE message_id = '" + m[0] + "'"), 2);
  }

  // A released message is leasable at once.
  EXPECT_TRUE(nack("t", "s", m[2]));
  // The time goes back to now + 2 on purpose: m[2]'s own lease would have run until now + 30001,
  // so the release alone makes it leasable. m[0] is leased until now + 60000 and m[1] until now +
  // 30000, so even a limit of 5 returns just m[2].
  EXPECT_EQ(lease("t", "s", 5, now + 2), (Ids{m[2]}));
  if (sql_backend()) {
    // Releasing a message keeps its attempt count: one for the first lease and one for this one.
    EXPECT_EQ(scalar("SELECT attempts FROM topic_deliveries WHERE message_id = '" + m[2] + "'"), 2);
  }
}

TEST_P(StorageTopicLog, LeasesOfSubscriptionsAreIndependent) {
  subscribe("t", "a");
  subscribe("t", "b");
  Ids m = append("t", 2);
  EXPECT_EQ(lease("t", "a", 5, 100), m);
  EXPECT_EQ(lease("t", "b", 5, 100), m);
}

TEST_P(StorageTopicLog, AnAcknowledgedMessageNeverReturns) {
  subscribe("t", "s");
  Ids m = append("t", 2);
  EXPECT_EQ(lease("t", "s", 1, 100), (Ids{m[0]}));
  EXPECT_TRUE(ack("t", "s", m[0]));
  // An acknowledgement is final: repeating it or releasing the message afterwards reports false.
  EXPECT_FALSE(ack("t", "s", m[0]));
  EXPECT_FALSE(nack("t", "s", m[0]));
  EXPECT_FALSE(ack("t", "s", m[1]));  // never leased
  EXPECT_FALSE(nack("t", "s", m[1]));
  // By now any lease from time 100 has ended, so m[0] stays away because of its acknowledgement
  // and not because of a running lease.
  EXPECT_EQ(lease("t", "s", 5, 100 + 10 * kVisibility), (Ids{m[1]}));
  // m[1] was leased again at 300100 and never acknowledged, so at 600100 it comes back once more
  // while m[0] still does not.
  EXPECT_EQ(lease("t", "s", 5, 100 + 20 * kVisibility), (Ids{m[1]}));
}

// More acknowledged messages in front than one page of the stream holds, and a lease larger than one.
TEST_P(StorageTopicLog, LeasesReachPastPagesOfAcknowledgedMessages) {
  subscribe("t", "s");
  Ids m = append("t", 600);
  Ids first = lease("t", "s", 550, 100);
  ASSERT_EQ(first, Ids(m.begin(), m.begin() + 550));
  for (int i = 0; i < 520; ++i) ASSERT_TRUE(ack("t", "s", m[i]));
  Ids rest(m.begin() + 520, m.end());
  // 520 of the 550 leased messages are acknowledged. The 30 others have leases that end at 100 +
  // kVisibility, and 50 were never leased, so 80 come back, within the limit of 100.
  EXPECT_EQ(lease("t", "s", 100, 100 + kVisibility), rest);
}

TEST_P(StorageTopicLog, AnAcknowledgementAfterTheLeaseRanOutStillCounts) {
  subscribe("t", "s");
  Ids m = append("t", 1);
  EXPECT_EQ(lease("t", "s", 1, 100), m);
  // The acknowledgement takes no time argument. The lease from time 100 ended at 30100, long
  // before the real clock's time, and acknowledging still succeeds because nobody leased the
  // message again.
  EXPECT_TRUE(ack("t", "s", m[0]));
  EXPECT_TRUE(lease("t", "s", 1, 100 + 2 * kVisibility).empty());
}

TEST_P(StorageTopicLog, NonPositiveLimitsTouchNothing) {
  subscribe("t", "s");
  append("t", 2);
  for (int64_t limit : {0, -1}) {
    EXPECT_TRUE(lease("t", "s", limit, 100).empty());
    EXPECT_TRUE(read("t", "s", limit).empty());
  }
  // A refused lease must not leave markers behind either.
  EXPECT_EQ(deliveries(), 0);
}

TEST_P(StorageTopicLog, ConcurrentLeasersGetDisjointMessages) {
  subscribe("t", "s");
  Ids all = append("t", 200);
  constexpr int kThreads = 4;
  std::vector<Ids> got(kThreads);
  std::vector<std::string> errors(kThreads);
  // The latch holds the threads until all four are ready, so that their leases really compete.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // All threads lease at this one time, so no lease can run out during the test, and a message
  // seen twice would mean that two leasers got it.
  const int64_t now = clock::now_ms();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only to its own slot of got and errors, and both vectors have their full
    // size before the threads start, so no lock is needed. t is captured by value because the loop
    // changes it.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      while (true) {
        auto leased = storage::lease_topic_messages(storage(), "t", "s", 3, kVisibility, now);
        if (!leased.ok()) {
          errors[t] = leased.error().to_string();
          return;
        }
        if (leased->empty()) return;
        for (const auto& m : *leased) got[t].push_back(m.id);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // A multiset keeps duplicates, so the comparison below fails for a message handed out twice as
  // well as for one never handed out.
  std::multiset<std::string> seen;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    seen.insert(got[t].begin(), got[t].end());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end()));  // each exactly once
  if (sql_backend()) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_deliveries WHERE attempts = 1"), 200);
  }
  EXPECT_EQ(deliveries(), 200);
}

// ---- Statistics ---------------------------------------------------------------------------------

TEST_P(StorageTopicLog, LogStatsCountTheMessagesAfterTheCursor) {
  subscribe("t", "cursor");
  subscribe("t", "leaser");
  subscribe("t", "jobs", /*log=*/false);
  subscribe("empty", "reader");
  Ids m = append("t", 3);
  // (A Redis stream entry cannot be rewritten: there the age is only checked for being present.)
  if (sql_backend()) exec("UPDATE topic_messages SET created_at = created_at - 5000 WHERE id = '" + m[1] + "'");
  ASSERT_TRUE(move_cursor("t", "cursor", m[0]));
  lease("t", "leaser", 3, 100);

  auto stats = storage::topic_log_stats(storage());
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  // The fan-out subscription "jobs" has no entry; the two log readers of "t" and the one of
  // "empty" do.
  ASSERT_EQ(stats->size(), 3u);
  // The name alone is enough as a key because no two subscriptions in this test share one.
  std::map<std::string, topics::LogStats> by_name;
  for (auto& s : *stats) by_name[s.subscription_name] = s;

  EXPECT_EQ(by_name["cursor"].cursor, m[0]);
  // m[1] and m[2] lie after the cursor at m[0]. The oldest of them is m[1], whose creation time
  // was moved back 5000 ms on SQL, hence the minimum age below.
  EXPECT_EQ(by_name["cursor"].lag, 2);
  ASSERT_TRUE(by_name["cursor"].oldest_unacked_age_ms);
  if (sql_backend()) {
    EXPECT_GE(*by_name["cursor"].oldest_unacked_age_ms, 5000);
  }
  EXPECT_EQ(by_name["leaser"].cursor, std::nullopt);
  // Lag is measured from the cursor, and leases do not move it: without a cursor all three
  // messages count, although all are leased.
  EXPECT_EQ(by_name["leaser"].lag, 3);
  EXPECT_EQ(by_name["reader"].lag, 0);
  EXPECT_EQ(by_name["reader"].oldest_unacked_age_ms, std::nullopt);

  ASSERT_TRUE(move_cursor("t", "cursor", m[2]));
  stats = storage::topic_log_stats(storage());
  ASSERT_TRUE(stats.ok());
  for (auto& s : *stats) {
    if (s.subscription_name != "cursor") continue;
    EXPECT_EQ(s.lag, 0);
    EXPECT_EQ(s.oldest_unacked_age_ms, std::nullopt);
  }
}

// ---- Purge --------------------------------------------------------------------------------------

using StorageTopicPurge = StorageTopicLog;

TEST_P(StorageTopicPurge, ALimitBelowOneDeletesNothing) {
  // Both messages expired at 0, so at time 100 nothing but the limit keeps them.
  append("t", 2, 0);
  EXPECT_EQ(purge(100, 0), 0);
  EXPECT_EQ(purge(100, -5), 0);
  EXPECT_EQ(messages(), 2);
}

TEST_P(StorageTopicPurge, ExpiryIsInclusiveAndAppliesToEveryTopic) {
  const int64_t now = 5000;
  read_by_log_on_redis("plain");
  // Three cases around now = 5000: expiring at 5000, at 5001 and never. The purge at 5000 takes
  // just the first.
  append("plain", 1, now);
  Ids later = append("plain", 1, now + 1);
  Ids forever = append("plain", 1);
  EXPECT_EQ(purge(now), 1);
  if (sql_backend()) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages WHERE id IN ('" + later[0] + "', '" + forever[0] + "')"), 2);
  }
  EXPECT_EQ(messages(), 2);
}

TEST_P(StorageTopicPurge, ExpiredMessagesBeyondTheLimitWaitForTheNextSweep) {
  read_by_log_on_redis("t");
  append("t", 5, 10);
  EXPECT_EQ(purge(100, 3), 3);
  EXPECT_EQ(messages(), 2);
  EXPECT_EQ(purge(100, 3), 2);
  EXPECT_EQ(messages(), 0);
}

TEST_P(StorageTopicPurge, CursorsPurgeUpToTheSmallestCursorOfTheTopic) {
  subscribe("t", "fast");
  subscribe("t", "slow");
  subscribe("t", "fanout", /*log=*/false);
  Ids m = append("t", 6);
  Ids other = append("u", 2);
  ASSERT_TRUE(move_cursor("t", "fast", m[4]));
  ASSERT_TRUE(move_cursor("t", "slow", m[2]));

  // The smallest cursor is m[2] and is itself included, so m[0] to m[2] go. The fan-out
  // subscription has no cursor and does not block the rule.
  EXPECT_EQ(purge(0), 3);
  EXPECT_EQ(read("t", "slow", 10), (Ids{m[3], m[4], m[5]}));
  EXPECT_EQ(messages(), 5);  // u has no log subscription: no floor

  // A log subscription without a cursor stops the rule for its topic.
  ASSERT_TRUE(move_cursor("t", "slow", m[5]));
  subscribe("t", "new");
  // The cursors at m[4] and m[5] alone would release m[3] and m[4]; the new subscription, which
  // has read nothing yet, holds them back.
  EXPECT_EQ(purge(0), 0);
  EXPECT_EQ(messages(), 5);
}

TEST_P(StorageTopicPurge, AcknowledgedMessagesGoOnceEveryLeasingSubscriptionAcknowledged) {
  subscribe("t", "a");
  subscribe("t", "b");
  Ids m = append("t", 3);
  lease("t", "a", 3, 100);
  lease("t", "b", 3, 100);
  ASSERT_TRUE(ack("t", "a", m[0]));
  ASSERT_TRUE(ack("t", "a", m[1]));
  ASSERT_TRUE(ack("t", "b", m[1]));
  ASSERT_TRUE(ack("t", "b", m[2]));

  // m[1] is acknowledged by both; m[0] by a only, and it does not hold back the later m[1].
  EXPECT_EQ(purge(0), 1);
  // Reads follow the cursor and ignore acknowledgements. Subscription a has no cursor, so it sees
  // whatever is still stored, even m[0], which it acknowledged.
  EXPECT_EQ(read("t", "a", 10), (Ids{m[0], m[2]}));
  EXPECT_EQ(deliveries(m[1]), 0);

  // A log subscription that never leased keeps every message from this rule.
  subscribe("t", "c");
  ASSERT_TRUE(ack("t", "b", m[0]));
  // a and b have both acknowledged m[0] by now, so c alone keeps it.
  EXPECT_EQ(purge(0), 0);
  // A limit of 1 gives c the oldest remaining message, m[0], which it can then acknowledge.
  lease("t", "c", 1, 100);
  ASSERT_TRUE(ack("t", "c", m[0]));
  EXPECT_EQ(purge(0), 1);
  // m[2] stays, because only b has acknowledged it.
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(deliveries(m[0]), 0);
}

TEST_P(StorageTopicPurge, AMessageChosenByTwoRulesIsDeletedAndCountedOnce) {
  subscribe("t", "s");
  Ids m = append("t", 2, 50);
  ASSERT_TRUE(move_cursor("t", "s", m[1]));
  lease("t", "s", 2, 10);
  // Both messages are expired and also lie at or before the smallest cursor; counting per rule
  // would give 4 instead of 2.
  EXPECT_EQ(purge(100), 2);
  EXPECT_EQ(messages(), 0);
  if (sql_backend()) {
    EXPECT_EQ(deliveries(), 0);  // a Redis cursor trim leaves the lease markers
  }
}

TEST_P(StorageTopicPurge, APurgedLeasedMessageLeavesLaterLeases) {
  subscribe("t", "s");
  Ids expiring = append("t", 1, 50);
  Ids kept = append("t", 1);
  EXPECT_EQ(lease("t", "s", 5, 10), (Ids{expiring[0], kept[0]}));
  // A running lease does not protect a message from expiry: this one is leased until 30010 and
  // goes at 100.
  EXPECT_EQ(purge(100), 1);
  // Once the leases have ended, the kept message comes back alone, and the purged one must neither
  // return nor stop the lease.
  EXPECT_EQ(lease("t", "s", 5, 10 + kVisibility), kept);
}

KORVEL_INSTANTIATE_BACKENDS_ON(StorageTopicLog, ::korvel::testing::kAllBackends);
// The alias shares the fixture class but names a second suite, which needs its own instantiation
// for its tests to run on the backends.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageTopicPurge, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::testing
