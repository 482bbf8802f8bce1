// What only the PostgreSQL backend has: the pool's checkout time-out seen through an operation, the
// debounce cap refusing before any row, the advisory-lock key of a debounce key, the wake ticker,
// and the schema on every checkout.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/storage/sql_common/advisory_locks.h"
#include "core/storage/postgres/wake_ticker.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::storage {
namespace {

using testing::Backend;
using testing::request;

class PgBackend : public ::testing::Test, public testing::StorageFixture {
 protected:
  void SetUp() override { open_backend(Backend::Postgres); }
};

TEST_F(PgBackend, EveryConnectionHeldElsewhereFailsWithThePoolTimeoutAndChangesNothing) {
  sql::PoolSettings settings = testing::quick_pg_settings(1);
  settings.connection_timeout = std::chrono::milliseconds(300);
  auto one = open_postgres(*testing::pg_test_url(), pg_schema(), settings, false);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  const sql::SqlPool pool = std::get<PostgresBackend>(one->backend).sql();
  auto held = pool.checkout();
  ASSERT_TRUE(held.ok()) << held.error().to_string();

  auto stored = enqueue(*one, {request()});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().to_string(), "connection pool error: timed out waiting for connection");
  EXPECT_EQ(live_count(), 0);
}

// Cancelling, purging and revoking never read a payload, which may be larger than any client
// should hold: none of them prepares a select of one (on the pool's one connection, where every
// statement they run is prepared), and every archived row keeps its bytes.
TEST_F(PgBackend, CancelPurgeAndRevokeNeverReadAPayload) {
  auto one = open_postgres(*testing::pg_test_url(), pg_schema(), testing::quick_pg_settings(1), false);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  const sql::SqlPool pool = std::get<PostgresBackend>(one->backend).sql();
  auto payload_selects = [&] {
    std::vector<std::string> names;
    auto conn = pool.checkout();
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return names;
    auto found = (**conn).postgres()->query_texts(
        R"(SELECT "name" FROM pg_prepared_statements WHERE "statement" LIKE 'SELECT %' )"
        R"(AND "statement" LIKE '%"payload"%' ORDER BY "name")");
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    return found.ok() ? *found : names;
  };
  struct Case {
    const char* name;
    std::string queue;
    std::string task;
    std::function<Result<uint64_t>(const std::string& id)> end;
  };
  const std::vector<Case> cases = {
      {"cancel", "qc", "tc",
       [&](const std::string& id) -> Result<uint64_t> {
         KORVEL_ASSIGN_OR_RETURN(CancelOutcome out, cancel_job(*one, id, std::nullopt));
         return out.cancelled ? 1 : 0;
       }},
      {"purge", "qp", "tp", [&](const std::string&) { return purge_queue(*one, "qp"); }},
      {"revoke", "qr", "tr", [&](const std::string&) { return revoke_task(*one, "tr"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewJob r = request();
    r.queue = c.queue;
    r.task_name = c.task;
    r.payload = Bytes(3000, 0);
    for (size_t i = 0; i < r.payload.size(); ++i) r.payload[i] = static_cast<uint8_t>(i % 251);
    auto stored = enqueue(*one, {r});
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    const std::vector<std::string> before = payload_selects();
    auto ended = c.end(stored->front().id);
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    EXPECT_EQ(*ended, 1u);
    EXPECT_EQ(payload_selects(), before);
    auto archived = get_job(*one, stored->front().id, std::nullopt);
    ASSERT_TRUE(archived.ok() && *archived) << (archived.ok() ? "gone" : archived.error().to_string());
    EXPECT_EQ((*archived)->status, JobStatus::Cancelled);
    EXPECT_EQ((*archived)->payload, r.payload);
    EXPECT_EQ((*archived)->result, std::nullopt);
  }
}

TEST_F(PgBackend, AUrlWithAPasswordNeverShowsIt) {
  sql::PoolSettings settings = testing::quick_pg_settings(1);
  settings.connection_timeout = std::chrono::seconds(1);
  auto refused = open_postgres("postgresql://korvel:s3cret-pw@127.0.0.1:1/korvel", "x", settings, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().find("s3cret-pw"), std::string::npos) << refused.error().to_string();
}

TEST_F(PgBackend, DebounceCapOfZeroRefusesANewWindowAndStoresNothing) {
  NewJob r = request();
  r.queue = "dq";
  r.debounce_key = "k";
  auto refused = enqueue_debounced(storage(), records::DebounceWindow{0, 1000, 2000, false}, {r});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "queue 'dq' is full: 0 pending >= max_pending 0");
  EXPECT_EQ(live_count(), 0);
}

TEST(PgDebounceLock, KeyTellsNamespacesAndKeysApartAcrossTheSeparator) {
  const int64_t plain = sql_common::debounce_lock_key(std::nullopt, "k");
  EXPECT_EQ(plain, sql_common::debounce_lock_key(std::nullopt, "k"));
  EXPECT_EQ(plain, sql_common::debounce_lock_key(std::string(), "k")) << "an absent namespace hashes as empty";
  EXPECT_NE(plain, sql_common::debounce_lock_key(std::string("n"), "k"));
  EXPECT_NE(sql_common::debounce_lock_key(std::string("a"), "bc"), sql_common::debounce_lock_key(std::string("ab"), "c"));
  // FNV-1a 64 of "korvel:debounce:\x1fk".
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("korvel:debounce:\x1fk")) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(plain, static_cast<int64_t>(h));
}

TEST(PgWakeTicker, OffersUntilNobodyListensAndStopsWhenAsked) {
  std::mutex mu;
  std::condition_variable cv;
  int offers = 0;
  {
    postgres::WakeTicker ticker(
        [&] {
          std::lock_guard lk(mu);
          ++offers;
          cv.notify_all();
          return offers < 3;
        },
        std::chrono::milliseconds(1));
    ticker.stop();  // before start: nothing to join
    ticker.start();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return offers >= 3; });
  }
  EXPECT_EQ(offers, 3) << "the ticker went on after its offer said nobody listens";

  postgres::WakeTicker idle([] { return true; }, std::chrono::hours(1));
  idle.start();
  idle.stop();
  idle.stop();
}

