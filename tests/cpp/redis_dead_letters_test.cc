// The dead-letter queue's own rules on Redis: keyset pages over a sorted set, listings past missing
// documents, strict purge cutoffs, and trims with the namespace-index backfill. Runs against
// KORVEL_TEST_REDIS_URL; each test starts from an emptied database.
#include <algorithm>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/records/dead_letter_rules.h"
#include "core/redis/command.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/redis_backend/zset_page.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_store_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;

// Tests seed Redis directly through the helpers here, run one dead-letter call, then check both
// what it returns and which keys are left. A well-formed entry is three writes that must agree: a
// document under its id, a member of the index over all entries, and a member of its namespace's
// index, both scored by failure time. Many tests break that agreement on purpose, with an index
// member lacking a document, a document that does not parse, or an entry absent from the namespace
// index. Most calls go straight to the Redis backend with backend(); the later tests go through
// the storage facade with storage(), which also enqueues, claims, archives and retries jobs.
class RedisDeadLetterTest : public testing::RedisStoreTest {
 protected:

  // An entry stored with its indexes, as the dead-letter move writes it; `indexed` false leaves the
  // namespace index out (an entry written before that index existed).
  std::string add_dead(const std::string& id, int64_t failed_at, std::optional<std::string> ns = std::nullopt,
                       std::string task = "t", std::string queue = "q", bool indexed = true) {
    Job job = make_job(std::move(queue), std::move(task), ns);
    DeadJobEntry entry = records::dead_letter_entry_for(job, "boom", std::nullopt, false, failed_at);
    // The generated id is replaced so that a test can name the keys, and so that the order of
    // entries sharing a failure time is known in advance.
    entry.id = id;
    store(entry, indexed);
    return id;
  }
  // Three separate commands, not a transaction, which is enough while a test seeds alone. The
  // failure time is the score in both indexes, so entries that failed at the same time fall back
  // to id order.
  void store(const DeadJobEntry& entry, bool indexed = true) {
    send(Command("SET").arg("korvel:dlq:" + entry.id).arg(entry.write_json()));
    send(Command("ZADD").arg("korvel:dlq:all").arg(entry.failed_at).arg(entry.id));
    // An entry without a namespace is indexed too, under korvel:dlq:by_ns:-, while one in "a" goes
    // to korvel:dlq:by_ns:1:a.
    if (indexed) send(Command("ZADD").arg(dlq_by_ns_key(backend(), entry.ns)).arg(entry.failed_at).arg(entry.id));
  }
  // Counts index members, not documents, so a member whose document is missing or unreadable is
  // still counted.
  int64_t dead_count() { return number(Command("ZCARD").arg("korvel:dlq:all")); }

};

// A failed result is recorded as a test failure and then turned into an empty list, so a test that
// expects no rows cannot pass on an error. The streamed error() is evaluated only when the check
// fails.
std::vector<std::string> ids_of(const Result<std::vector<DeadJobSummary>>& rows) {
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  std::vector<std::string> ids;
  if (rows.ok()) {
    for (const DeadJobSummary& r : *rows) ids.push_back(r.id);
  }
  return ids;
}

using Ids = std::vector<std::string>;

TEST_F(RedisDeadLetterTest, KeysetPagesNeverRepeatOrSkipAroundTheCursor) {
  // "a" and "b" share a score. Redis breaks ties by member name, so reading from high to low gives
  // b, a, c.
  send(Command("ZADD").arg("korvel:z").arg(10).arg("a").arg(10).arg("b").arg(9).arg("c"));
  auto page = [&](std::optional<records::KeysetCursor> cursor, int64_t limit) {
    auto got = zset_page_after(raw(), "korvel:z", cursor, limit);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : Ids{};
  };
  EXPECT_EQ(page(std::nullopt, 10), (Ids{"b", "a", "c"}));
  // The cursor's own member is left out, and its tie is not: after (10, "b") come a at 10 and then
  // c at 9. Going on from the score alone would either repeat b or lose a.
  EXPECT_EQ(page(records::KeysetCursor{10, "b"}, 10), (Ids{"a", "c"}));
  EXPECT_EQ(page(records::KeysetCursor{10, "b"}, 1), (Ids{"a"}));
  EXPECT_TRUE(page(records::KeysetCursor{10, "b"}, 0).empty());
  // A cursor between stored scores, naming no member: the lower scores, highest first.
  EXPECT_EQ(page(records::KeysetCursor{11, "zz"}, 10), (Ids{"b", "a", "c"}));
  // "d" is not in the set, but "c" sorts below it at the same score, so c still lies after the
  // cursor.
  EXPECT_EQ(page(records::KeysetCursor{9, "d"}, 10), (Ids{"c"}));

  // With b removed there is no rank to look up, so the page has to be placed by the cursor's score
  // and name. The answers must match those from before the removal.
  send(Command("ZREM").arg("korvel:z").arg("b"));
  EXPECT_EQ(page(records::KeysetCursor{10, "b"}, 10), (Ids{"a", "c"}));
  EXPECT_EQ(page(records::KeysetCursor{10, "b"}, 1), (Ids{"a"}));
}

