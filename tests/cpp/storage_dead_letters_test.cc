// The dead-letter queue on every storage backend (Redis included): moving jobs in, taking them back out with their lineage,
// deleting, purging, trimming and listing.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/records/dead_letter_rules.h"
#include "core/records/fanout.h"
#include "core/storage/redis_backend/dead_letters.h"
#include "core/storage/sql_common/step_rows.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

// Seeds and reads dead letters behind the storage functions under test, so their results are
// checked against what is really stored. Each helper branches on sql_backend(): plain SQL on one
// side, keys and loaded entries on the other. A change to the stored form of a dead letter has to
// be followed in both branches.
class StorageDeadLetters : public testing::StorageBackendTest {
 protected:
  // A dead letter written directly, with the failure time chosen by the test.
  std::string add_dead(Job job, int64_t failed_at, bool shed = false, std::optional<std::string> marker = {}) {
    const DeadJobEntry entry = records::dead_letter_entry_for(job, "boom", std::move(marker), shed, failed_at);
    if (sql_backend()) {
      run(sql::insert_into_dead_letter(dialect(), {&entry, std::nullopt}));
    } else {
      // An entry takes three writes on Redis: its JSON under its id, and that id scored by failure
      // time in the index of all entries and in the index of its namespace. Leaving out an index
      // would hide the entry from readers that walk it, as redis_entry_of does with dlq:all.
      redis::Pipeline p;
      p.add(redis::Command("SET").arg(redis_store().prefix + "dlq:" + entry.id).arg(entry.write_json()));
      p.add(redis::Command("ZADD").arg(redis_store().prefix + "dlq:all").arg(failed_at).arg(entry.id));
      p.add(redis::Command("ZADD").arg(redis_backend::dlq_by_ns_key(redis_store(), entry.ns)).arg(failed_at).arg(entry.id));
      on_redis([&](redis::Connection& c) -> Status {
        KORVEL_TRY(p.run(c));
        return {};
      });
    }
    return entry.id;
  }

  // On SQL the whole batch shares one transaction, so n rows cost one commit instead of n. Redis
  // has no such path here and writes entry by entry through add_dead.
  void add_dead_many(int n, int64_t failed_at) {
    if (!sql_backend()) {
      for (int i = 0; i < n; ++i) add_dead(make_job(), failed_at);
      return;
    }
    in_transaction([&](sql::Connection& conn) -> Status {
      for (int i = 0; i < n; ++i) {
        const DeadJobEntry entry = records::dead_letter_entry_for(make_job(), "boom", std::nullopt, false, failed_at);
        KORVEL_TRY(conn.execute(sql::insert_into_dead_letter(dialect(), {&entry, std::nullopt})));
      }
      return {};
    });
  }

  // One text column of the first row of plain SQL; absent for NULL or no row.
  std::optional<std::string> text(const std::string& sql_text) {
    auto got = rows<std::optional<std::string>>(sql_text, [](const sql::Row& row) { return row.opt_text(0); });
    return got.empty() ? std::nullopt : got.front();
  }

