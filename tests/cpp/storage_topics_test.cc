// Topics on every storage backend: declared topics, subscriptions and their re-registration, the
// sweep of ephemeral subscriptions, backlog statistics and the fan-out publish.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/records/fanout.h"
#include "core/records/uuid.h"
#include "core/sql/statements/topics.h"
#include "core/storage/storage.h"
#include "core/storage/sql_common/topics.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

// Tests topic management and publishing: declaring log topics, registering and sweeping
// subscriptions, counting their backlog, and turning one publish into jobs for fan-out
// subscriptions plus a message for log readers. Tests build subscriptions and requests with the
// two free functions, change single fields, send them through the fixture's wrappers and compare
// what storage returns. Publishing goes through the SQL connection pool, so the tests that rely on
// it skip on Redis. The later append tests set up ids that lie ahead of the local clock and check
// that new messages still land where readers find them.
topics::Subscription subscription(std::string topic, std::string name, int64_t created_at, bool log = false) {
  topics::Subscription s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "handle";
  s.queue = "default";
  s.created_at = created_at;
  s.log = log;
  return s;
}

// A request that leaves its own retries, metadata, expiry and idempotency key unset, so the
// defaults given here apply unless a subscription or the test overrides them.
TopicPublishRequest publish_request(std::string topic) {
  TopicPublishRequest r;
  r.topic = std::move(topic);
  r.payload = Bytes{9, 8, 7};
  r.scheduled_at = clock::now_ms();
  r.default_timeout_ms = 300000;
  r.default_priority = 0;
  r.default_max_retries = 3;
  return r;
}

class StorageTopics : public StorageBackendTest {
 public:
  void subscribe(const topics::Subscription& s) {
    Status st = storage::register_subscription(storage(), s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }

  std::vector<topics::Subscription> all() {
    auto subs = storage::list_subscriptions(storage());
    EXPECT_TRUE(subs.ok()) << subs.error().to_string();
    return subs.ok() ? *subs : std::vector<topics::Subscription>{};
  }

  // Searches the full list and not the active one, so paused subscriptions are found too.
  std::optional<topics::Subscription> find(const std::string& topic, const std::string& name) {
    for (topics::Subscription& s : all()) {
      if (s.topic == topic && s.subscription_name == name) return s;
    }
    return std::nullopt;
  }

  // Keeps the order in which storage returned the subscriptions, because one test asserts that
  // order.
  std::vector<std::string> active_names(const std::string& topic) {
    auto subs = storage::topic_subscriptions(storage(), topic);
    EXPECT_TRUE(subs.ok()) << subs.error().to_string();
    std::vector<std::string> out;
    if (subs.ok()) {
      for (const auto& s : *subs) out.push_back(s.subscription_name);
    }
    return out;
  }

  // A failed call and an unknown topic both give nullopt, but the failure also marks the test as
  // failed.
  std::optional<topics::DeclaredTopic> declared(const std::string& name) {
    auto t = storage::get_declared_topic(storage(), name);
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return t.ok() ? *t : std::nullopt;
  }

  // Needs a SQL backend, as it works on the connection pool directly; tests check sql_backend()
  // before they call it.
  sql_common::Published publish(const TopicPublishRequest& r) {
    auto p = sql_common::publish(pool(), r);
    EXPECT_TRUE(p.ok()) << p.error().to_string();
    return p.ok() ? std::move(*p) : sql_common::Published{};
  }
};

// ---- Declared topics ----------------------------------------------------------------------------

TEST_P(StorageTopics, RedeclaringReplacesTheRetentionAndKeepsCreatedAt) {
  ASSERT_TRUE(storage::declare_topic(storage(), "audit", TopicMode::Log, 1000).ok());
  // Writes a creation time of 5 behind the API's back. No real clock gives that value, so finding
  // it after the next declarations proves that they kept it.
  if (sql_backend()) {
    exec("UPDATE topics SET created_at = 5 WHERE name = 'audit'");
  } else {
    redis_run(redis::Command("HSET").arg("korvel:topics").arg("audit").arg(
        R"({"mode":"log","retention_ms":1000,"created_at":5})"));
  }
  ASSERT_TRUE(storage::declare_topic(storage(), "audit", TopicMode::Log, 5000).ok());
  EXPECT_EQ(declared("audit"), (topics::DeclaredTopic{"audit", true, 5000, 5}));
  // Declaring again without a retention clears the stored 5000 and does not keep it.
  ASSERT_TRUE(storage::declare_topic(storage(), "audit", TopicMode::Log, std::nullopt).ok());
  EXPECT_EQ(declared("audit"), (topics::DeclaredTopic{"audit", true, std::nullopt, 5}));

  EXPECT_EQ(declared("unknown"), std::nullopt);
  auto listed = storage::list_declared_topics(storage());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<topics::DeclaredTopic>{{"audit", true, std::nullopt, 5}}));
}

