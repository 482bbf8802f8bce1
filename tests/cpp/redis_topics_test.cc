// Topics on Redis as stored: stream ids, lease markers, the cursor's numeric order, refused names,
// the trim of consumed and expired entries and the job index sets of fan-out subscriptions.
#include <gtest/gtest.h>

#include "core/storage/redis_backend/claim.h"
#include "core/storage/redis_backend/completion.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/debounce.h"
#include "core/storage/redis_backend/enqueue.h"
#include "core/storage/redis_backend/topics.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_storage_support.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using Ids = std::vector<std::string>;

// Supplies only the four naming fields and leaves everything else in Subscription at its default.
// `subscribe` sets created_at and log on top of it, while the re-registration of an unreadable
// document passes it on unchanged.
topics::Subscription testing_subscription(std::string topic = "t", std::string name = "s") {
  topics::Subscription s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = "handle";
  s.queue = "default";
  return s;
}

// The id splits at its first dash, and each half is read on its own. A missing half or one that is
// not a number becomes 0, so "1-2-3" gives 1 and then fails on "2-3", which yields {1, 0}. A
// leading plus is accepted. 18446744073709551615 is the largest uint64_t and is kept, but one more
// overflows and turns that half into 0 without spoiling the other.
TEST(RedisStreamIdTest, ReadsTheLenientGrammar) {
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> cases[] = {
      {"17-5", {17, 5}}, {"17", {17, 0}},  {"-5", {0, 5}},     {"5-", {5, 0}},
      {"1-2-3", {1, 0}}, {"+5-+3", {5, 3}}, {"abc", {0, 0}},   {"+", {0, 0}},
      {"18446744073709551615-1", {18446744073709551615ull, 1}}, {"18446744073709551616-1", {0, 1}},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(parse_stream_id(id), want) << id;
  // Comparing the ids as text would put "9-0" after "10-0", so the order has to come from the
  // parsed pair.
  EXPECT_LT(parse_stream_id("9-0"), parse_stream_id("10-0"));
}

class RedisTopicsTest : public testing::RedisStorageTest {
 protected:

  // Registers a subscription stamped with the current time. The ASSERT leaves only this helper
  // when registration fails, so the calling test carries on and its later expectations may fail as
  // well.
  void subscribe(const std::string& topic, const std::string& name, bool log = true) {
    topics::Subscription s = testing_subscription(topic, name);
    s.created_at = clock::now_ms();
    s.log = log;
    Status st = register_subscription(b(), s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  // XADD with a chosen id; `expires_at` as given.
  void add(const std::string& topic, const std::string& id, std::optional<int64_t> expires_at = std::nullopt) {
    // Redis accepts an explicit XADD id only if it is greater than the last id of the stream, so
    // tests must add entries in ascending order. Payload "p" and created_at 1 are fixed, and the
    // cursor test reads them back.
    Command c("XADD");
    c.arg("korvel:topic:" + topic).arg(id).arg("payload").arg("p").arg("created_at").arg(1);
    // The field is left out entirely when no expiry is given. A reader then reports expires_at as
    // absent, not as 0.
    if (expires_at) c.arg("expires_at").arg(*expires_at);
    testing::redis_run(c);
  }
  Ids lease(const std::string& topic, const std::string& name, int64_t limit, int64_t now, int64_t visibility) {
    // The storage call takes visibility before now, while this helper takes now before visibility.
    // Both are int64_t, so a swap would compile unnoticed.
    auto got = lease_topic_messages(b(), topic, name, limit, visibility, now);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    Ids out;
    // A failed lease returns an empty list after recording the failure, so a test that expects no
    // messages cannot pass because of an error.
    if (got.ok()) {
      for (const auto& m : *got) out.push_back(m.id);
    }
    return out;
  }
  Ids stream(const std::string& topic) {
    // The range "-" to "+" covers the whole stream in id order. Each reply element is an id
    // followed by its fields, so index 0 is the id.
    auto got = testing::redis_run(Command("XRANGE").arg("korvel:topic:" + topic).arg("-").arg("+"));
    Ids out;
    for (size_t i = 0; i < got.view().size(); ++i) out.emplace_back(got.view()[i][0].raw_text());
    return out;
  }
  // Each topic and subscription pair has one hash that maps a message id to its delivery state.
  // The value is the lease deadline in decimal, or "acked". A missing field comes back as nullopt.
  std::optional<std::string> marker(const std::string& topic, const std::string& name, const std::string& id) {
    auto r = testing::redis_run(Command("HGET").arg("korvel:pmdeliv:" + topic + ":" + name).arg(id));
    auto v = r.view().optional_text();
    return v.ok() ? *v : std::nullopt;
  }
  // Turns a storage error into a test failure plus false, so EXPECT_FALSE on the result still
  // fails the test when the call itself broke.
  bool flag(Result<bool> r) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() && *r;
  }
};

TEST_F(RedisTopicsTest, LeasesAckAndNackFollowTheMarkers) {
  subscribe("t", "s");
  add("t", "1-1");
  add("t", "1-2");
  add("t", "1-3");
  // Every lease below is given its time explicitly, so deadlines can be reached exactly without
  // sleeping.
  const int64_t t = 1000000;
  EXPECT_EQ(lease("t", "s", 2, t, 1000), (Ids{"1-1", "1-2"}));
  // The limit is 2 again and the time is unchanged, but 1-1 and 1-2 are still under lease, which
  // leaves only 1-3.
  EXPECT_EQ(lease("t", "s", 2, t, 1000), (Ids{"1-3"}));
  EXPECT_EQ(marker("t", "s", "1-1"), std::to_string(t + 1000));

  // A nack releases the lease at once: the next call uses the same t and gets 1-1 back, although
  // its deadline was t + 1000.
  EXPECT_TRUE(flag(nack_message(b(), "t", "s", "1-1")));
  EXPECT_EQ(lease("t", "s", 5, t, 1000), (Ids{"1-1"}));
  EXPECT_TRUE(flag(ack_message(b(), "t", "s", "1-1")));
  // An acknowledgement is final. Repeating it reports no change, and a later nack cannot make the
  // message available again, so the marker stays "acked".
  EXPECT_FALSE(flag(ack_message(b(), "t", "s", "1-1")));
  EXPECT_FALSE(flag(nack_message(b(), "t", "s", "1-1")));
  EXPECT_EQ(marker("t", "s", "1-1"), "acked");
  EXPECT_FALSE(flag(ack_message(b(), "t", "s", "9-9")));  // never leased

  // The lease of 1-2 ends at t + 1000, not before; an unreadable marker counts as available.
  EXPECT_TRUE(lease("t", "s", 5, t + 999, 1000).empty());
  // 1-3 was leased at the same t as 1-2, so both deadlines fall due together. 1-1 stays out
  // because it is acknowledged. The new leases run to t + 2000.
  EXPECT_EQ(lease("t", "s", 5, t + 1000, 1000), (Ids{"1-2", "1-3"}));
  testing::redis_run(Command("HSET").arg("korvel:pmdeliv:t:s").arg("1-2").arg("soon"));
  // Only the overwritten marker frees its message here. 1-3 is held until t + 2000, which shows
  // that the bad value affects no other entry.
  EXPECT_EQ(lease("t", "s", 5, t + 1000, 1000), (Ids{"1-2"}));

  // A deadline past the largest time saturates.
  EXPECT_EQ(lease("t", "s", 1, t + 5000, INT64_MAX), (Ids{"1-2"}));
  EXPECT_EQ(marker("t", "s", "1-2"), std::to_string(INT64_MAX));
}

TEST_F(RedisTopicsTest, LeasesPageOverAcknowledgedEntries) {
  subscribe("t", "s");
  for (const char* id : {"1-1", "1-2", "1-3", "1-4", "1-5"}) add("t", id);
  EXPECT_EQ(lease("t", "s", 3, 10, 100), (Ids{"1-1", "1-2", "1-3"}));
  for (const char* id : {"1-1", "1-2", "1-3"}) ASSERT_TRUE(flag(ack_message(b(), "t", "s", id)));
  // The limit counts messages handed out, not entries looked at. The first three entries are
  // acknowledged, so a lease that inspected just the first two would return nothing and never
  // reach 1-4.
  EXPECT_EQ(lease("t", "s", 2, 10, 100), (Ids{"1-4", "1-5"}));
}

TEST_F(RedisTopicsTest, TheCursorComparesIdsAsNumbers) {
  subscribe("t", "s");
  // The cursor only moves forward. 9-0 is refused although it sorts after 10-0 as text, the
  // unreadable id is refused as well, and 10-1 counts as progress because the second number breaks
  // the tie.
  EXPECT_TRUE(flag(ack_topic_cursor(b(), "t", "s", "10-0")));
  EXPECT_FALSE(flag(ack_topic_cursor(b(), "t", "s", "9-0")));
  EXPECT_FALSE(flag(ack_topic_cursor(b(), "t", "s", "not an id")));
  EXPECT_TRUE(flag(ack_topic_cursor(b(), "t", "s", "10-1")));
  add("t", "10-1");
  add("t", "10-2");
  // Reading starts strictly after the cursor. With the cursor at 10-1, that entry counts as
  // consumed even though it was added after the cursor moved, and only 10-2 comes back.
  auto read = read_topic_messages(b(), "t", "s", 10);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().id, "10-2");
  EXPECT_EQ(read->front().payload, (Bytes{'p'}));
  EXPECT_EQ(read->front().created_at, 1);
  EXPECT_EQ(read->front().expires_at, std::nullopt);
}

TEST_F(RedisTopicsTest, NamesHoldingKeySeparatorsAreRefusedBeforeAnyWrite) {
  topics::Subscription s;
  s.task_name = "handle";
  s.queue = "default";
  // Names become parts of keys such as korvel:sub:t:s. If a colon were allowed, topic "a:b" with
  // name "s" and topic "a" with name "b:s" would share one key. Each row breaks the rule in just
  // one of the two names, so both are checked.
  for (const auto& [topic, name] : std::vector<std::pair<std::string, std::string>>{
           {"a:b", "s"}, {"a|b", "s"}, {"t", "x:y"}, {"t", "x|y"}}) {
    s.topic = topic;
    s.subscription_name = name;
    Status st = register_subscription(b(), s);
    ASSERT_FALSE(st.ok()) << topic << " " << name;
    EXPECT_EQ(st.error().kind(), ErrorKind::Config);
  }
  // Declaring a topic and appending to it apply the same name rule and give the same Config error,
  // so no entry point can create a key that registration would refuse.
  for (const std::string topic : {"a:b", "a|b"}) {
    EXPECT_EQ(declare_topic(b(), topic, TopicMode::Log, std::nullopt).error().kind(), ErrorKind::Config);
    EXPECT_EQ(append_topic_message(b(), topic, Bytes{1}, std::nullopt, std::nullopt, std::nullopt).error().kind(),
              ErrorKind::Config);
  }
  // The second pattern matches the per-topic streams as well as the korvel:topics hash of
  // declarations, so a partial write by any of the refused calls would show up.
  for (const char* pattern : {"korvel:sub*", "korvel:topic*"}) EXPECT_TRUE(testing::redis_keys(pattern).empty());
}

// A subscription document that does not read is passed over by the listings and a publish's read
// of its topic, named by the calls that ask for it, and left as stored.
TEST_F(RedisTopicsTest, AnUnreadableSubscriptionDocumentIsPassedOverAndNamed) {
  subscribe("t", "s");
  subscribe("t", "kept");
  testing::redis_run(Command("SET").arg("korvel:sub:t:s").arg("{not json"));
  // Both listings must succeed with the one readable subscription, so a single damaged document
  // cannot stop delivery to the others on the topic.
  for (const auto& listed : {list_subscriptions(b()), topic_subscriptions(b(), "t")}) {
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().subscription_name, "kept");
  }
  // Registering t/s again has to read the stored document first, and fails instead of replacing
  // it. Only the start of the text is compared, because the JSON parser's own message follows it.
  const Status refused = register_subscription(b(), testing_subscription());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
  EXPECT_EQ(refused.error().to_string().rfind("json error: stored topic subscription t/s cannot be read: ", 0), 0u)
      << refused.error().to_string();
  EXPECT_EQ(testing::redis_run(Command("GET").arg("korvel:sub:t:s")).view().optional_text().value(), "{not json");

  // A declared topic that does not read fails the reads; a declaration replaces it.
  testing::redis_run(Command("HSET").arg("korvel:topics").arg("audit").arg("[1"));
  // Unlike the subscription listings, the listing of declared topics does not skip the bad entry:
  // one unreadable value fails the whole call.
  EXPECT_EQ(get_declared_topic(b(), "audit").error().kind(), ErrorKind::Json);
  EXPECT_EQ(list_declared_topics(b()).error().kind(), ErrorKind::Json);
  const int64_t before = clock::now_ms();
  ASSERT_TRUE(declare_topic(b(), "audit", TopicMode::Log, 0).ok());
  auto redeclared = get_declared_topic(b(), "audit");
  ASSERT_TRUE(redeclared.ok() && *redeclared);
  // The damaged value holds no creation time to carry over, so a new one is set. The comparison
  // allows equality because both readings can fall in the same millisecond.
  EXPECT_GE((*redeclared)->created_at, before);
  // A retention of 0 is kept as a value and is not turned into "no retention".
  EXPECT_EQ((*redeclared)->retention_ms, 0);
}