  // The stored entry of a job on Redis (the first one found).
  std::optional<DeadJobEntry> redis_entry_of(const std::string& job_id) {
    std::optional<DeadJobEntry> found;
    on_redis([&](redis::Connection& c) -> Status {
      // The range 0 to -1 covers the whole index in ascending score, so when a job has several
      // entries the one with the earliest failure time is found first.
      KORVEL_ASSIGN_OR_RETURN(redis::Reply r, c.query(redis::Command("ZRANGE").arg(redis_store().prefix + "dlq:all").arg(0).arg(-1)));
      KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.view().text_list());
      for (const std::string& id : ids) {
        KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, redis_backend::load_dead_entry(c, redis_store(), id));
        // An indexed id whose entry cannot be found is passed over and the search goes on; a
        // failing load ends it with an error.
        if (entry && entry->original_job_id == job_id) {
          found = std::move(entry);
          break;
        }
      }
      return {};
    });
    return found;
  }

  // A column of a job's dead letter, as text (the SQL row's, or the Redis entry's field).
  std::optional<std::string> dead_column(const std::string& column, const std::string& job_id) {
    // The column goes into the SQL as it stands, which lets a caller pass an expression such as
    // CAST(shed AS INTEGER). The Redis side compares the same string literally, so a new column or
    // expression needs its own branch below.
    if (sql_backend()) return text("SELECT " + column + " FROM dead_letter WHERE original_job_id = '" + job_id + "'");
    const std::optional<DeadJobEntry> e = redis_entry_of(job_id);
    if (!e) return std::nullopt;
    // The Redis entry is not asked for a topic or subscription of its own: both are derived from
    // the notes, where SQL reads two columns.
    const auto routing = records::notes_topic_subscription(e->notes);
    if (column == "id") return e->id;
    if (column == "metadata") return e->metadata;
    if (column == "job_metadata") return e->job_metadata;
    if (column == "error") return e->error;
    if (column == "origin_job_id") return e->origin_job_id;
    if (column == "dlq_retry_count") return std::to_string(e->dlq_retry_count);
    if (column == "CAST(shed AS INTEGER)") return e->shed ? "1" : "0";
    if (column == "topic") return routing ? std::optional<std::string>(routing->first) : std::nullopt;
    if (column == "subscription_name") return routing ? std::optional<std::string>(routing->second) : std::nullopt;
    // An unknown column fails the test at once; a bare nullopt would look just like a NULL value.
    ADD_FAILURE() << "no Redis form of the column " << column;
    return std::nullopt;
  }
  // The job must already have a dead letter, because the optional is dereferenced without a check.
  std::string dead_id_of(const std::string& job_id) { return *dead_column("id", job_id); }
  // Whether an entry with the id is stored.
  bool dead_exists(const std::string& id) {
    if (sql_backend()) return text("SELECT id FROM dead_letter WHERE id = '" + id + "'").has_value();
    bool found = false;
    on_redis([&](redis::Connection& c) -> Status {
      KORVEL_ASSIGN_OR_RETURN(std::optional<DeadJobEntry> entry, redis_backend::load_dead_entry(c, redis_store(), id));
      found = entry.has_value();
      return {};
    });
    return found;
  }
};

// Keeps the order of the rows, so comparing the result also checks how a listing sorts.
std::vector<std::string> ids_of(const std::vector<DeadJobSummary>& rows) {
  std::vector<std::string> ids;
  for (const DeadJobSummary& r : rows) ids.push_back(r.id);
  return ids;
}

TEST_P(StorageDeadLetters, MoveWritesTheEntryArchivesTheJobAndFailsItsDependents) {
  Job job = make_job();
  job.metadata = R"({"a":1})";
  job.notes = R"({"topic":"orders","subscription":"billing"})";
  job = insert(job);
  // The second argument names the jobs this one waits for, which makes it part of the cascade when
  // the first job dies.
  Job dependent = insert(make_job(), {job.id});

  auto moved = move_to_dlq(storage(), job, "boom", std::string(records::kCodelMarker), false);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_TRUE(moved->moved);
  ASSERT_EQ(moved->dependents.size(), 1u);
  EXPECT_EQ(moved->dependents[0].id, dependent.id);

  // The marker takes the entry's metadata column and the job's own metadata is kept apart in
  // job_metadata. A retry builds the new job from the latter, so mixing the two would leak the
  // marker into it.
  EXPECT_EQ(dead_column("metadata", job.id), R"({"codel":true})");
  EXPECT_EQ(dead_column("job_metadata", job.id), R"({"a":1})");
  EXPECT_EQ(dead_column("error", job.id), "boom");
  EXPECT_EQ(dead_column("topic", job.id), "orders");
  EXPECT_EQ(dead_column("subscription_name", job.id), "billing");
  // A job that dies for the first time has no earlier origin and is recorded as its own.
  EXPECT_EQ(dead_column("origin_job_id", job.id), job.id);
  EXPECT_FALSE(live(job.id));
  auto row = archived(job.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, JobStatus::Dead);
  EXPECT_EQ(row->error, "boom");
  // The dependent is archived in the same call, with an error that names the job it was waiting
  // for.
  EXPECT_EQ(archived(dependent.id)->error, "dependency failed: " + job.id);
}

TEST_P(StorageDeadLetters, AFinishedJobGetsNoDeadLetter) {
  Job gone = make_job();  // never stored, or already archived
  auto moved = move_to_dlq(storage(), gone, "boom", std::nullopt, false);
  // A job that is not live is not an error for the caller: the call succeeds, reports moved as
  // false and writes neither a dead letter nor an archive row.
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_FALSE(moved->moved);
  EXPECT_EQ(dead_count(), 0);
  EXPECT_EQ(archived_count(), 0);
}