// A call that takes longer than its connection's answer wait on a server that answers runs to its
// end: here the archive move, whose insert into the archive runs a user's trigger that takes a
// second, on a connection that checks the server after 200 ms of silence. Before, the move
// failed as storage unreachable once silent for the answer wait (on a store of a million finished
// jobs, every archive pass did).
TEST_F(PgBackend, AnArchiveMoveSlowerThanTheAnswerWaitSucceeds) {
  auto one = open_postgres(*testing::pg_test_url(), pg_schema(), testing::quick_pg_settings(1), false);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  {
    auto conn = std::get<PostgresBackend>(one->backend).sql().checkout();
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    (**conn).postgres()->set_answer_wait(std::chrono::milliseconds(200));
  }
  constexpr int kJobs = 3;
  for (int i = 0; i < kJobs; ++i) {
    Job j = make_job();
    j.status = JobStatus::Complete;
    j = insert(j);
    exec("UPDATE jobs SET completed_at = 1 WHERE id = '" + j.id + "'");
  }
  exec("CREATE FUNCTION slow_archive() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN PERFORM pg_sleep(1); RETURN NULL; END$$");
  exec("CREATE TRIGGER slow_archive AFTER INSERT ON archived_jobs FOR EACH STATEMENT EXECUTE FUNCTION slow_archive()");
  auto moved = archive_old_jobs(*one, 1000);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(*moved, kJobs);
  EXPECT_EQ(archived_count(), kJobs);
  EXPECT_EQ(live_count(), 0);
}

// A worker's claims and completions on one connection set the plans they run with once: in a
// cycle after the first, the claim is its one statement and the completion its BEGIN, its reads of
// the running jobs and of their waiting dependents, its five writes and COMMIT, with no plan
// setting among them. The setting the session's URL gives is still what an application statement
// on that connection runs under.
TEST_F(PgBackend, AClaimAndItsCompletionSendNoPlanSettingOnceTheSessionHasIt) {
  std::string url = *testing::pg_test_url();
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "options=-c%20plan_cache_mode%3Dforce_custom_plan";
  auto one = open_postgres(url, pg_schema(), testing::quick_pg_settings(1), false);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  const sql::SqlPool pool = std::get<PostgresBackend>(one->backend).sql();
  auto sent = [&]() -> uint64_t {
    auto conn = pool.checkout();
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    return conn.ok() ? (**conn).postgres()->statements_sent() : 0;
  };
  constexpr uint64_t kClaimStatements = 1;
  constexpr uint64_t kCompletionStatements = 9;
  struct Case {
    const char* name;
    uint64_t jobs;  // claimed and completed together
  };
  const Case cases[] = {{"one job", 1}, {"a batch of 64", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCycles = 3;
    auto stored = enqueue_batch(*one, std::vector<NewJob>(c.jobs * kCycles, request()));
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE(cycle);
      const uint64_t before = sent();
      auto claimed = claim_job(*one, {"default"}, clock::now_ms(), std::nullopt, c.jobs, {}, std::string("worker"));
      ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
      ASSERT_EQ(claimed->claimed.size(), c.jobs);
      const uint64_t after_claim = sent();
      std::vector<CompletedJob> done;
      for (const Job& job : claimed->claimed) done.push_back(CompletedJob{job.id, job.task_name, std::nullopt, 0});
      Status completed = complete_job(*one, done, std::nullopt);
      ASSERT_TRUE(completed.ok()) << completed.error().to_string();
      if (cycle == 0) continue;  // the first prepares the statements and sets the plans
      EXPECT_EQ(after_claim - before, kClaimStatements);
      EXPECT_EQ(sent() - after_claim, kCompletionStatements);
    }
  }
  auto conn = pool.checkout();
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto mode = (**conn).postgres()->query_texts("SHOW plan_cache_mode");
  ASSERT_TRUE(mode.ok()) << mode.error().to_string();
  EXPECT_EQ(*mode, std::vector<std::string>{"force_custom_plan"});
}

}  // namespace
}  // namespace korvel::storage