TEST_F(RedisTopicsTest, TrimFollowsTheSlowestCursorExpiryAndEveryAcknowledgement) {
  subscribe("t", "fast");
  subscribe("t", "slow");
  for (const char* id : {"4-0", "5-0", "5-1", "9-3", "10-0"}) add("t", id);
  ASSERT_TRUE(flag(ack_topic_cursor(b(), "t", "fast", "9-3")));
  ASSERT_TRUE(flag(ack_topic_cursor(b(), "t", "slow", "5-0")));
  // Only entries at or below the slowest cursor may go. The cursors stand at 9-3 and 5-0, so 4-0
  // and 5-0 are removed, and 5-1 stays although "fast" has passed it. In text order 10-0 would
  // sort before 5-0 and be lost. No entry here has an expiry.
  auto n = purge_topic_messages(b(), 0, 10000);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(stream("t"), (Ids{"5-1", "9-3", "10-0"}));

  // Fanout subscriptions keep even expired entries.
  subscribe("jobs", "f", /*log=*/false);
  add("jobs", "1-0", 0);
  // The entry expired at 0 and the purge time is 100, but the topic's only subscription has log
  // set to false, so nothing is removed.
  EXPECT_EQ(purge_topic_messages(b(), 100, 10000).value(), 0);
  EXPECT_EQ(stream("jobs"), (Ids{"1-0"}));

  // Expiry is inclusive; acknowledgement counts only when every log subscription acked.
  subscribe("u", "a");
  subscribe("u", "c");
  add("u", "1-0", 500);
  add("u", "1-1", 501);
  add("u", "2-0");
  add("u", "3-0");
  // A message that was never leased cannot be acknowledged, so both subscriptions must lease
  // everything before the acks below. The time 0 lies before both expiries.
  lease("u", "a", 10, 0, 10);
  lease("u", "c", 10, 0, 10);
  for (const char* id : {"2-0", "3-0"}) ASSERT_TRUE(flag(ack_message(b(), "u", "a", id)));
  ASSERT_TRUE(flag(ack_message(b(), "u", "c", "3-0")));
  // 1-0 goes because its expiry equals the purge time of 500, and 3-0 goes because both
  // subscriptions acknowledged it. 1-1 expires one millisecond later and stays, and 2-0 stays
  // because "c" has not acknowledged it. Removal by acknowledgement can therefore take an entry
  // from behind one that remains.
  EXPECT_EQ(purge_topic_messages(b(), 500, 10000).value(), 2);
  EXPECT_EQ(stream("u"), (Ids{"1-1", "2-0"}));
  // Removing an entry also drops its marker from the hash of every subscription, since otherwise
  // the hashes would grow without bound. The marker of the surviving 2-0 must stay, or "a" would
  // receive that message again.
  EXPECT_EQ(marker("u", "a", "3-0"), std::nullopt);
  EXPECT_EQ(marker("u", "c", "3-0"), std::nullopt);
  EXPECT_EQ(marker("u", "a", "2-0"), "acked");
}