TEST_P(StorageDeadLetters, AFailingDependentLeavesTheJobLive) {
  KORVEL_SKIP_ON_REDIS("a refusal trigger is SQL; on Redis the move commits before the cascade runs");
  Job job = insert(make_job());
  Job dependent = insert(make_job(), {job.id});
  // The refusal hits the dependent's archive row, so the failure comes from the cascade and not
  // from the job's own move. Everything must roll back together: no dead letter remains and both
  // jobs are still live.
  refuse("archived_jobs", "INSERT", "id", dependent.id, "archive refused");
  auto moved = move_to_dlq(storage(), job, "boom", std::nullopt, false);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(dead_count(), 0);
  EXPECT_TRUE(live(job.id));
  EXPECT_TRUE(live(dependent.id));
}

TEST_P(StorageDeadLetters, RetryCarriesTheLineage) {
  Job first = make_job("q", "t", "ns");
  first.metadata = R"({"a":1})";
  first.notes = R"({"n":true})";
  first.priority = 7;
  first.enqueued_by = "svc";
  first = insert(first);
  ASSERT_TRUE(move_to_dlq(storage(), first, "boom", std::string(records::kCodelMarker), false).ok());

  auto retried = retry_dead(storage(), dead_id_of(first.id), "ns");
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  auto second = live(*retried);
  ASSERT_TRUE(second);
  // The new job gets the original metadata plus two lineage keys, and the marker passed to the
  // move does not appear. The retry count starts at 1 because this is the first retry out of the
  // queue.
  EXPECT_EQ(second->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + first.id + R"(","a":1})");
  EXPECT_EQ(second->status, JobStatus::Pending);
  // This counts the attempts of the new job, which start afresh; the retries out of the
  // dead-letter queue are counted in the metadata.
  EXPECT_EQ(second->retry_count, 0);
  EXPECT_EQ(second->queue, "q");
  EXPECT_EQ(second->task_name, "t");
  EXPECT_EQ(second->ns, "ns");
  EXPECT_EQ(second->priority, 7);
  EXPECT_EQ(second->notes, R"({"n":true})");
  EXPECT_EQ(second->enqueued_by, "svc");
  EXPECT_EQ(second->payload, first.payload);
  EXPECT_EQ(dead_count(), 0);

  // The second death takes its lineage from the metadata written by the first retry: count 1, and
  // the first job as origin, not the second. The next retry then writes 2 and replaces the two
  // keys instead of adding them again.
  ASSERT_TRUE(move_to_dlq(storage(), *second, "again", std::nullopt, false).ok());
  EXPECT_EQ(dead_column("dlq_retry_count", second->id), "1");
  EXPECT_EQ(dead_column("origin_job_id", second->id), first.id);
  auto third = retry_dead(storage(), dead_id_of(second->id), std::nullopt);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_EQ(live(*third)->metadata, R"({"__dlq_retry_count":2,"__origin_job_id":")" + first.id + R"(","a":1})");
}

TEST_P(StorageDeadLetters, RetryWritesTheMetadataKeysSorted) {
  Job job = make_job();
  // A fixed id allows the expected metadata to be written out in full.
  job.id = "job-1";
  job.metadata = R"({"b":1,"a":2})";
  job = insert(job);
  ASSERT_TRUE(move_to_dlq(storage(), job, "boom", std::nullopt, false).ok());
  auto retried = retry_dead(storage(), dead_id_of(job.id), std::nullopt);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  // The stored order b, a comes back as a, b. The lineage keys lead because an underscore sorts
  // before the lowercase letters.
  EXPECT_EQ(live(*retried)->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":"job-1","a":2,"b":1})");
}