// Oldest-first pages up to a score: in (score, member) order, never repeating or skipping around
// the member they start after, whether or not it is still in the set, and ending at the bound.
TEST_F(RedisDeadLetterTest, OldestFirstPagesStopAtTheBoundAndNeverRepeatOrSkip) {
  // Three members tie at 10, so a page of two ends inside the tie and the next has to resume there
  // by name.
  send(Command("ZADD").arg("korvel:z").arg(10).arg("a").arg(10).arg("b").arg(10).arg("c").arg(11).arg("d").arg(12).arg("e"));
  // Each row is rendered as member@score, so one comparison checks both the order and the scores
  // handed back.
  auto page = [&](std::optional<ScoredMember> after, int64_t until, size_t limit) {
    auto got = zset_page_up_to(raw(), "korvel:z", after, until, limit);
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    Ids ids;
    if (got.ok()) {
      for (const auto& [member, score] : *got) ids.push_back(member + "@" + std::to_string(score));
    }
    return ids;
  };
  EXPECT_EQ(page(std::nullopt, 11, 2), (Ids{"a@10", "b@10"}));
  // The bound is inclusive: with until 11, d@11 is returned, and e@12 is not.
  EXPECT_EQ(page(ScoredMember{"b", 10}, 11, 2), (Ids{"c@10", "d@11"}));
  // Resuming from the last member within the bound gives an empty page, not an error, which is how
  // a caller sees the end.
  EXPECT_TRUE(page(ScoredMember{"d", 11}, 11, 2).empty());
  EXPECT_EQ(page(ScoredMember{"a", 10}, 12, 10), (Ids{"b@10", "c@10", "d@11", "e@12"}));
  EXPECT_TRUE(page(std::nullopt, 9, 10).empty());
  EXPECT_TRUE(page(std::nullopt, 12, 0).empty());

  send(Command("ZREM").arg("korvel:z").arg("b"));
  // The removed b still marks a place between a and c: a is not repeated, and c, at the same
  // score, is not skipped.
  EXPECT_EQ(page(ScoredMember{"b", 10}, 12, 10), (Ids{"c@10", "d@11", "e@12"}));
  EXPECT_EQ(page(ScoredMember{"b", 10}, 12, 1), (Ids{"c@10"}));
  EXPECT_EQ(page(ScoredMember{"c", 10}, 11, 10), (Ids{"d@11"}));
}

// An automatic retry behind many entries it may not take (here shed, all of one failure time, past
// several pages) reads the index a page at a time and the entries in batches, never one entry per
// round trip nor the whole index at once, and still finds the oldest it may take, in order.
TEST_F(RedisDeadLetterTest, AutomaticRetryReadsPastEntriesItMayNotTakeAPageAtATime) {
  constexpr int kShed = 1200;
  // All 1200 share the failure time 100, and ids from s0000 to s1199 sort before "t-retryable", so
  // every one of them stands ahead of the first entry that may be taken.
  for (int i = 0; i < kShed; ++i) {
    Job job = make_job("q");
    DeadJobEntry entry = records::dead_letter_entry_for(job, "boom", std::string(records::kShedQuotaMarker), true, 100);
    entry.id = fmt::format("s{:04}", i);
    store(entry);
  }
  add_dead("t-retryable", 100);
  add_dead("u-later", 101);
  // 300 lies past the cutoff of 200 used below, so this one must stay out although nothing else
  // bars it.
  add_dead("v-too-late", 300);

  // A threshold of 0 makes Redis log every command, and the longer log keeps them all. The reset
  // comes last so that the seeding commands are not mistaken for the call's own.
  send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("0"));
  send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg("10000"));
  send(Command("SLOWLOG").arg("RESET"));
  const Ids due = ids_of(dead_letters_due_for_retry(backend(), 200, 3, std::nullopt, {"q"}, 50));
  // These settings belong to the server and outlive an emptied database, so both are put back
  // before the first ASSERT, which could leave the test early. The log is fetched before its
  // length shrinks, because a shorter log drops older commands.
  send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("10000"));
  auto log = raw().query(Command("SLOWLOG").arg("GET").arg("10000"));
  send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg("128"));
  EXPECT_EQ(due, (Ids{"t-retryable", "u-later"}));
  ASSERT_TRUE(log.ok());
  int index_reads = 0;
  for (size_t i = 0; i < log->view().size(); ++i) {
    // Field 3 of a slow log record is the command with its arguments: word 0 is the command name
    // and word 1 is usually the key.
    auto words = log->view()[i][3].text_list();
    ASSERT_TRUE(words.ok());
    if (words->size() < 2) continue;
    // A single GET of an entry would mean one round trip per entry. Batched reads use another
    // command and pass.
    EXPECT_FALSE((*words)[0] == "GET" && (*words)[1].starts_with("korvel:dlq:")) << (*words)[1];
    // ZRANK names the index without reading a range of it, so it does not count as an index read.
    if ((*words)[1] != "korvel:dlq:all" || (*words)[0] == "ZRANK") continue;
    ++index_reads;
    EXPECT_TRUE(std::find(words->begin(), words->end(), "LIMIT") != words->end() || (*words)[0] == "ZRANGE")
        << (*words)[0] << " reads the whole index";
  }
  // 1200 / 500 is 2 in integer division, so at least two reads of the index are required and one
  // read that takes everything fails.
  EXPECT_GE(index_reads, kShed / 500);
}

