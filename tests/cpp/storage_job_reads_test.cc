// Job reads by id on every storage backend: live and archived jobs seen through a namespace, and dependency edges.
#include <gtest/gtest.h>

#include "core/sql/statements/archive.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using Ns = std::optional<std::string>;

// Checks reads of a job by id and of its dependency edges against stored rows. The fixture's
// helpers unwrap storage results: a failed call is recorded as a non-fatal failure and then looks
// like a missing job or an empty list, so a test that expects an error has to call the storage
// function itself. Tests seed rows through the inherited enqueue, archive and raw SQL helpers,
// then read them back with and without a namespace. The statement texts and the migration check
// are tested separately, without these helpers.
class StorageJobReads : public StorageBackendTest {
 public:
  std::optional<Job> get(const std::string& id, Ns ns) {
    auto job = storage::get_job(storage(), id, ns);
    EXPECT_TRUE(job.ok()) << job.error().to_string();
    return job.ok() ? *job : std::nullopt;
  }
  std::vector<std::string> dependents(const std::string& id, Ns ns) {
    auto out = storage::get_dependents(storage(), id, ns);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::vector<std::string>{};
  }
  std::vector<std::string> dependencies(const std::string& id, Ns ns) {
    auto out = storage::get_dependencies(storage(), id, ns);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::vector<std::string>{};
  }
};

TEST_P(StorageJobReads, NamespaceDecidesVisibility) {
  const Job named = enqueue_one(request("a"));
  const Job plain = enqueue_one(request());
  struct Case {
    const Job* job;
    Ns ns;
    bool visible;
  };
  // A read without a namespace sees both jobs, while a read that names one sees only jobs stored
  // under exactly that name. The job stored without a namespace is therefore hidden from each read
  // that names one.
  for (const Case& c : {Case{&named, "a", true}, Case{&named, std::nullopt, true}, Case{&named, "b", false},
                        Case{&plain, std::nullopt, true}, Case{&plain, "a", false}, Case{&plain, "", false}}) {
    std::optional<Job> got = get(c.job->id, c.ns);
    EXPECT_EQ(got.has_value(), c.visible) << c.job->id << " in " << c.ns.value_or("<none>");
    if (got) {
      EXPECT_EQ(*got, *c.job);
    }
  }
  // An unknown id is a successful read that holds no job, not an error; get() would record a
  // failure otherwise.
  EXPECT_FALSE(get("no-such-id", std::nullopt).has_value());
}

TEST_P(StorageJobReads, ArchivedJobComesBackWithItsStatusAndNoDebounceState) {
  NewJob r = request("a");
  r.debounce_key = "d";
  Job job = enqueue_one(r);
  // The live row has to go first, because a live row takes precedence over an archived one with
  // the same id and the read would return the pending job.
  exec("DELETE FROM jobs WHERE id = '" + job.id + "'");
  job.status = JobStatus::Failed;
  job.completed_at = 42;
  job.error = "boom";
  insert_archived(job);
  std::optional<Job> got = get(job.id, "a");
  ASSERT_TRUE(got);
  Job expected = job;
  // These two fields are the only allowed differences: an archived job reads back without its
  // dependency flag and debounce key, and everything else must equal what was archived.
  expected.has_deps = false;
  expected.debounce_key.reset();
  EXPECT_EQ(*got, expected);
  EXPECT_FALSE(get(job.id, "b"));
}

TEST_P(StorageJobReads, LiveRowWinsOverTheArchiveEvenWhenInvisible) {
  Job job = enqueue_one(request("a"));
  Job copy = job;
  copy.ns.reset();
  copy.status = JobStatus::Complete;
  insert_archived(copy);
  // Job equality covers the status and namespace that were changed in the copy, so an answer taken
  // from the archive would not compare equal.
  EXPECT_TRUE(get(job.id, std::nullopt) == job);
  EXPECT_FALSE(get(job.id, "b").has_value());
}