TEST_P(StorageDeadLetters, ShedEntriesRetryFromTheJobsOwnMetadata) {
  Job bare = make_job();
  bare.error = "namespace over quota";
  Job with_metadata = make_job();
  with_metadata.error = "namespace over quota";
  with_metadata.metadata = R"({"b":2})";
  with_metadata.unique_key = "u";
  // These jobs were never inserted. Shedding takes them straight to the dead letters and the
  // archive, which is why no live job exists afterwards. The reason is read from each job's error
  // field, and not passed as an argument as in move_to_dlq.
  ASSERT_TRUE(shed_to_dlq(storage(), {bare, with_metadata}, std::string(records::kShedQuotaMarker)).ok());
  EXPECT_EQ(dead_count(), 2);
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(dead_column("CAST(shed AS INTEGER)", bare.id), "1");
  EXPECT_EQ(dead_column("metadata", bare.id), R"({"shed":"quota"})");
  EXPECT_EQ(dead_column("error", bare.id), "namespace over quota");
  EXPECT_EQ(archived(with_metadata.id)->status, JobStatus::Dead);
  // The archived row carries no unique key, although the job was shed with one.
  EXPECT_FALSE(archived(with_metadata.id)->unique_key);

  auto from_bare = retry_dead(storage(), dead_id_of(bare.id), std::nullopt);
  ASSERT_TRUE(from_bare.ok()) << from_bare.error().to_string();
  // A job shed without metadata has only the marker in its entry. The retry must not fall back to
  // that marker, so the new job holds the two lineage keys and nothing else.
  EXPECT_EQ(live(*from_bare)->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + bare.id + R"("})");
  auto from_meta = retry_dead(storage(), dead_id_of(with_metadata.id), std::nullopt);
  ASSERT_TRUE(from_meta.ok()) << from_meta.error().to_string();
  EXPECT_EQ(live(*from_meta)->metadata,
            R"({"__dlq_retry_count":1,"__origin_job_id":")" + with_metadata.id + R"(","b":2})");
}

TEST_P(StorageDeadLetters, ShedJobWithoutReasonWritesNothing) {
  Job reasoned = make_job();
  reasoned.error = "over quota";
  Job unreasoned = make_job();
  // The valid job stands first in the batch, so a dead count of 0 shows that the batch is refused
  // as a whole and not cut off at the bad job.
  Status s = shed_to_dlq(storage(), {reasoned, unreasoned}, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Other);
  EXPECT_EQ(s.error().to_string(), "shed job " + unreasoned.id + " carries no dead-letter reason");
  EXPECT_EQ(dead_count(), 0);
  // An empty batch is a success, even without a marker.
  EXPECT_TRUE(shed_to_dlq(storage(), {}, std::nullopt).ok());
}

TEST_P(StorageDeadLetters, RetryOfAMissingOrForeignEntryIsNotFound) {
  const std::string scoped = add_dead(make_job("q", "t", "a"), 10);
  // An unknown id and an existing id asked for under another namespace get the same error and
  // text, so a caller cannot tell from the refusal that the entry exists elsewhere.
  for (auto [id, ns] : {std::pair<std::string, std::optional<std::string>>{"missing", std::nullopt},
                        {scoped, std::string("b")}}) {
    auto r = retry_dead(storage(), id, ns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::JobNotFound);
    EXPECT_EQ(r.error().to_string(), "job not found: " + id);
  }
  EXPECT_EQ(dead_count(), 1);
  EXPECT_EQ(live_count(), 0);
}

TEST_P(StorageDeadLetters, TwoRetriesOfOneEntryMakeOneJob) {
  const std::string dead = add_dead(make_job(), 10);
  // The latch releases both threads together, so that the two retries compete for the entry
  // instead of running one after the other.
  std::latch start(2);
  // Starting from an error means that a thread which never stored its result cannot pass for a
  // successful retry.
  Result<std::string> first = CoreError::other("not run");
  Result<std::string> second = CoreError::other("not run");
  {
    // Each thread writes its own result, and both jthreads join when this block ends. The results
    // may therefore be read below without a lock.
    std::jthread t1([&] {
      start.arrive_and_wait();
      first = retry_dead(storage(), dead, std::nullopt);
    });
    std::jthread t2([&] {
      start.arrive_and_wait();
      second = retry_dead(storage(), dead, std::nullopt);
    });
  }
  // One retry has to win and one to lose; the loser finds the entry already taken and reports it
  // as not found.
  EXPECT_NE(first.ok(), second.ok());
  const Result<std::string>& lost = first.ok() ? second : first;
  EXPECT_EQ(lost.error().kind(), ErrorKind::JobNotFound);
  EXPECT_EQ(live_count(), 1);
  EXPECT_EQ(dead_count(), 0);
}

TEST_P(StorageDeadLetters, TwoMovesOfOneJobWriteOneDeadLetter) {
  Job job = insert(make_job());
  std::latch start(2);
  Result<DeadLetterMove> first = CoreError::other("not run");
  Result<DeadLetterMove> second = CoreError::other("not run");
  {
    std::jthread t1([&] {
      start.arrive_and_wait();
      first = move_to_dlq(storage(), job, "one", std::nullopt, false);
    });
    std::jthread t2([&] {
      start.arrive_and_wait();
      second = move_to_dlq(storage(), job, "two", std::nullopt, false);
    });
  }
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // Unlike a lost retry, a lost move is no error: both calls succeed and the moved flag alone
  // tells which of them wrote the dead letter.
  EXPECT_NE(first->moved, second->moved);
  EXPECT_EQ(dead_count(), 1);
  EXPECT_EQ(archived_count(), 1);
}