TEST_F(RedisDeadLetterTest, ListingsSkipMissingDocumentsAndKeysetPagesReadOnToFill) {
  add_dead("a", 1);
  add_dead("b", 2, "ns");
  add_dead("c", 3);
  // Its score of 4 makes it the newest member, so every newest-first listing meets it before any
  // real entry.
  send(Command("ZADD").arg("korvel:dlq:all").arg(4).arg("gone"));  // an index member without a document

  // The index order is gone, c, b, a. Here the offset counts index places, so an offset of 1 steps
  // over gone and the page is c and b.
  EXPECT_EQ(ids_of(dead_letters(backend(), 2, 1, std::nullopt)), (Ids{"c", "b"}));
  // The missing document uses up one of the two places and nothing is read to replace it, so an
  // offset page can come back short without being the last.
  EXPECT_EQ(ids_of(dead_letters(backend(), 2, 0, std::nullopt)), (Ids{"c"}));
  // A negative offset acts as 0.
  EXPECT_EQ(ids_of(dead_letters(backend(), 2, -5, std::nullopt)), (Ids{"c"}));
  EXPECT_EQ(ids_of(dead_letters(backend(), 5, 0, "ns")), (Ids{"b"}));
  // Filtered by task, the offset counts matching entries instead: gone takes no place, c is the
  // one stepped over, and b is returned.
  EXPECT_EQ(ids_of(dead_letters_by_task(backend(), "t", 1, 1, std::nullopt)), (Ids{"b"}));
  EXPECT_EQ(ids_of(dead_letters_by_task(backend(), "t", 5, 0, "ns")), (Ids{"b"}));
  // A limit of zero or below gives an empty page, not an error and not an unlimited listing.
  for (int64_t limit : {0, -1}) {
    EXPECT_TRUE(ids_of(dead_letters(backend(), limit, 0, std::nullopt)).empty());
    EXPECT_TRUE(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, limit, std::nullopt, std::nullopt)).empty());
  }

  // The missing document does not end the page: the keyset listing reads on until it is full.
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt)),
            (Ids{"c", "b"}));
  // A page whose documents are all gone goes on from its last member's score.
  send(Command("ZADD").arg("korvel:dlq:all").arg(4).arg("gone2"));
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt)),
            (Ids{"c", "b"}));
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 10, std::nullopt, "ns")), (Ids{"b"}));
  // Queue, task and cursor apply together: a and b both match and lie past (3, "c"), and the limit
  // of 1 keeps the newer, b.
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::string("q"), std::string("t"), 1, records::KeysetCursor{3, "c"},
                                      std::nullopt)),
            (Ids{"b"}));

  // Every listed entry is in its listing form.
  Job job = make_job();
  // The job's own metadata differs from the marker passed below, so the last check can tell which
  // of the two a listing shows.
  job.metadata = R"({"own":1})";
  DeadJobEntry full = records::dead_letter_entry_for(job, "boom", std::string(records::kCodelMarker), true, 5);
  full.enqueued_by = "svc";
  store(full);
  auto listed = dead_letters(backend(), 1, 0, std::nullopt);
  ASSERT_TRUE(listed.ok());
  // The score of 5 puts this entry ahead of the gone members at 4, so a page of one holds it.
  EXPECT_EQ(listed->front(), dead_summary_of(full));
  EXPECT_TRUE(listed->front().payload.empty());
  EXPECT_EQ(listed->front().metadata, std::string(records::kCodelMarker));
}

// Listings over more entries than one read of the index takes: every page comes out whole and in
// order, across the reads, past the gone members, with an offset and a limit beyond the store.
TEST_F(RedisDeadLetterTest, ListingsReadTheIndexInPagesAndMissNothingAcrossThem) {
  Ids newest_first;
  Ids in_ns;
  for (int i = 0; i < 1203; ++i) {
    const std::string id = fmt::format("e{:04d}", i);
    // This hits i = 5, 102, 199 and so on up to 1169, 13 members in all, which leaves 1190
    // readable entries.
    if (i % 97 == 5) {
      send(Command("ZADD").arg("korvel:dlq:all").arg(i).arg(id));  // a member whose document is gone
      continue;
    }
    add_dead(id, i, i % 3 == 0 ? std::optional<std::string>("ns") : std::nullopt);
    // Scores rise with i, so inserting at the front keeps the expected list newest first without
    // sorting.
    newest_first.insert(newest_first.begin(), id);
    if (i % 3 == 0) in_ns.insert(in_ns.begin(), id);
  }
  // Both ends are clamped to the list, so the expectation can ask for more than there is, just as
  // the listings are asked to.
  const auto slice = [](const Ids& ids, size_t from, size_t count) {
    from = std::min(from, ids.size());
    return Ids(ids.begin() + static_cast<std::ptrdiff_t>(from),
               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + count)));
  };
  constexpr int64_t kAll = 10'000'000;
  EXPECT_EQ(ids_of(dead_letters(backend(), kAll, 0, std::nullopt)), newest_first);
  EXPECT_EQ(ids_of(dead_letters(backend(), kAll, 0, "ns")), in_ns);
  // Of the 401 multiples of 3, four are gone members, leaving 397. An offset of 120 leaves 277,
  // fewer than the limit of 300, so this page runs to the end of the namespace.
  EXPECT_EQ(ids_of(dead_letters(backend(), 300, 120, "ns")), slice(in_ns, 120, 300));
  // 590 + 600 is exactly the 1190 readable entries. The page ends on the oldest entry only if the
  // gone members are left out of the offset.
  EXPECT_EQ(ids_of(dead_letters_by_task(backend(), "t", 600, 590, std::nullopt)), slice(newest_first, 590, 600));
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, kAll, std::nullopt, std::nullopt)),
            newest_first);
  // The cursor e1000 exists but is outside "ns" (1000 is not a multiple of 3). The page has to
  // start at e0999, the next older entry of the namespace.
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 550, records::KeysetCursor{1000, "e1000"},
                                      "ns")),
            slice(in_ns, static_cast<size_t>(std::find(in_ns.begin(), in_ns.end(), "e0999") - in_ns.begin()), 550));
}