TEST_P(StorageTopics, RefusedDeclarationsWriteNothing) {
  struct Case {
    TopicMode mode;
    std::optional<int64_t> retention;
    const char* text;
  };
  // One refusal for the mode and one for the retention. The full text is compared, so rewording
  // either message breaks this test.
  for (const Case& c : {Case{TopicMode::Fanout, 10, "config error: only \"log\" topics are declarable, got Fanout"},
                        Case{TopicMode::Log, -1, "config error: topic retention_ms must be non-negative"}}) {
    Status st = storage::declare_topic(storage(), "t", c.mode, c.retention);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Config);
    EXPECT_EQ(st.error().to_string(), c.text);
  }
  // The check must come before the write: a refused declaration leaves no topic behind.
  EXPECT_EQ(sql_backend() ? scalar("SELECT COUNT(*) FROM topics") : redis_int(redis::Command("HLEN").arg("korvel:topics")),
            0);
}

// ---- Subscriptions ------------------------------------------------------------------------------

TEST_P(StorageTopics, RegisterPauseResumeAndUnsubscribe) {
  topics::Subscription s = subscription("orders", "audit", 100);
  // Options other than the defaults, so that the comparison of the whole subscription below shows
  // they are stored.
  s.priority = 4;
  s.max_retries = 2;
  s.timeout_ms = 9000;
  subscribe(s);
  EXPECT_EQ(find("orders", "audit"), s);
  EXPECT_EQ(active_names("orders"), std::vector<std::string>{"audit"});

  auto paused = storage::set_subscription_active(storage(), "orders", "audit", false);
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(*paused);
  EXPECT_TRUE(active_names("orders").empty());
  EXPECT_EQ(all().size(), 1u);  // still listed without a topic

  auto resumed = storage::set_subscription_active(storage(), "orders", "audit", true);
  ASSERT_TRUE(resumed.ok() && *resumed);
  EXPECT_EQ(active_names("orders"), std::vector<std::string>{"audit"});

  // A subscription that does not exist is no error: the call succeeds and returns false, as the
  // second unsubscribe below does.
  auto missing = storage::set_subscription_active(storage(), "orders", "nobody", false);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  auto gone = storage::unsubscribe(storage(), "orders", "audit");
  ASSERT_TRUE(gone.ok() && *gone);
  auto again = storage::unsubscribe(storage(), "orders", "audit");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(all().empty());
}

TEST_P(StorageTopics, ReregistrationReplacesOptionsButKeepsActiveCreatedAtAndCursor) {
  topics::Subscription first = subscription("orders", "feed", 100, true);
  first.priority = 4;
  first.owner_worker_id = "w1";
  subscribe(first);
  // Pausing and moving the cursor change state that registering again must not reset.
  ASSERT_TRUE(storage::set_subscription_active(storage(), "orders", "feed", false).ok());
  ASSERT_TRUE(storage::ack_topic_cursor(storage(), "orders", "feed", "7-1").ok());

  // Differs from the first in its options, mode and creation time, and leaves priority and owner
  // unset to show that old values do not linger.
  topics::Subscription second = subscription("orders", "feed", 999, false);
  second.task_name = "other";
  second.queue = "q2";
  second.durable = false;
  subscribe(second);

  // The expected result is the second registration with three fields of the stored one: still
  // paused, created at 100 and not 999, and with the cursor at "7-1".
  topics::Subscription want = second;
  want.active = false;
  want.created_at = 100;
  want.cursor = "7-1";
  EXPECT_EQ(find("orders", "feed"), want);  // priority and owner cleared, mode replaced
}

TEST_P(StorageTopics, ActiveSubscriptionsComeByCreatedAtThenName) {
  // b and a share the time 200 and were registered in reverse name order, so the name has to
  // decide between them. "paused" has the earliest time in the topic and would come first if it
  // were not filtered out.
  subscribe(subscription("t", "b", 200));
  subscribe(subscription("t", "a", 200));
  subscribe(subscription("t", "z", 100));
  subscribe(subscription("t", "paused", 50));
  subscribe(subscription("other", "x", 10));
  ASSERT_TRUE(storage::set_subscription_active(storage(), "t", "paused", false).ok());
  EXPECT_EQ(active_names("t"), (std::vector<std::string>{"z", "a", "b"}));
}