TEST_F(RedisTopicsTest, TheLogHalfOfAPublishAppendsForReadersAndDeclaredTopics) {
  TopicPublishRequest r;
  r.topic = "quiet";
  r.payload = Bytes{1};
  // With neither a declaration nor a log reader, the publish succeeds but stores nothing. The
  // outer Result is fine and the inner optional is empty, so callers must check both.
  auto none = publish_to_log(b(), r, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // The declaration alone makes the topic keep messages, with no subscription at all. The request
  // sets no expiry, so the declared retention of 60000 ms supplies it, counted from the publish.
  ASSERT_TRUE(declare_topic(b(), "audit", TopicMode::Log, 60000).ok());
  r.topic = "audit";
  const int64_t before = clock::now_ms();
  auto kept = publish_to_log(b(), r, {});
  ASSERT_TRUE(kept.ok() && *kept);
  ASSERT_TRUE((*kept)->expires_at);
  EXPECT_GE(*(*kept)->expires_at, before + 60000);
  // The returned id is the one Redis holds in the stream, and exactly one entry was appended.
  EXPECT_EQ(stream("audit"), (Ids{(*kept)->id}));
}

TEST_F(RedisTopicsTest, JobIndexSetsFollowASubscriptionJob) {
  subscribe("orders", "billing", /*log=*/false);
  Job job = testing::StorageFixture::make_job();
  job.notes = R"({"subscription":"billing","topic":"orders"})";
  // Dating the job five seconds back gives the age of the oldest pending job a lower bound that
  // does not depend on how fast the test runs.
  job.created_at = clock::now_ms() - 5000;
  Job stranger = testing::StorageFixture::make_job();
  stranger.metadata = R"({"subscription":"billing","topic":"orders"})";  // metadata does not count

  auto conn = redis_backend::pool_get(b());
  ASSERT_TRUE(conn.ok());
  // `reindex_job` only queues commands, so nothing changes until the pipeline runs. For a job
  // without a subscription in its notes the pipeline stays empty and the run is skipped.
  auto move = [&](const Job& j, JobStatus status) {
    redis::Pipeline p;
    reindex_job(b(), p, j, status);
    if (!p.empty()) {
      ASSERT_TRUE(p.run(**conn).ok());
    }
  };
  // Expects exactly one subscription in the report. If it is missing, a default entry is returned
  // so that the test fails on its counts and does not read an empty list.
  auto stats = [&]() {
    auto s = topic_backlog_stats(b());
    EXPECT_TRUE(s.ok() && s->size() == 1u);
    return s.ok() && !s->empty() ? s->front() : topics::BacklogEntry{};
  };
  // Both jobs are indexed as pending, yet the count below is 1, so the stranger with the same JSON
  // in its metadata was left out.
  move(stranger, JobStatus::Pending);
  move(job, JobStatus::Pending);
  topics::BacklogEntry e = stats();
  EXPECT_EQ(e.pending, 1);
  ASSERT_TRUE(e.oldest_pending_age_ms);
  EXPECT_GE(*e.oldest_pending_age_ms, 5000);

  move(job, JobStatus::Running);
  // A status change takes the job out of its previous set as well as adding it to the new one, so
  // the three counts keep adding up to 1. With nothing pending, the age is absent, not 0.
  e = stats();
  EXPECT_EQ((std::array<int64_t, 3>{e.pending, e.running, e.dead}), (std::array<int64_t, 3>{0, 1, 0}));
  EXPECT_EQ(e.oldest_pending_age_ms, std::nullopt);
  move(job, JobStatus::Dead);
  e = stats();
  EXPECT_EQ((std::array<int64_t, 3>{e.pending, e.running, e.dead}), (std::array<int64_t, 3>{0, 0, 1}));

  redis::Pipeline p;
  // Needs only the notes and the id, so a caller that no longer has the full job record can still
  // clear the dead member.
  forget_dead_job(b(), p, job.notes, job.id);
  ASSERT_TRUE(p.run(**conn).ok());
  e = stats();
  EXPECT_EQ(e.dead, 0);
  EXPECT_TRUE(testing::redis_keys("korvel:sub:*:*:*").size() <= 3u);
}

// The job operations keep the index sets: every enqueue path adds the pending member, the claim
// and the requeue move it, completion and dead-lettering take it out, and the dead-letter retry
// and delete forget the dead member.
TEST_F(RedisTopicsTest, JobOperationsKeepTheSubscriptionJobSets) {
  subscribe("orders", "billing", /*log=*/false);
  const std::string notes = R"({"subscription":"billing","topic":"orders"})";
  auto counts = [&]() {
    auto s = topic_backlog_stats(b());
    EXPECT_TRUE(s.ok() && s->size() == 1u);
    const topics::BacklogEntry e = s.ok() && !s->empty() ? s->front() : topics::BacklogEntry{};
    return std::array<int64_t, 3>{e.pending, e.running, e.dead};
  };
  using Counts = std::array<int64_t, 3>;
  NewJob plain = testing::request();
  plain.notes = notes;
  NewJob unique = plain;
  unique.unique_key = "u1";
  // Copied from `plain`, not from `unique`, so it carries no unique key and takes the debounce
  // path alone.
  NewJob debounced = plain;
  debounced.debounce_key = "d1";
  NewJob other = testing::request();  // no subscription: never counted
  ASSERT_TRUE(enqueue(b(), plain).ok());
  ASSERT_TRUE(enqueue_unique(b(), unique).ok());
  ASSERT_TRUE(enqueue_debounced(b(), debounced, records::DebounceWindow{std::nullopt, 1, 1, false}).ok());
  ASSERT_TRUE(enqueue(b(), other).ok());
  EXPECT_EQ(counts(), (Counts{3, 0, 0}));

  // The claim time lies a second ahead, so a job that falls due slightly after its enqueue can be
  // claimed too. All four jobs are claimed, but only the three with a subscription appear as
  // running.
  auto claimed = claim_job(b(), {"default"}, clock::now_ms() + 1000, std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  ASSERT_EQ(claimed->claimed.size(), 4u);
  EXPECT_EQ(counts(), (Counts{0, 3, 0}));

  std::vector<Job> ours;
  // Drops the job without notes. Which of the three lands in which position does not matter,
  // because they all belong to the same subscription.
  for (const Job& j : claimed->claimed) {
    if (j.notes) ours.push_back(j);
  }
  ASSERT_EQ(ours.size(), 3u);
  auto requeued = requeue_job(b(), ours[0].id, clock::now_ms());
  ASSERT_TRUE(requeued.ok() && *requeued);
  EXPECT_EQ(counts(), (Counts{1, 2, 0}));
  // Completion takes its job out of running without adding it anywhere, while the dead-lettered
  // job moves on to dead. From {1, 2, 0} the counts become {1, 0, 1}.
  ASSERT_TRUE(complete_job(b(), {CompletedJob{ours[1].id, ours[1].task_name, std::nullopt, 0}}, std::nullopt).ok());
  auto moved = move_to_dlq(b(), ours[2], "boom", std::nullopt, false);
  ASSERT_TRUE(moved.ok() && moved->moved);
  EXPECT_EQ(counts(), (Counts{1, 0, 1}));

  auto dead = dead_letters(b(), 10, 0, std::nullopt);
  ASSERT_TRUE(dead.ok() && dead->size() == 1u);
  // The retry works on the id of the dead-letter entry. It clears the dead member and adds a
  // pending one, next to the job that was requeued before, which makes {2, 0, 0}.
  auto retried = retry_dead(b(), dead->front().id, std::nullopt);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_EQ(counts(), (Counts{2, 0, 0}));

  // The retried job dies again; deleting its entry forgets it.
  auto again = claim_job(b(), {"default"}, clock::now_ms() + 1000, std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(again.ok() && again->claimed.size() == 2u);
  EXPECT_EQ(counts(), (Counts{0, 2, 0}));
  for (const Job& j : again->claimed) {
    auto m = move_to_dlq(b(), j, "boom", std::nullopt, false);
    ASSERT_TRUE(m.ok() && m->moved);
  }
  EXPECT_EQ(counts(), (Counts{0, 0, 2}));
  dead = dead_letters(b(), 10, 0, std::nullopt);
  ASSERT_TRUE(dead.ok() && dead->size() == 2u);
  for (const DeadJobSummary& d : *dead) {
    auto deleted = delete_dead(b(), d.id, std::nullopt);
    ASSERT_TRUE(deleted.ok() && *deleted);
  }
  EXPECT_EQ(counts(), (Counts{0, 0, 0}));
}

}  // namespace
}  // namespace korvel::storage::redis_backend