TEST_F(RedisDeadLetterTest, KeysetListingAfterADeletedCursorEntryKeepsItsNeighbours) {
  add_dead("a", 10);
  add_dead("b", 10);
  add_dead("c", 9);
  // The cursor's entry is deleted between two pages. Since a shares its score of 10, a listing
  // that went on from the score below would lose a.
  ASSERT_TRUE(*delete_dead(backend(), "b", std::nullopt));
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 10, records::KeysetCursor{10, "b"},
                                      std::nullopt)),
            (Ids{"a", "c"}));
}

// A document that cannot be read is passed over by the listings and purges and left as stored; a
// call that asks for it by id fails naming it.
TEST_F(RedisDeadLetterTest, ABrokenDocumentIsPassedOverByListingsAndPurgesAndNamedById) {
  add_dead("a", 1);
  send(Command("SET").arg("korvel:dlq:x").arg("{not json"));
  send(Command("ZADD").arg("korvel:dlq:all").arg(2).arg("x"));
  EXPECT_EQ(ids_of(dead_letters(backend(), 10, 0, std::nullopt)), (Ids{"a"}));
  EXPECT_EQ(ids_of(dead_letters_after(backend(), std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt)), (Ids{"a"}));
  // Delete by id has no other entry to move on to, so it reports the unreadable document instead
  // of answering that nothing was found.
  auto refused = delete_dead(backend(), "x", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().find("stored dead letter x cannot be read") != std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(ids_of(dead_letters_due_for_retry(backend(), 10, 5, std::nullopt, {"q"}, 10)), (Ids{"a"}));
  EXPECT_EQ(*purge_dead_by_task(backend(), "t", std::nullopt), 1u);
  EXPECT_TRUE(exists("korvel:dlq:x"));
  // The one member left is x: a is purged, and the unreadable entry keeps both its document and
  // its index place.
  EXPECT_EQ(dead_count(), 1);
}

TEST_F(RedisDeadLetterTest, PurgeByAgeIsStrictAtTheCutoffAndCleansDanglingMembers) {
  add_dead("at", 1000);
  add_dead("after", 1001);
  add_dead("before", 999);
  send(Command("ZADD").arg("korvel:dlq:all").arg(5).arg("gone"));
  // Valid JSON but not an object, so it parses and still cannot be read as an entry.
  send(Command("SET").arg("korvel:dlq:broken").arg("[]"));
  send(Command("ZADD").arg("korvel:dlq:all").arg(6).arg("broken"));

  // The two counted are before (999 < 1000) and the dangling member gone. The entry at exactly
  // 1000 stays, and broken is passed over uncounted.
  EXPECT_EQ(*purge_dead(backend(), 1000, std::nullopt), 2u);
  EXPECT_FALSE(exists("korvel:dlq:before"));
  EXPECT_EQ(number(Command("ZCOUNT").arg("korvel:dlq:all").arg(5).arg(5)), 0);  // the member of a missing document
  EXPECT_TRUE(exists("korvel:dlq:broken"));  // passed over (BrokenEntriesArePassedOverByEveryPurgeAndTheTrim)
  EXPECT_TRUE(exists("korvel:dlq:at"));
  EXPECT_TRUE(exists("korvel:dlq:after"));
  EXPECT_EQ(dead_count(), 3);
  // Only at and after remain here: before had to leave the namespace index as well, and gone and
  // broken were never put in it.
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:dlq:by_ns:-")), 2);
}

// An entry that cannot be read, placed oldest of all, in each purge by age and in the trim: passed
// over and left as stored with its index members, while the readable entries behind it go and a
// member whose document is missing is dropped.
TEST_F(RedisDeadLetterTest, BrokenEntriesArePassedOverByEveryPurgeAndTheTrim) {
  // Each purge is held as a callable because it runs once per kind of broken document, against a
  // freshly seeded database. The bounds take in every readable entry: failure times 3 and 4 are
  // far below 1000, and the trim keeps 0.
  const std::vector<std::pair<std::string, std::function<Result<uint64_t>()>>> purges = {
      {"by age", [&] { return purge_dead(backend(), 1000, std::nullopt); }},
      {"retention", [&] { return purge_dead_with_ttl(backend(), 1000, 2000, std::nullopt); }},
      {"trim", [&] { return trim_dead_over(backend(), std::nullopt, 0); }},
  };
  // The hash is a case of its own: GET fails on it with a type error, while MGET answers nil,
  // exactly as for a missing key. It must not be dropped as if its document were gone.
  const std::vector<std::pair<std::string, Command>> broken = {
      {"not json", Command("SET").arg("korvel:dlq:x").arg("{not json")},
      {"an array", Command("SET").arg("korvel:dlq:x").arg("[]")},
      {"a hash", Command("HSET").arg("korvel:dlq:x").arg("id").arg("x")},
  };
  // DUMP serialises a value of any type, so one comparison before and after covers strings and the
  // hash alike.
  auto stored_x = [&] {
    auto r = raw().query(Command("DUMP").arg("korvel:dlq:x"));
    EXPECT_TRUE(r.ok());
    auto dumped = r.ok() ? r->view().optional_bytes() : Result<std::optional<std::string>>(std::nullopt);
    return dumped.ok() ? *dumped : std::nullopt;
  };
  for (const auto& [purge, run] : purges) {
    for (const auto& [kind, plant] : broken) {
      const std::string which = purge + ", " + kind;
      send(Command("FLUSHDB"));
      // The flush also wipes the flag that marks the namespace index as filled, so it is set again
      // to keep the backfill out of the trim case.
      send(Command("SET").arg("korvel:dlq:by_ns:backfilled").arg("1"));
      send(plant);
      const std::optional<std::string> planted = stored_x();
      send(Command("ZADD").arg("korvel:dlq:all").arg(1).arg("x"));
      // x is the oldest in both indexes, so each purge meets it first. gone is in the namespace
      // index only, and the expected count of 2 is a and b alone.
      send(Command("ZADD").arg("korvel:dlq:by_ns:-").arg(1).arg("x").arg(2).arg("gone"));
      add_dead("a", 3);
      add_dead("b", 4);
      auto removed = run();
      ASSERT_TRUE(removed.ok()) << which << ": " << removed.error().to_string();
      EXPECT_EQ(*removed, 2u) << which;
      EXPECT_FALSE(exists("korvel:dlq:a")) << which;
      EXPECT_FALSE(exists("korvel:dlq:b")) << which;
      EXPECT_EQ(stored_x(), planted) << which;
      // The score range 1 to 1 holds x and nothing else, so this shows that its index place
      // survived, as does the next line for the namespace.
      EXPECT_EQ(number(Command("ZCOUNT").arg("korvel:dlq:all").arg(1).arg(1)), 1) << which;
      EXPECT_EQ(number(Command("ZCOUNT").arg("korvel:dlq:by_ns:-").arg(1).arg(1)), 1) << which;
    }
  }
}

TEST_F(RedisDeadLetterTest, PurgeByAgeInANamespaceReachesEntriesBehindForeignOnes) {
  // These 600 entries and plain are all older than mine, so a purge that stopped after a first
  // batch without a match would remove nothing.
  for (int i = 0; i < 600; ++i) add_dead("other" + std::to_string(i), 10, "other");
  add_dead("plain", 10);
  add_dead("mine", 20, "a");
  // Only mine is counted: the 601 older entries are also below the cutoff but belong elsewhere,
  // and they must all remain.
  EXPECT_EQ(*purge_dead(backend(), 1000, "a"), 1u);
  EXPECT_FALSE(exists("korvel:dlq:mine"));
  EXPECT_EQ(dead_count(), 601);
  EXPECT_EQ(*purge_dead_by_task(backend(), "nothing", std::nullopt), 0u);
  EXPECT_EQ(*purge_dead_by_task(backend(), "t", "other"), 600u);
  EXPECT_EQ(dead_count(), 1);
}

TEST_F(RedisDeadLetterTest, RetentionRuleIsStrictAndTheCountAgreesWithThePurge) {
  Job job = make_job();
  job.result_ttl_ms = 60000;
  DeadJobEntry ttl = records::dead_letter_entry_for(job, "boom", std::nullopt, false, 0);
  // An entry with its own lifetime is due once failed_at + result_ttl_ms lies strictly before now:
  // 0 + 60000 is not before 60000, but it is before 60001.
  EXPECT_FALSE(dead_entry_due(ttl, std::nullopt, 60000));
  EXPECT_TRUE(dead_entry_due(ttl, std::nullopt, 60001));
  EXPECT_FALSE(dead_entry_due(ttl, INT64_MAX, 60000));  // the window does not apply to it
  ttl.failed_at = INT64_MAX - 10;                       // the sum overflows: never due
  EXPECT_FALSE(dead_entry_due(ttl, INT64_MAX, INT64_MAX));
  DeadJobEntry plain = records::dead_letter_entry_for(make_job(), "boom", std::nullopt, false, 100);
  // Without a lifetime of its own, only the window can make an entry due, and with no window given
  // it is kept at any time.
  EXPECT_FALSE(dead_entry_due(plain, std::nullopt, INT64_MAX));
  // The window is strict too: a failure at 100 is not before 100, but it is before 101.
  EXPECT_FALSE(dead_entry_due(plain, 100, 0));
  EXPECT_TRUE(dead_entry_due(plain, 101, 0));

  for (int i = 0; i < 700; ++i) add_dead("old" + std::to_string(i), 50, i % 2 ? std::optional<std::string>("a") : std::nullopt);
  add_dead("new", 500);
  // Failed at 1000, so the window of 100 would keep it, but its own lifetime ends at 61000, before
  // the 70000 passed as now. That makes it the one due entry beyond the 700 old ones.
  DeadJobEntry expiring = records::dead_letter_entry_for(job, "boom", std::nullopt, false, 1000);
  expiring.id = "expiring";
  store(expiring);
  EXPECT_EQ(*count_dead_before(backend(), 100, 70000), 701u);
  // The namespace is an optional inside an optional, and std::in_place puts "a" in the inner one.
  // Left out, as in the second purge, the call takes every namespace. Odd i gives 350 entries in
  // "a", so 701 - 350 = 351 remain.
  EXPECT_EQ(*purge_dead_with_ttl(backend(), 100, 70000, std::optional<std::optional<std::string>>(std::in_place, "a")),
            350u);
  EXPECT_EQ(*count_dead_before(backend(), 100, 70000), 351u);
  EXPECT_EQ(*purge_dead_with_ttl(backend(), 100, 70000), 351u);
  EXPECT_EQ(dead_count(), 1);
  EXPECT_TRUE(exists("korvel:dlq:new"));
}

TEST_F(RedisDeadLetterTest, TrimCutsTheOldestOfANamespaceAndBackfillsItsIndexStepByStep) {
  for (int i = 0; i < 5; ++i) add_dead("a" + std::to_string(i), 100 + i, "a");
  // The oldest entry of all, but outside "a", so trimming "a" must leave it alone.
  add_dead("plain", 1);
  send(Command("SET").arg("korvel:dlq:by_ns:backfilled").arg("1"));
  // Five entries with 3 to keep: the two with the lowest scores go, a0 at 100 and a1 at 101.
  // Repeating the call removes nothing.
  EXPECT_EQ(*trim_dead_over(backend(), "a", 3), 2u);
  EXPECT_FALSE(exists("korvel:dlq:a0"));
  EXPECT_FALSE(exists("korvel:dlq:a1"));
  EXPECT_TRUE(exists("korvel:dlq:a2"));
  EXPECT_EQ(*trim_dead_over(backend(), "a", 3), 0u);
  // A dangling index member is dropped uncounted; a broken document is passed over, left as stored
  // with its index members.
  send(Command("ZADD").arg("korvel:dlq:by_ns:1:a").arg(1).arg("gone"));
  send(Command("SET").arg("korvel:dlq:broken").arg("{"));
  send(Command("ZADD").arg("korvel:dlq:by_ns:1:a").arg(2).arg("broken"));
  send(Command("ZADD").arg("korvel:dlq:all").arg(2).arg("broken"));
  // A negative limit keeps nothing. The count of 3 is a2, a3 and a4, and the single index member
  // left afterwards is broken.
  EXPECT_EQ(*trim_dead_over(backend(), "a", -3), 3u);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:dlq:by_ns:1:a")), 1);
  EXPECT_TRUE(exists("korvel:dlq:broken"));
  EXPECT_EQ(*trim_dead_over(backend(), std::nullopt, 5), 0u);
  EXPECT_EQ(dead_count(), 2);

  // Entries written before the namespace index: each call indexes one scan step of dlq:all, the
  // last one marks the backfill done.
  send(Command("DEL").arg("korvel:dlq:by_ns:backfilled"));
  for (int i = 0; i < 1500; ++i) add_dead("old" + std::to_string(i), i, "b", "t", "q", false);
  int calls = 0;
  while (!exists("korvel:dlq:by_ns:backfilled") && calls < 100) {
    // The limit is far above the 1500 entries, so these calls only fill the index and cut nothing.
    // The cap of 100 calls ends the loop if the flag never appears.
    ASSERT_TRUE(trim_dead_over(backend(), "b", 100000).ok());
    ++calls;
    if (!exists("korvel:dlq:by_ns:backfilled")) {
      // Until the flag is set, the cursor key must hold the place where the next call resumes;
      // without it each call would start over.
      EXPECT_TRUE(exists("korvel:dlq:by_ns:cursor"));
    }
  }
  EXPECT_GT(calls, 1);
  EXPECT_FALSE(exists("korvel:dlq:by_ns:cursor"));
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:dlq:by_ns:1:b")), 1500);
  // 1500 - 1000 = 500 entries go. Scores equal i, so these are old0 to old499, and old500 is the
  // oldest one kept.
  EXPECT_EQ(*trim_dead_over(backend(), "b", 1000), 500u);
  EXPECT_FALSE(exists("korvel:dlq:old499"));
  EXPECT_TRUE(exists("korvel:dlq:old500"));
}

TEST_F(RedisDeadLetterTest, DeleteRespectsTheNamespace) {
  add_dead("scoped", 1, "a");
  add_dead("plain", 2);
  EXPECT_FALSE(*delete_dead(backend(), "missing", std::nullopt));
  // A namespace that does not match answers false, the same as an unknown id, and an entry without
  // a namespace does not match "a" either. Passing no namespace skips the check.
  EXPECT_FALSE(*delete_dead(backend(), "scoped", "b"));
  EXPECT_FALSE(*delete_dead(backend(), "plain", "a"));
  EXPECT_TRUE(*delete_dead(backend(), "scoped", "a"));
  EXPECT_TRUE(*delete_dead(backend(), "plain", std::nullopt));
  EXPECT_EQ(dead_count(), 0);
  // Redis removes a sorted set with its last member, so neither key existing proves that both
  // deletes also cleaned the namespace index.
  EXPECT_EQ(number(Command("EXISTS").arg("korvel:dlq:by_ns:1:a").arg("korvel:dlq:by_ns:-")), 0);
}

TEST_F(RedisDeadLetterTest, AutomaticRetryPicksTheOldestRetryableEntriesOfTheQueues) {
  add_dead("old", 100);
  add_dead("at-cutoff", 150, std::nullopt, "t", "r");
  add_dead("late", 200);
  // Older than old and in the right queue, yet absent from the calls without a namespace. Here no
  // namespace means entries that have none, whereas the listings take it to mean all of them.
  add_dead("scoped", 90, "a");
  add_dead("other-queue", 80, std::nullopt, "t", "s");
  Job shed_job = make_job("q");
  DeadJobEntry shed = records::dead_letter_entry_for(shed_job, "boom", std::string(records::kShedQuotaMarker), true, 50);
  store(shed);
  Job retried = make_job("q");
  // The count must be below the allowed maximum: 2 retries bar this entry when the maximum is 2
  // and admit it when it is 3.
  retried.metadata = R"({"__dlq_retry_count":2})";
  DeadJobEntry tired = records::dead_letter_entry_for(retried, "boom", std::nullopt, false, 60);
  store(tired);

  // The cutoff is inclusive, so the entry at 150 is taken. The older ones are each held back by
  // one rule: the shed marker (50), the retry count (60), the queue (80) or the namespace (90).
  EXPECT_EQ(ids_of(dead_letters_due_for_retry(backend(), 150, 2, std::nullopt, {"q", "r"}, 50)),
            (Ids{"old", "at-cutoff"}));
  EXPECT_EQ(ids_of(dead_letters_due_for_retry(backend(), 150, 3, std::nullopt, {"q"}, 50)), (Ids{tired.id, "old"}));
  EXPECT_EQ(ids_of(dead_letters_due_for_retry(backend(), 150, 3, std::nullopt, {"q"}, 1)), (Ids{tired.id}));
  EXPECT_EQ(ids_of(dead_letters_due_for_retry(backend(), 150, 3, "a", {"q"}, 50)), (Ids{"scoped"}));
  // An empty queue list selects nothing; it does not stand for all queues.
  EXPECT_TRUE(ids_of(dead_letters_due_for_retry(backend(), 150, 3, std::nullopt, {}, 50)).empty());
}

// ---- Moving jobs in and taking them back out ----

TEST_F(RedisDeadLetterTest, MoveWritesTheEntryArchivesTheJobAndFailsItsDependents) {
  Job job = enqueue_one(testing::request());
  NewJob waits = testing::request();
  waits.depends_on = {job.id};
  Job dependent = enqueue_one(waits);

  // The move also fails the jobs waiting on this one and hands them back with their error text, so
  // the caller learns of them without a second lookup.
  auto moved = storage::move_to_dlq(storage(), job, "boom", std::string(records::kCodelMarker), true);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_TRUE(moved->moved);
  ASSERT_EQ(moved->dependents.size(), 1u);
  EXPECT_EQ(moved->dependents[0].id, dependent.id);
  EXPECT_EQ(moved->dependents[0].error, "dependency failed: " + job.id);

  auto listed = dead_letters(backend(), 10, 0, std::nullopt);
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  const DeadJobSummary& entry = listed->front();
  EXPECT_EQ(entry.original_job_id, job.id);
  EXPECT_EQ(entry.metadata, std::string(records::kCodelMarker));
  auto dead = storage::get_job(storage(), job.id, std::nullopt);
  ASSERT_TRUE(dead.ok() && dead->has_value());
  EXPECT_EQ((*dead)->status, JobStatus::Dead);
  EXPECT_EQ((*dead)->error, "boom");
  // The archived job and its entry must carry the same time, so the two records of one failure can
  // be matched.
  EXPECT_EQ((*dead)->completed_at, entry.failed_at);
  auto score = raw().query(Command("ZSCORE").arg("korvel:dlq:by_ns:-").arg(entry.id));
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(*score->view().optional_double(), static_cast<double>(entry.failed_at));
  EXPECT_FALSE(exists("korvel:job:" + job.id));

  // A job no longer live gets no entry.
  auto again = storage::move_to_dlq(storage(), job, "boom", std::nullopt, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->moved);
  EXPECT_EQ(dead_count(), 1);
}

TEST_F(RedisDeadLetterTest, MoveArchivesFromTheStatusTheStoreHoldsNotTheCallersCopy) {
  Job stale = enqueue_one(testing::request());  // the caller's copy says Pending
  auto claimed = storage::claim_job(storage(), {"default"}, clock::now_ms(), std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(claimed.ok() && claimed->claimed.size() == 1u);
  ASSERT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:status:1").arg(stale.id)), 1);

  // The copy says Pending, but the claim has put the job in the status set 1. Clearing the set
  // named by the copy would leave the id behind there and the running count at 1.
  auto moved = storage::move_to_dlq(storage(), stale, "boom", std::nullopt, false);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(number(Command("SCARD").arg("korvel:jobs:status:1")), 0);
  EXPECT_EQ(number(Command("SCARD").arg("korvel:jobs:status:0")), 0);
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:archived:status:4").arg(stale.id)), 1);
  EXPECT_EQ((*storage::stats(storage(), std::nullopt)).running, 0);
}

TEST_F(RedisDeadLetterTest, ShedJobsAreStoredAsDeadInOneTransaction) {
  Job bare = make_job();
  bare.error = "namespace over quota";
  Job with_metadata = make_job("q", "t", "a");
  with_metadata.error = "namespace over quota";
  with_metadata.metadata = R"({"b":2})";
  with_metadata.unique_key = "u";
  Job unreasoned = make_job();
  // The valid job comes first in the batch, so the count of 0 afterwards shows that one job
  // without an error text keeps the whole batch from being written.
  Status refused = storage::shed_to_dlq(storage(), {bare, unreasoned}, std::string(records::kShedQuotaMarker));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "shed job " + unreasoned.id + " carries no dead-letter reason");
  EXPECT_EQ(dead_count(), 0);
  // An empty batch succeeds and writes nothing.
  ASSERT_TRUE(storage::shed_to_dlq(storage(), {}, std::nullopt).ok());

  ASSERT_TRUE(storage::shed_to_dlq(storage(), {bare, with_metadata}, std::string(records::kShedQuotaMarker)).ok());
  EXPECT_EQ(dead_count(), 2);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:dlq:by_ns:1:a")), 1);
  auto archived = storage::get_job(storage(), with_metadata.id, std::nullopt);
  ASSERT_TRUE(archived.ok() && archived->has_value());
  EXPECT_EQ((*archived)->status, JobStatus::Dead);
  // The job was shed with a unique key, and its archived form no longer has one.
  EXPECT_FALSE((*archived)->unique_key);
  EXPECT_FALSE(exists("korvel:job:" + bare.id));

  // The shed entry is never retried automatically, but a retry by hand starts from the job's own
  // metadata.
  EXPECT_TRUE(ids_of(dead_letters_due_for_retry(backend(), INT64_MAX, 5, "a", {"q"}, 10)).empty());
  auto entries = dead_letters(backend(), 10, 0, "a");
  ASSERT_TRUE(entries.ok() && entries->size() == 1u);
  auto retried = storage::retry_dead(storage(), entries->front().id, "a");
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  auto fresh = storage::get_job(storage(), *retried, "a");
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  // The entry shows the shed marker as its metadata, yet the new job gets the shed job's own
  // {"b":2} with the two lineage keys added, not the marker.
  EXPECT_EQ((*fresh)->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + with_metadata.id + R"(","b":2})");
}