TEST_P(StorageTopics, SweepRemovesOnlyStaleEphemeralSubscriptionsOfDeadOwners) {
  // Two minutes back must be longer than the grace period of the sweep, or the stale cases below
  // would count as fresh.
  const int64_t old = clock::now_ms() - 120000;
  const int64_t fresh = clock::now_ms();
  struct Case {
    const char* name;
    bool durable;
    std::optional<std::string> owner;
    int64_t created_at;
    bool swept;
  };
  // The first row meets all conditions for the sweep: ephemeral, stale, and owned by a worker that
  // is not live. Each of the next three breaks exactly one of them, and the last is durable
  // without any owner.
  const Case cases[] = {
      {"ephemeral-dead-owner", false, "dead", old, true},
      {"ephemeral-live-owner", false, "live", old, false},
      {"ephemeral-within-grace", false, "dead", fresh, false},
      {"durable-with-dead-owner", true, "dead", old, false},
      {"durable-without-owner", true, std::nullopt, old, false},
  };
  for (const Case& c : cases) {
    topics::Subscription s = subscription("t", c.name, c.created_at);
    s.durable = c.durable;
    s.owner_worker_id = c.owner;
    subscribe(s);
  }

  auto reaped = storage::reap_ephemeral_subscriptions(storage(), {"live"});
  ASSERT_TRUE(reaped.ok()) << reaped.error().to_string();
  EXPECT_EQ(*reaped, 1);
  for (const Case& c : cases) EXPECT_EQ(find("t", c.name).has_value(), !c.swept) << c.name;

  // Without live workers every stale ephemeral subscription with an owner goes.
  auto all_dead = storage::reap_ephemeral_subscriptions(storage(), {});
  ASSERT_TRUE(all_dead.ok()) << all_dead.error().to_string();
  // Just the one whose owner had been live goes now: the other stale ephemeral one is gone
  // already, and the fresh one is still within its grace period.
  EXPECT_EQ(*all_dead, 1);
  EXPECT_FALSE(find("t", "ephemeral-live-owner"));
  EXPECT_TRUE(find("t", "ephemeral-within-grace"));
  EXPECT_TRUE(find("t", "durable-with-dead-owner"));
}

// ---- Backlog ------------------------------------------------------------------------------------

TEST_P(StorageTopics, BacklogCountsJobsAndDeadLettersPerSubscription) {
  if (!sql_backend()) GTEST_SKIP() << "sets up SQL job rows; the Redis form is in redis_topics_test.cc";
  subscribe(subscription("orders", "billing", 1));
  subscribe(subscription("orders", "idle", 2));
  // Each publish makes one job per subscription, ordered by the subscription's creation time, so
  // jobs[0] belongs to billing (1) and jobs[1] to idle (2).
  sql_common::Published p1 = publish(publish_request("orders"));
  sql_common::Published p2 = publish(publish_request("orders"));
  sql_common::Published p3 = publish(publish_request("orders"));
  ASSERT_EQ(p1.jobs.size(), 2u);

  // billing: one running, one pending (created in the future: age 0), one dead.
  const Job& running = p1.jobs[0];
  const Job& future = p2.jobs[0];
  const Job& dead = p3.jobs[0];
  // Sets the stored status directly; the statistics below count status 1 as running.
  exec("UPDATE jobs SET status = 1 WHERE id = '" + running.id + "'");
  // Ten minutes in the future would give a negative age, which the statistics must report as 0.
  exec("UPDATE jobs SET created_at = " + std::to_string(clock::now_ms() + 600000) + " WHERE id = '" + future.id + "'");
  auto moved = storage::move_to_dlq(storage(), dead, "boom", std::nullopt, false);
  ASSERT_TRUE(moved.ok() && moved->moved) << (moved.ok() ? "not moved" : moved.error().to_string());
  // Jobs of a subscription that no longer exists do not appear.
  ASSERT_TRUE(storage::unsubscribe(storage(), "orders", "idle").ok());

  auto stats = storage::topic_backlog_stats(storage());
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  // The three jobs of idle still exist, but the result is built from the subscriptions, so they do
  // not appear.
  ASSERT_EQ(stats->size(), 1u);
  const topics::BacklogEntry& b = stats->front();
  EXPECT_EQ(b.subscription_name, "billing");
  EXPECT_EQ(b.task_name, "handle");
  EXPECT_EQ(b.running, 1);
  EXPECT_EQ(b.pending, 1);
  EXPECT_EQ(b.dead, 1);
  EXPECT_EQ(b.oldest_pending_age_ms, 0);

  // A subscription without jobs still gets an entry, with zero counts and no age at all, which
  // differs from the age of 0 above.
  subscribe(subscription("quiet", "nobody", 3));
  stats = storage::topic_backlog_stats(storage());
  ASSERT_TRUE(stats.ok());
  auto quiet = std::find_if(stats->begin(), stats->end(), [](const auto& e) { return e.topic == "quiet"; });
  ASSERT_NE(quiet, stats->end());
  EXPECT_EQ(*quiet, (topics::BacklogEntry{"quiet", "nobody", "handle", "default", true, true, 0, 0, 0, std::nullopt}));
}