TEST_P(StorageDeadLetters, DeleteAndPurgeByTask) {
  const std::string scoped = add_dead(make_job("q", "t", "a"), 10);
  const std::string plain = add_dead(make_job("q", "t"), 20);
  add_dead(make_job("q", "t", "a"), 30);
  add_dead(make_job("q", "other"), 40);

  // A delete that matches nothing answers false instead of failing. Without a namespace it reaches
  // a scoped entry, but a namespace never matches an entry that has none, as the last of these
  // calls shows.
  EXPECT_FALSE(*delete_dead(storage(), "missing", std::nullopt));
  EXPECT_FALSE(*delete_dead(storage(), scoped, "b"));
  EXPECT_TRUE(*delete_dead(storage(), scoped, std::nullopt));
  EXPECT_FALSE(*delete_dead(storage(), plain, "a"));

  // With the scoped entry deleted, two of task t are left: one in namespace a, failed at 30, and
  // one without a namespace, failed at 20. Each purge therefore removes one, and the entry of the
  // other task stays.
  EXPECT_EQ(*purge_dead_by_task(storage(), "t", "a"), 1u);
  EXPECT_EQ(*purge_dead_by_task(storage(), "t", std::nullopt), 1u);
  EXPECT_EQ(dead_count(), 1);
}

TEST_P(StorageDeadLetters, PurgesReportWhatTheyDeleted) {
  add_dead_many(1200, 100);
  add_dead(make_job("q", "t", "a"), 100);
  add_dead(make_job(), 5000);

  // The cutoff of 1000 takes the entries that failed at 100 and spares the one at 5000. Purging
  // namespace a first leaves exactly the 1200 bulk entries for the last call, whose count has to
  // cover them all.
  EXPECT_EQ(*purge_dead(storage(), 1000, "elsewhere"), 0u);
  EXPECT_EQ(*purge_dead(storage(), 1000, "a"), 1u);
  EXPECT_EQ(*purge_dead(storage(), 1000, std::nullopt), 1200u);
  EXPECT_EQ(dead_count(), 1);
}

TEST_P(StorageDeadLetters, TrimKeepsTheNewestOfTheNamespace) {
  std::vector<std::string> ids;
  // The failure times run from 100 to 111, so keeping 10 drops ids[0] and ids[1]. The entry
  // without a namespace failed at 1, earlier than all of them, yet is left alone: 10 + 1 = 11
  // remain.
  for (int i = 0; i < 12; ++i) ids.push_back(add_dead(make_job("q", "t", "a"), 100 + i));
  add_dead(make_job("q", "t"), 1);

  EXPECT_EQ(*trim_dead_over(storage(), "a", 10), 2u);
  EXPECT_EQ(dead_count(), 11);
  EXPECT_FALSE(dead_exists(ids[0]));
  EXPECT_FALSE(dead_exists(ids[1]));
  EXPECT_TRUE(dead_exists(ids[2]));
  EXPECT_EQ(*trim_dead_over(storage(), "a", 10), 0u);
  // A negative number to keep acts as zero and clears the ten entries left in the namespace.
  EXPECT_EQ(*trim_dead_over(storage(), "a", -3), 10u);
  EXPECT_EQ(*trim_dead_over(storage(), std::nullopt, 0), 1u);
  EXPECT_EQ(dead_count(), 0);
}