// A stored status outside the known codes makes an unreadable job: a read by id names it, a listing
// passes it over, and the rows around it read as stored.
TEST_P(StorageJobReads, AStoredStatusOutsideTheKnownCodesIsAnUnreadableJob) {
  const Job kept = enqueue_one(request());
  for (const int code : {-1, 6, 9, 2147483647}) {
    const Job live = enqueue_one(request());
    exec("UPDATE jobs SET status = " + std::to_string(code) + " WHERE id = '" + live.id + "'");
    // Called directly rather than through get(), which would count the expected error as a test
    // failure.
    auto got = storage::get_job(storage(), live.id, std::nullopt);
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_TRUE(got.error().to_string().starts_with("json error: stored job " + live.id + " cannot be read: "))
        << got.error().to_string();

    Job archived = make_job();
    insert_archived(archived);
    exec("UPDATE archived_jobs SET status = " + std::to_string(code) + " WHERE id = '" + archived.id + "'");
    // This id has no row in the live table, so the error can only come from reading the archived
    // row.
    got = storage::get_job(storage(), archived.id, std::nullopt);
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_TRUE(got.error().to_string().find(archived.id) != std::string::npos) << got.error().to_string();
  }
  auto listed = storage::list_jobs(storage(), std::nullopt, std::nullopt, std::nullopt, 100, 0, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  // Four live rows with bad codes are still stored here, and the limit of 100 leaves room for them
  // all, so only being passed over explains the single result.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, kept.id);
}

TEST_P(StorageJobReads, DependencyEdgesInBothDirections) {
  const Job a = enqueue_one(request("n"));
  const Job b = enqueue_one(request("n"));
  NewJob r = request("n");
  // Naming a job twice stores two edges. The list reads back in the order given, and the repeated
  // job reports its dependent twice.
  r.depends_on = {a.id, b.id, a.id};
  const Job c = enqueue_one(r);
  EXPECT_EQ(dependencies(c.id, "n"), (std::vector<std::string>{a.id, b.id, a.id}));
  EXPECT_EQ(dependencies(c.id, std::nullopt).size(), 3u);
  EXPECT_EQ(dependents(a.id, "n"), (std::vector<std::string>{c.id, c.id}));
  EXPECT_EQ(dependents(b.id, std::nullopt), std::vector<std::string>{c.id});
  EXPECT_TRUE(dependents(a.id, "other").empty()) << "edges of a job invisible in the namespace";
  EXPECT_TRUE(dependencies(c.id, "other").empty());
  EXPECT_TRUE(dependents(c.id, "n").empty());
}

TEST(SqliteJobReadStatements, DependencyLookupTexts) {
  auto by_dep = sql::select_job_dependencies_job_id_by_depends_on_job_id(sql::Dialect::Sqlite, "j");
  ASSERT_TRUE(by_dep.ok());
  EXPECT_EQ(by_dep->text(),
            "SELECT `job_dependencies`.`job_id` FROM `job_dependencies` WHERE "
            "(`job_dependencies`.`depends_on_job_id` = ?)");
  // PostgreSQL takes the whole id list as one array parameter, so the limit is $2 however many ids
  // there are. SQLite gets one placeholder per id, so two ids give IN (?, ?).
  auto any = sql::select_job_dependencies_id_by_depends_on_job_id_any(sql::Dialect::Postgres, {"a", "b"});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->text(),
            "SELECT \"job_dependencies\".\"id\" FROM \"job_dependencies\" WHERE "
            "(\"job_dependencies\".\"depends_on_job_id\" = ANY($1)) LIMIT $2");
  auto any_sqlite = sql::select_job_dependencies_id_by_depends_on_job_id_any(sql::Dialect::Sqlite, {"a", "b"});
  ASSERT_TRUE(any_sqlite.ok());
  EXPECT_EQ(any_sqlite->text(),
            "SELECT `job_dependencies`.`id` FROM `job_dependencies` WHERE "
            "(`job_dependencies`.`depends_on_job_id` IN (?, ?)) LIMIT ?");
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so the fixture must be named here
// for its tests to run.
KORVEL_INSTANTIATE_BACKENDS(StorageJobReads);

// An SQLite file that was never migrated.
class SqliteJobReads : public SqliteStorageTest {};

TEST_F(SqliteJobReads, IsMigratedTellsAnEmptyFileFromAMigratedOne) {
  auto bare = storage::open_sqlite(temp_file("bare.db"), false);
  ASSERT_TRUE(bare.ok());
  // A file without the schema has to answer false through a successful result; an error would stop
  // the test at the next assertion.
  auto no = storage::is_migrated(*bare);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  auto yes = storage::is_migrated(storage());
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
}

}  // namespace
}  // namespace korvel::testing