TEST_F(RedisDeadLetterTest, RetryMakesANewDueJobWithTheLineageAndRemovesTheEntry) {
  Job original = make_job("q", "t", "n");
  original.id = "J0";
  original.metadata = R"({"a":1})";
  original.priority = 7;
  original.notes = R"({"x":true})";
  original.enqueued_by = "svc";
  original.result_ttl_ms = 5000;
  DeadJobEntry entry = records::dead_letter_entry_for(original, "boom", std::nullopt, false, 10);
  entry.id = "E1";
  store(entry);

  // An entry in another namespace is reported just like a missing one, and it must survive this
  // call for the retry below to work.
  auto foreign = storage::retry_dead(storage(), "E1", "other");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().to_string(), "job not found: E1");

  // Taken before the retry so that the new job's schedule has a lower bound: it must be due from
  // the retry on, not from the original job's time.
  const int64_t before = clock::now_ms();
  auto retried = storage::retry_dead(storage(), "E1", "n");
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  auto fresh = storage::get_job(storage(), *retried, std::nullopt);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  const Job& job = **fresh;
  // The origin is the original job's id, J0, not the entry's id, E1.
  EXPECT_EQ(job.metadata, R"({"__dlq_retry_count":1,"__origin_job_id":"J0","a":1})");
  EXPECT_EQ(job.status, JobStatus::Pending);
  // The job's own attempts start again from 0; retries out of the dead-letter queue are counted in
  // the metadata instead.
  EXPECT_EQ(job.retry_count, 0);
  EXPECT_GE(job.scheduled_at, before);
  EXPECT_EQ(job.queue, "q");
  EXPECT_EQ(job.task_name, "t");
  EXPECT_EQ(job.ns, "n");
  EXPECT_EQ(job.priority, 7);
  EXPECT_EQ(job.notes, original.notes);
  EXPECT_EQ(job.enqueued_by, "svc");
  EXPECT_EQ(job.result_ttl_ms, 5000);
  EXPECT_EQ(job.payload, original.payload);
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:jobs:status:0").arg(job.id)), 1);
  EXPECT_EQ(dead_count(), 0);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:dlq:by_ns:1:n")), 0);

  // The first retry consumed the entry, so asking again without a namespace fails too and makes no
  // further job.
  auto second = storage::retry_dead(storage(), "E1", std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(second.error().to_string(), "job not found: E1");
}