TEST_P(StorageDeadLetters, Listings) {
  const std::string old_t = add_dead(make_job("q", "t"), 100);
  const std::string mid_t = add_dead(make_job("q", "t", "a"), 200);
  const std::string new_u = add_dead(make_job("r", "u"), 300);
  // Inserted last but with the earliest failure time, so a listing in insertion order would not
  // pass for one sorted by failure time.
  const std::string shed = add_dead(make_job("q", "t"), 50, true, std::string(records::kShedQuotaMarker));

  auto all = dead_letters(storage(), 10, 0, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{new_u, mid_t, old_t, shed}));
  EXPECT_TRUE(all->front().payload.empty());
  EXPECT_EQ(ids_of(*dead_letters(storage(), 10, 0, "a")), std::vector<std::string>{mid_t});
  // A limit of 1 after skipping 1 gives the second newest entry.
  EXPECT_EQ(ids_of(*dead_letters(storage(), 1, 1, std::nullopt)), std::vector<std::string>{mid_t});

  EXPECT_TRUE(dead_letters_by_task(storage(), "t", 0, 0, std::nullopt)->empty());
  // A negative offset counts as 0, so the first two of the three entries of task t come back; the
  // limit of 0 above gives an empty list.
  EXPECT_EQ(ids_of(*dead_letters_by_task(storage(), "t", 2, -5, std::nullopt)),
            (std::vector<std::string>{mid_t, old_t}));

  EXPECT_TRUE(dead_letters_after(storage(), std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt)->empty());
  // The cursor is the failure time and id of the last entry seen. The page starts strictly after
  // it, so mid_t is not repeated.
  auto after = dead_letters_after(storage(), std::nullopt, std::nullopt, 10, records::KeysetCursor{200, mid_t},
                                  std::nullopt);
  EXPECT_EQ(ids_of(*after), (std::vector<std::string>{old_t, shed}));
  EXPECT_EQ(ids_of(*dead_letters_after(storage(), std::string("q"), std::string("t"), 10, std::nullopt, std::nullopt)),
            (std::vector<std::string>{mid_t, old_t, shed}));

  // The order is oldest first here, the reverse of the listings. Leaving out the namespace does
  // not mean all namespaces this time: mid_t, in namespace a, is passed over. The shed entry is
  // skipped too, although it failed earliest and its queue is asked for.
  auto due = dead_letters_due_for_retry(storage(), 1000, 1, std::nullopt, {"q", "r"}, 50);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  EXPECT_EQ(ids_of(*due), (std::vector<std::string>{old_t, new_u}));
  EXPECT_TRUE(dead_letters_due_for_retry(storage(), 1000, 1, std::nullopt, {}, 50)->empty());
  // A cutoff of 150 lets through old_t, which failed at 100.
  EXPECT_EQ(ids_of(*dead_letters_due_for_retry(storage(), 150, 1, std::nullopt, {"q"}, 50)),
            std::vector<std::string>{old_t});
  // These entries have been retried 0 times, which is below a limit of 1 but not below 0, so
  // nothing is due.
  EXPECT_TRUE(dead_letters_due_for_retry(storage(), 1000, 0, std::nullopt, {"q"}, 50)->empty());
}

TEST_P(StorageDeadLetters, StepRowsAreWrittenInTheCallersTransaction) {
  KORVEL_SKIP_ON_REDIS("step rows are SQL");
  // Four result bytes are stored as length 4; the sleep step has no result and is stored with
  // length 0.
  PendingStep run{"job-1", "fetch", 0, StepKind::Run, Bytes{1, 2, 3, 4}};
  PendingStep sleep{"job-1", "nap", 1, StepKind::Sleep, std::nullopt};
  std::string run_id;
  in_transaction([&](sql::Connection& c) -> Status {
    EXPECT_TRUE(c.in_transaction());
    // The lambda returns a Status, so a fatal ASSERT, which needs a void function, cannot be used
    // here. The check before the dereference takes its place.
    auto inserted = sql_common::insert_step(c, run, std::string("a"), std::nullopt);
    EXPECT_TRUE(inserted.ok());
    if (inserted.ok()) run_id = *inserted;
    EXPECT_TRUE(sql_common::insert_step(c, sleep, std::nullopt, 777).ok());
    return {};
  });

  EXPECT_EQ(text("SELECT id FROM job_steps WHERE seq = 0"), run_id);
  // Joining a NULL with || gives NULL, so the full text also proves that none of these columns is
  // NULL.
  EXPECT_EQ(text("SELECT kind || ':' || result_len || ':' || namespace FROM job_steps WHERE seq = 0"), "run:4:a");
  EXPECT_EQ(text("SELECT kind || ':' || result_len || ':' || wake_at FROM job_steps WHERE seq = 1"), "sleep:0:777");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM job_steps WHERE length(id) = 36 AND created_at > 0"), 2);
}

// Redis is among these backends, which is why the helpers branch on sql_backend() and the two
// tests that need SQL skip themselves there.
KORVEL_INSTANTIATE_BACKENDS_ON(StorageDeadLetters, testing::kAllBackends);

}  // namespace
}  // namespace korvel::storage