TEST(SqliteTopicsMerge, OldestPendingAgeIsMeasuredFromNow) {
  topics::Subscription s = subscription("t", "s", 1);
  const int64_t ten_s_ago = clock::now_ms() - 10000;
  // Calls the merge directly with handwritten rows, so no storage is involved. The rows for "gone"
  // and for "x"/"y" match no subscription and must be dropped, which is why running and dead stay
  // 0 below.
  auto merged = topics::merge_backlog_stats({s}, {{"t", "s", JobStatus::Pending, 3}, {"t", "gone", JobStatus::Running, 7}},
                                            {{"t", "s", ten_s_ago}}, {{"x", "y", 4}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].pending, 3);
  EXPECT_EQ(merged[0].running, 0);
  EXPECT_EQ(merged[0].dead, 0);
  ASSERT_TRUE(merged[0].oldest_pending_age_ms);
  EXPECT_GE(*merged[0].oldest_pending_age_ms, 10000);
  // The row is 10 s old when it is built; the upper bound leaves a minute for a slow run.
  EXPECT_LT(*merged[0].oldest_pending_age_ms, 10000 + 60000);
}

// ---- Publishing ---------------------------------------------------------------------------------

TEST_P(StorageTopics, PublishEnqueuesOneJobPerActiveFanoutSubscriptionWithRoutingNotes) {
  if (!sql_backend()) GTEST_SKIP() << "publishes through the SQL operation; the Redis log half is in redis_topics_test.cc";
  topics::Subscription slow = subscription("orders", "slow", 200);
  slow.priority = 9;
  slow.timeout_ms = 1234;
  slow.task_name = "slow_task";
  slow.queue = "bulk";
  subscribe(slow);
  // Sets no options of its own, so its job shows the defaults of the request, while the job for
  // slow shows the subscription's values. It was created earlier and therefore comes first in
  // p.jobs.
  subscribe(subscription("orders", "fast", 100));
  // This subscription and the next two must get no job: one is paused, one reads the log, and one
  // belongs to another topic.
  subscribe(subscription("orders", "paused", 50));
  subscribe(subscription("orders", "reader", 10, /*log=*/true));
  subscribe(subscription("elsewhere", "x", 10));
  ASSERT_TRUE(storage::set_subscription_active(storage(), "orders", "paused", false).ok());

  TopicPublishRequest r = publish_request("orders");
  // Takes the place of the default of 3; neither subscription sets retries, so both jobs get 7.
  r.max_retries = 7;
  r.metadata = R"({"m":1})";
  sql_common::Published p = publish(r);

  ASSERT_EQ(p.jobs.size(), 2u);
  EXPECT_EQ(p.jobs[0].notes, R"({"subscription":"fast","topic":"orders"})");
  EXPECT_EQ(p.jobs[1].notes, R"({"subscription":"slow","topic":"orders"})");
  EXPECT_EQ(p.jobs[1].task_name, "slow_task");
  EXPECT_EQ(p.jobs[1].queue, "bulk");
  EXPECT_EQ(p.jobs[1].priority, 9);
  EXPECT_EQ(p.jobs[1].timeout_ms, 1234);
  EXPECT_EQ(p.jobs[0].priority, 0);
  EXPECT_EQ(p.jobs[0].timeout_ms, 300000);
  for (const Job& j : p.jobs) {
    EXPECT_EQ(j.max_retries, 7);
    EXPECT_EQ(j.payload, r.payload);
    EXPECT_EQ(j.metadata, r.metadata);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE topic = 'orders' AND subscription_name IN ('fast', 'slow')"), 2);

  // The active log subscription puts the payload into the topic's log, as given.
  ASSERT_TRUE(p.message);
  EXPECT_EQ(p.message->payload, r.payload);
  EXPECT_EQ(p.message->metadata, r.metadata);
  // The topic was never declared, so there is no retention to compute an expiry from.
  EXPECT_EQ(p.message->expires_at, std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages WHERE topic = 'orders'"), 1);
}

TEST_P(StorageTopics, PublishToNothingStoresNothing) {
  if (!sql_backend()) GTEST_SKIP() << "publishes through the SQL operation; the Redis log half is in redis_topics_test.cc";
  subscribe(subscription("orders", "paused-reader", 10, true));
  // With its single log reader paused and no declaration, the topic has nobody to store a message
  // for.
  ASSERT_TRUE(storage::set_subscription_active(storage(), "orders", "paused-reader", false).ok());
  sql_common::Published p = publish(publish_request("orders"));
  EXPECT_TRUE(p.jobs.empty());
  EXPECT_FALSE(p.message);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_P(StorageTopics, PublishToADeclaredLogTopicExpiresByRetentionUnlessTheRequestSaysOtherwise) {
  if (!sql_backend()) GTEST_SKIP() << "publishes through the SQL operation; the Redis log half is in redis_topics_test.cc";
  ASSERT_TRUE(storage::declare_topic(storage(), "audit", TopicMode::Log, 60000).ok());
  const int64_t before = clock::now_ms();
  // No subscription exists here: the declaration as a log topic is enough for the message to be
  // stored.
  sql_common::Published kept = publish(publish_request("audit"));
  ASSERT_TRUE(kept.message);
  ASSERT_TRUE(kept.message->expires_at);
  // The expiry is the time of the publish plus 60000, so clock readings before and after the call
  // bound it.
  EXPECT_GE(*kept.message->expires_at, before + 60000);
  EXPECT_LE(*kept.message->expires_at, clock::now_ms() + 60000);

  TopicPublishRequest r = publish_request("audit");
  // An expiry in the request is used as it is, even one long past, and the retention of the topic
  // is ignored.
  r.expires_at = 42;
  sql_common::Published explicit_expiry = publish(r);
  ASSERT_TRUE(explicit_expiry.message);
  EXPECT_EQ(explicit_expiry.message->expires_at, 42);
}

// Another host whose clock runs an hour ahead appended a message, or a reader acknowledged one of
// its ids and the cleanup then removed it: an append here still lands above both, where the reader
// finds it, and not behind the cursor; past the last count of a millisecond it moves to the next.
TEST_P(StorageTopics, AnAppendLandsAboveTheLastIdAndTheCursorsWhateverThisClockSays) {
  if (!sql_backend()) GTEST_SKIP() << "Redis stream ids are the server's";
  const int64_t ahead_ms = clock::now_ms() + 3600000;
  // Makes the id with the given counter at ahead_ms. Within one millisecond the state moves its
  // counter up by one before use, so it starts at counter - 1.
  auto id_at = [&](uint64_t counter) {
    records::UuidV7State st;
    st.last_ms = ahead_ms;
    st.counter = counter - 1;
    return records::uuid_text(st.next(ahead_ms, 0, 0));
  };
  // The first 48 bits of a version 7 id are its time in milliseconds: eight hex digits, a dash at
  // position 8, then four more.
  auto ms_of = [](const std::string& id) { return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16); };
  struct Case {
    const char* name;
    bool cursor_ahead;  // else the last message is ahead
    uint64_t counter;
    int64_t ms;  // of the appended id
  };
  // The counter has 42 bits, and this is its greatest value, 4398046511103.
  const uint64_t top = (uint64_t{1} << 42) - 1;
  // From counter 5 the append can stay in the same millisecond with a higher count. From the top
  // count no higher one fits, so it must move on to ahead_ms + 1.
  const Case cases[] = {{"cursor ahead", true, 5, ahead_ms},
                        {"last message ahead", false, 5, ahead_ms},
                        {"cursor ahead at the top count", true, top, ahead_ms + 1},
                        {"last message ahead at the top count", false, top, ahead_ms + 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ahead = id_at(c.counter);
    // Every case gets its own topic, so the ids of one cannot raise those of the next.
    const std::string topic = "t-" + std::to_string(n++);
    subscribe(subscription(topic, "reader", 10, true));
    // Moving the cursor to an id without a stored message stands for a message that was read and
    // then cleaned up.
    if (c.cursor_ahead) {
      ASSERT_TRUE(*storage::ack_topic_cursor(storage(), topic, "reader", ahead));
    } else {
      // Inserted directly, because an append would choose its own id and could not place the
      // message an hour ahead.
      exec("INSERT INTO topic_messages (id, topic, payload, created_at) VALUES ('" + ahead + "', '" + topic + "', " +
           bytes_literal("01") + ", 1)");
    }
    auto appended = storage::append_topic_message(storage(), topic, Bytes{2}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(appended.ok()) << appended.error().to_string();
    // Ids are lowercase hex of a fixed width, so comparing them as text gives the same order as
    // comparing their values.
    EXPECT_GT(appended->id, ahead);
    EXPECT_EQ(ms_of(appended->id), c.ms) << appended->id;
    // Checks the version digit 7 and the variant digit 8 to b, which must survive when the id is
    // moved up.
    EXPECT_TRUE(std::regex_match(appended->id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << appended->id;
    auto read = storage::read_topic_messages(storage(), topic, "reader", 10);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    ASSERT_FALSE(read->empty());
    // Looks at the last message and not the first: where a message was stored ahead, the reader
    // still has that one in front of the new one.
    EXPECT_EQ(read->back().id, appended->id);
  }
}

// A PostgreSQL append takes its id from its topic's row of last ids: once the row holds an id
// ahead of the one made now, the next append lands just above it, its counter one up in the same
// millisecond, or in the next millisecond from the top count.
TEST_P(StorageTopics, AnAppendLandsAboveItsTopicsLastIdWhateverThisClockSays) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "the topic's row of last ids is PostgreSQL's";
  const int64_t ahead_ms = clock::now_ms() + 3600000;
  const uint64_t top = (uint64_t{1} << 42) - 1;
  // An id with counter 5 leaves room in its millisecond; one with the top count forces the append
  // into the next.
  const std::pair<uint64_t, int64_t> cases[] = {{5, ahead_ms}, {top, ahead_ms + 1}};  // counter, ms of the append
  int n = 0;
  for (const auto& [counter, ms] : cases) {
    SCOPED_TRACE(counter);
    records::UuidV7State st;
    st.last_ms = ahead_ms;
    st.counter = counter - 1;
    const std::string ahead = records::uuid_text(st.next(ahead_ms, 0, 0));
    const std::string topic = "row-" + std::to_string(n++);
    subscribe(subscription(topic, "reader", 10, true));
    // This first append creates the topic's row in topic_heads, and the update below needs a row
    // to change.
    ASSERT_TRUE(storage::append_topic_message(storage(), topic, Bytes{1}, std::nullopt, std::nullopt, std::nullopt).ok());
    exec("UPDATE topic_heads SET last_id = '" + ahead + "' WHERE topic = '" + topic + "'");
    auto appended = storage::append_topic_message(storage(), topic, Bytes{2}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(appended.ok()) << appended.error().to_string();
    EXPECT_GT(appended->id, ahead);
    EXPECT_EQ(std::stoll(appended->id.substr(0, 8) + appended->id.substr(9, 4), nullptr, 16), ms) << appended->id;
    EXPECT_TRUE(std::regex_match(appended->id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << appended->id;
    // Rebuilds the expected id from the state that made the one ahead: with counter 5 stored, the
    // next id must carry 6.
    records::UuidV7State next;
    next.last_ms = ahead_ms;
    next.counter = counter;
    // After the top count the append starts a new millisecond, whose counter this test does not
    // predict.
    if (counter != top) {
      // The first 28 characters hold the time, the version, the variant and all 42 bits of the
      // counter. The last eight digits are left out because the append need not share them.
      EXPECT_EQ(appended->id.substr(0, 28), records::uuid_text(next.next(ahead_ms, 0, 0)).substr(0, 28));
    }
  }
}

// A PostgreSQL append reads one end of its own topic, whatever the planner was told about the
// table: with the statistics of a store that held one busy topic, neither the check of the id
// made for it nor the read of the floor walks the busy topic's messages (a scan of the table, or
// the primary key read down from the greatest id, through every message above the new one). The
// append's own statement runs under the generic plan its sessions settle on, and its page reads
// are counted.
TEST_P(StorageTopics, AnAppendReadsOnlyTheEndOfItsTopicWhateverTheStatisticsSay) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "the plan is PostgreSQL's";
  // The busy ids run from f0000001 to f0004e20 and so lie above every other id in this test. A
  // read of the primary key down from the greatest id would pass all 20000 of them before it
  // reached a quiet topic.
  exec("INSERT INTO topic_messages (id, topic, payload, created_at) SELECT 'f0' || lpad(to_hex(g), 6, '0') || "
       "'-0000-7000-8000-000000000000', 'busy', " + bytes_literal("01") + ", 1 FROM generate_series(1, 20000) AS g");
  // Taken before any quiet message exists, so the planner's statistics know "busy" as the only
  // topic.
  exec("ANALYZE topic_messages");
  struct Case {
    const char* name;
    const char* last_id;  // of the quiet topic: below the id made now, or ahead of it
  };
  // An id made now begins with 01 but has larger digits after it, so it lies above the first
  // floor. The second floor, e0..., is above it and still below the busy ids.
  const Case cases[] = {{"the id made now is above the floor", "01000000-0000-7000-8000-000000000000"},
                        {"the floor is ahead of the id made now", "e0000000-0000-7000-8000-000000000000"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "quiet-" + std::to_string(n++);
    subscribe(subscription(topic, "reader", 10, true));
    exec("INSERT INTO topic_messages (id, topic, payload, created_at) VALUES ('" + std::string(c.last_id) + "', '" +
         topic + "', " + bytes_literal("01") + ", 1)");
    sql::TopicMessageRow row;
    row.id = records::new_uuid_v7();
    row.topic = topic;
    row.payload = Bytes{2};
    row.created_at = 1;
    const sql::Statement append = sql::insert_into_topic_messages_next_id(row);
    // One connection is held for the whole round, because both the plan setting and the prepared
    // statement belong to the session.
    auto conn = pool().checkout();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    // The name changes with every round, as the pool may hand out the same connection again with
    // the earlier statement still prepared on it.
    const std::string name = "append_" + std::to_string(n);
    // A generic plan is made without looking at the parameter values, so the planner cannot tell
    // that the topic is a small one.
    ASSERT_TRUE((*conn)->execute_text("SET plan_cache_mode = force_generic_plan").ok());
    // The eight types stand for the statement's parameters in order and must change with it, as
    // must the values given to EXECUTE below.
    Status prepared = (*conn)->execute_text("PREPARE " + name + " (text, text, bytea, text, text, bigint, bigint, text) AS " +
                                            std::string(append.text()));
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    // ANALYZE really runs the insert, which is why the topic holds two messages at the end.
    auto plan = sql::query_all<std::string>(
        **conn,
        sql::Statement("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) EXECUTE " + name + "('" + row.id + "', '" +
                           topic + "', " + bytes_literal("02") + ", NULL, NULL, 1, NULL, 'log')",
                       {}),
        [](const sql::Row& r) { return r.text(0); });
    // Undone before the connection goes back to the pool, or later users of the session would keep
    // the forced plan. It comes before the check of the plan, so a failed EXPLAIN does not skip
    // it.
    ASSERT_TRUE((*conn)->execute_text("RESET plan_cache_mode").ok());
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    // The first counts are the whole statement's.
    const auto buffers = std::find_if(plan->begin(), plan->end(),
                                      [](const std::string& line) { return line.find("Buffers:") != std::string::npos; });
    ASSERT_NE(buffers, plan->end());
    // Pages found in the cache and pages read from disk both count, so the sum does not depend on
    // how warm the cache is. PostgreSQL leaves out a count that is zero, hence the search for
    // each.
    int64_t pages = 0;
    std::smatch m;
    for (const char* kind : {"hit=(\\d+)", "read=(\\d+)"}) {
      if (std::regex_search(*buffers, m, std::regex(kind))) pages += std::stoll(m[1].str());
    }
    std::string shown;
    for (const std::string& line : *plan) shown += line + "\n";
    // Walking the 20000 busy messages would touch more pages than this, while reading one end of a
    // topic needs a few. The plan is printed on failure.
    EXPECT_LT(pages, 100) << shown;
    EXPECT_EQ(scalar("SELECT count(*) FROM topic_messages WHERE topic = '" + topic + "'"), 2);
  }
}

// A reader that moves its cursor past every id the topic can make ("skip to the end") skips the
// later messages itself, and hides none from the other readers: they read each one, in publish
// order, their lag counts them, and the cleanup removes only what every reader passed.
TEST_P(StorageTopics, ACursorPastEveryIdHidesNoMessageFromTheOtherReaders) {
  if (!sql_backend()) GTEST_SKIP() << "Redis stream ids are the server's; test_topic_log.py covers its top id";
  // Each of these sorts as text above any id that an append makes now, and the cursor accepts them
  // all, even those that are not ids.
  const char* const far_cursors[] = {
      "ffffffff-ffff-7fff-bfff-ffffffffffff",  // the last id of the id space
      "ffffffff-ffff-7000-8000-000000000000",  // the last millisecond
      "ffffffff-ffff-ffff-ffff-ffffffffffff",  // above it, not of the id form
      "zz",                                    // no id at all
  };
  int n = 0;
  for (const char* far : far_cursors) {
    SCOPED_TRACE(far);
    const std::string topic = "top-" + std::to_string(n++);
    subscribe(subscription(topic, "a", 10, true));
    subscribe(subscription(topic, "b", 11, true));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(storage::append_topic_message(storage(), topic, Bytes{0}, std::nullopt, std::nullopt, std::nullopt).ok());
    }
    auto before = storage::read_topic_messages(storage(), topic, "a", 10);
    ASSERT_TRUE(before.ok() && before->size() == 3);
    const std::string a_cursor = before->back().id;
    // Reader a has passed the first three messages, which makes them the ones the cleanup may
    // remove later.
    ASSERT_TRUE(*storage::ack_topic_cursor(storage(), topic, "a", a_cursor));
    ASSERT_TRUE(*storage::ack_topic_cursor(storage(), topic, "b", far));

    std::vector<std::string> published;
    for (int i = 1; i <= 20; ++i) {
      auto m = storage::append_topic_message(storage(), topic, Bytes{static_cast<uint8_t>(i)}, std::nullopt, std::nullopt,
                                             std::nullopt);
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      published.push_back(m->id);
    }
    EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
    // The new ids continue above a's cursor even though b's cursor lies far beyond them; an id
    // pushed up behind b's would leave no room to go on.
    EXPECT_GT(published.front(), a_cursor);

    auto read = storage::read_topic_messages(storage(), topic, "a", 100);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    std::vector<std::string> ids;
    for (const topics::TopicMessage& m : *read) ids.push_back(m.id);
    EXPECT_EQ(ids, published);
    EXPECT_TRUE(storage::read_topic_messages(storage(), topic, "b", 100)->empty());

    auto stats = storage::topic_log_stats(storage());
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    for (const topics::LogStats& st : *stats) {
      if (st.topic != topic) continue;
      // The 20 messages lie after a's cursor and before b's, so the same messages count for one
      // reader and not for the other.
      EXPECT_EQ(st.lag, st.subscription_name == "a" ? 20 : 0) << st.subscription_name;
    }
    // A time of 0 keeps expiry out of it. The smallest cursor is a's, so its three messages go and
    // b's far cursor releases nothing more.
    auto purged = storage::purge_topic_messages(storage(), 0, 10000);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    EXPECT_EQ(*purged, 3);
    EXPECT_EQ(storage::read_topic_messages(storage(), topic, "a", 100)->size(), 20u);
    // Without log readers the topic has no floor, so the 20 messages left here add nothing to the
    // next round's purge count of 3.
    ASSERT_TRUE(*storage::unsubscribe(storage(), topic, "a"));
    ASSERT_TRUE(*storage::unsubscribe(storage(), topic, "b"));
  }
}

TEST_P(StorageTopics, PublishWithAnIdempotencyKeyReturnsTheHeldJobs) {
  if (!sql_backend()) GTEST_SKIP() << "publishes through the SQL operation; the Redis log half is in redis_topics_test.cc";
  subscribe(subscription("orders", "a", 1));
  subscribe(subscription("orders", "b", 2));
  subscribe(subscription("orders", "log", 3, true));
  TopicPublishRequest r = publish_request("orders");
  r.idempotency_key = "k1";
  sql_common::Published first = publish(r);
  // The very same request again: the jobs of the first publish still hold their keys, so they are
  // returned and none are added.
  sql_common::Published second = publish(r);
  ASSERT_EQ(first.jobs.size(), 2u);
  ASSERT_EQ(second.jobs.size(), 2u);
  EXPECT_EQ(first.jobs[0].id, second.jobs[0].id);
  EXPECT_EQ(first.jobs[1].id, second.jobs[1].id);
  EXPECT_NE(first.jobs[0].id, first.jobs[1].id);
  // The key joins the request's key, the lengths of topic and name, and both texts. The lengths
  // keep pairs apart that run together: "orders" with "a" gives 6:1:ordersa, while "order" with
  // "sa" would give 5:2:ordersa.
  EXPECT_EQ(first.jobs[0].unique_key, "k1::6:1:ordersa");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), 2);  // the log is not deduplicated
}

// Covers the TEST_P cases above; SqliteTopicsMerge is a plain TEST and runs once, whatever the
// backends.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageTopics, ::korvel::testing::kAllBackends);

}  // namespace
}  // namespace korvel::testing