TEST_F(RedisDeadLetterTest, TwoRetriesOfOneEntryMakeOneJob) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = add_dead("e" + std::to_string(round), 10);
    // Each thread waits until both have arrived, so the two retries start as close together as
    // possible. Twenty rounds give them more chances to overlap.
    std::latch start(2);
    Result<std::string> first = CoreError::other("not run");
    Result<std::string> second = CoreError::other("not run");
    {
      // A jthread joins when it is destroyed, so closing this block guarantees that both results
      // are written before they are compared. Each thread writes only its own result.
      std::jthread t1([&] {
        start.arrive_and_wait();
        first = storage::retry_dead(storage(), id, std::nullopt);
      });
      std::jthread t2([&] {
        start.arrive_and_wait();
        second = storage::retry_dead(storage(), id, std::nullopt);
      });
    }
    // Exactly one may succeed: two successes would mean a duplicated job, two failures a lost one.
    ASSERT_NE(first.ok(), second.ok());
    EXPECT_EQ((first.ok() ? second : first).error().kind(), ErrorKind::JobNotFound);
  }
  // One new job per round, so 20 in total, with no extra job left behind by a losing retry.
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:jobs:all")), 20);
  EXPECT_EQ(dead_count(), 0);
}

TEST_F(RedisDeadLetterTest, FacadeRoutesTheDeadLetterOperationsToRedis) {
  add_dead("a", 100, "n");
  add_dead("b", 200);
  EXPECT_EQ(ids_of(storage::dead_letters(storage(), 10, 0, std::nullopt)), (Ids{"b", "a"}));
  EXPECT_EQ(ids_of(storage::dead_letters_by_task(storage(), "t", 10, 0, "n")), (Ids{"a"}));
  EXPECT_EQ(ids_of(storage::dead_letters_after(storage(), std::nullopt, std::nullopt, 1, records::KeysetCursor{200, "b"},
                                               std::nullopt)),
            (Ids{"a"}));
  EXPECT_EQ(*storage::purge_dead(storage(), 150, std::nullopt), 1u);
  // This form takes no current time from the caller. b has no lifetime of its own, so the window
  // decides, and 200 lies before INT64_MAX.
  EXPECT_EQ(*storage::purge_dead_with_ttl(storage(), INT64_MAX), 1);
  EXPECT_EQ(dead_count(), 0);
}

}  // namespace
}  // namespace korvel::storage::redis_backend
