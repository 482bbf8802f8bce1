// The workflow store's operations, one suite run on every backend so the stores cannot drift
// apart: the schema and its migrations, namespaces, the node guards, listings and definitions; and
// what only the Redis store has to keep (its state sets, no partial hashes, its field readers).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/migrations/workflow.h"
#include "core/records/uuid.h"
#include "core/redis/pool.h"
#include "core/workflow/sql_store.h"
#include "core/workflow/store.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using namespace korvel::workflow;

// Gives the tests a migrated store, builders for small records, and raw access to what is stored.
// The raw helpers go around the store, so a test can plant values the store would not write itself
// and check what is really kept. Each takes both an SQL form and a Redis form where the backends
// differ, and picks one by sql_backend().
class WorkflowStoreFixture : public StorageFixture {
 public:
  // A migrated store of the given namespace over the handle's pool.
  WorkflowStore store(std::optional<std::string> ns = std::nullopt) {
    auto s = workflow::open(storage(), std::move(ns));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    // A failed open has already been recorded as a test failure. The unmigrated store is returned
    // so that the helper has a value to give back and the test can run on to its own checks.
    return s.ok() ? *s : *store_for(storage(), std::nullopt);
  }

  // started_at is set to the creation time as well, while the state and all other fields keep
  // their defaults. Tests that care about them set them afterwards.
  static WorkflowRun run(std::string id, int64_t created_at = 1000, std::string definition_id = "def") {
    WorkflowRun r;
    r.id = std::move(id);
    r.definition_id = std::move(definition_id);
    r.created_at = created_at;
    r.started_at = created_at;
    return r;
  }

  static WorkflowNode node(std::string run_id, std::string name,
                           WorkflowNodeStatus status = WorkflowNodeStatus::Pending) {
    WorkflowNode n;
    // Each node gets a fresh id, so two nodes with the same run and name can clash on that pair
    // alone, and comparing ids tells which of the two was kept.
    n.id = records::new_uuid_v7();
    n.run_id = std::move(run_id);
    n.node_name = std::move(name);
    n.status = status;
    return n;
  }

  // The default id is evaluated anew at each call, so definitions made without one do not share an
  // id. Tests that build a Redis key or link runs to a definition pass a fixed id such as "d1".
  static WorkflowDefinition definition(std::string name, int32_t version, std::string id = records::new_uuid_v7()) {
    WorkflowDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.version = version;
    d.dag_data = Bytes{'{', '}'};
    d.step_metadata["a"].task_name = "t";
    d.created_at = 5;
    return d;
  }

  // Reduces a listing to its ids, in the order the store returned them. A failed listing is
  // recorded as a test failure and yields an empty list, so the caller's comparison still runs.
  std::vector<std::string> run_ids(const Result<std::vector<WorkflowRun>>& runs) {
    EXPECT_TRUE(runs.ok()) << runs.error().to_string();
    std::vector<std::string> out;
    if (runs.ok()) {
      for (const WorkflowRun& r : *runs) out.push_back(r.id);
    }
    return out;
  }

  // The schema's table and index names, in name order.
  std::vector<std::string> schema_names(const std::string& kind) {
    // The pattern has to match both workflow_ tables and idx_wf_ indexes, hence the loose w...f.
    // SQLite keeps a null sql for indexes it creates itself for key constraints, so that test
    // leaves them out; on PostgreSQL the primary key indexes are left out by their pkey suffix.
    const std::string q =
        dialect() == sql::Dialect::Sqlite
            ? "SELECT name FROM sqlite_master WHERE type = '" + kind + "' AND name LIKE '%w%f%' AND sql IS NOT NULL "
                                                                       "ORDER BY name"
            : (kind == "table" ? "SELECT table_name::text FROM information_schema.tables WHERE table_schema = '" +
                                     pg_schema() + "' AND table_name LIKE 'workflow%' ORDER BY 1"
                               : "SELECT indexname::text FROM pg_indexes WHERE schemaname = '" + pg_schema() +
                                     "' AND tablename LIKE 'workflow%' AND indexname NOT LIKE '%pkey' ORDER BY 1");
    return rows<std::string>(q, [](const sql::Row& r) { return r.text(0); });
  }

  // Overwrites one stored value: an SQL UPDATE of `column` where `where` holds, or on Redis an HSET
  // of `field` in the hash `key` (after the prefix).
  void overwrite(const std::string& sql, const std::string& key, const std::string& field, const std::string& value) {
    // Exactly one of the two forms is used per backend, so a test that runs on Redis alone can
    // pass an empty SQL text.
    if (sql_backend()) return exec(sql);
    redis_command({"HSET", "korvel:" + key, field, value});
  }
  // The stored text as `sql` selects it, or as field `field` of the hash "korvel:<key>" on Redis.
  std::string stored(const std::string& sql, const std::string& key, const std::string& field) {
    // A missing hash or field reads as an empty text on Redis, while on SQL a query without rows
    // makes at(0) throw and so fails the test.
    if (!sql_backend()) return redis_command({"HGET", "korvel:" + key, field});
    return rows<std::string>(sql, [](const sql::Row& r) { return r.text(0); }).at(0);
  }

  // Runs one Redis command on the handle's pool; its reply's integer or text (empty otherwise).
  std::string redis_command(std::initializer_list<std::string_view> parts) {
    // std::get throws when the handle holds another backend, so callers must have made sure that
    // they run on Redis.
    const auto& b = std::get<storage::RedisBackend>(storage().backend);
    auto conn = b.pool->get();
    EXPECT_TRUE(conn.ok()) << conn.error().to_string();
    if (!conn.ok()) return {};
    auto reply = (*conn)->query(redis::Command(parts));
    EXPECT_TRUE(reply.ok()) << reply.error().to_string();
    if (!reply.ok()) return {};
    // The reply is tried as an integer, then as bytes, then as a list joined with commas. A nil
    // reply ends up as an empty text, which callers use to tell that a member or field is absent;
    // a stored empty text looks the same.
    if (auto n = reply->view().integer(); n.ok()) return std::to_string(*n);
    if (auto t = reply->view().optional_bytes(); t.ok() && *t) return **t;
    if (auto l = reply->view().text_list(); l.ok()) {
      std::string joined;
      for (const std::string& e : *l) joined += (joined.empty() ? "" : ",") + e;
      return joined;
    }
    return {};
  }

  // Columns come in their order in the table rather than by name, so the schema test also pins
  // where migrations place the columns they add.
  std::vector<std::string> node_columns() {
    return rows<std::string>(dialect() == sql::Dialect::Sqlite
                                 ? "SELECT name FROM pragma_table_info('workflow_nodes') ORDER BY cid"
                                 : "SELECT column_name::text FROM information_schema.columns WHERE table_schema = '" +
                                       pg_schema() + "' AND table_name = 'workflow_nodes' ORDER BY ordinal_position",
                             [](const sql::Row& r) { return r.text(0); });
  }
};

using WorkflowStoreTest = BackendTest<WorkflowStoreFixture>;
KORVEL_INSTANTIATE_BACKENDS_ON(WorkflowStoreTest, kAllBackends);

#define KORVEL_SKIP_SCHEMA_ON_REDIS() KORVEL_SKIP_ON_REDIS("the Redis store has no schema (RedisStoreReportsNoMigrations)")

TEST_P(WorkflowStoreTest, RedisStoreReportsNoMigrations) {
  if (sql_backend()) GTEST_SKIP() << "the SQL stores' migrations are checked by the schema tests";
  // Opening the store and migrating it again must both succeed without a schema, and the list of
  // applied migrations stays empty.
  auto applied = migrate(store());
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_TRUE(applied->empty());
}

TEST_P(WorkflowStoreTest, FirstOpenCreatesTheSchemaOnceAndRecordsFiveMigrations) {
  KORVEL_SKIP_SCHEMA_ON_REDIS();
  WorkflowStore s = store();
  EXPECT_EQ(schema_names("table"),
            (std::vector<std::string>{"workflow_definitions", "workflow_nodes", "workflow_runs",
                                      "workflow_schema_migrations"}));
  EXPECT_EQ(schema_names("index"),
            (std::vector<std::string>{"idx_wf_def_name", "idx_wf_def_name_version", "idx_wf_node_run",
                                      "idx_wf_node_run_name", "idx_wf_node_status", "idx_wf_run_def",
                                      "idx_wf_run_state", "idx_workflow_runs_created_at",
                                      "idx_workflow_runs_namespace_created_at"}));
  EXPECT_EQ(rows<std::string>("SELECT version FROM workflow_schema_migrations ORDER BY version",
                              [](const sql::Row& r) { return r.text(0); }),
            (std::vector<std::string>{"0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
                                      "0004_workflow_drop_fan_in_data", "0005_workflow_run_trace_context"}));
  // There are fourteen columns and fan_in_data is not among them, since a later migration drops
  // it. The compensation times and error come last.
  EXPECT_EQ(node_columns(),
            (std::vector<std::string>{"id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count",
                                      "started_at", "completed_at", "error", "compensation_job_id",
                                      "compensation_started_at", "compensation_completed_at",
                                      "compensation_error"}));
  // The list holds what this call applied. The store was migrated when it was opened, so nothing
  // is left to do.
  auto again = migrate(s);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->empty());
  // The core record table knows nothing of them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations WHERE version LIKE '%workflow%'"), 0);
}

TEST_P(WorkflowStoreTest, TablesOfAnOlderUnrecordedInstallAreUpgraded) {
  KORVEL_SKIP_SCHEMA_ON_REDIS();
  // The tables exist but no record table does, so opening has to run the migrations over tables
  // that already have some of their results: runs already has namespace but lacks the trace
  // columns.
  exec("CREATE TABLE workflow_runs (id text NOT NULL PRIMARY KEY, definition_id text NOT NULL, params text, "
       "state text NOT NULL DEFAULT 'pending', started_at bigint, completed_at bigint, error text, parent_run_id text, "
       "parent_node_name text, created_at bigint NOT NULL, namespace text)");
  // Twelve columns, one of them the obsolete fan_in_data, and without the three later compensation
  // columns. Dropping one and adding three gives the 14 checked below.
  exec("CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, node_name text NOT NULL, "
       "job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, fan_out_count integer, fan_in_data "
       "text, started_at bigint, completed_at bigint, error text, compensation_job_id text)");
  exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r1', 'kept')");
  auto opened = workflow::open(storage(), std::nullopt);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(node_columns().size(), 14u);
  // The row written before the upgrade must still be there and readable. It has no run, which does
  // not matter to a store without a namespace.
  auto kept = get_node(*opened, "r1", "kept");
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  ASSERT_TRUE(kept->has_value());
  ASSERT_TRUE(insert_run(*opened, run("r2")).ok());
}

TEST_P(WorkflowStoreTest, ConcurrentFirstOpensBothSucceed) {
  KORVEL_SKIP_SCHEMA_ON_REDIS();
  // Two handles on the same database make the two opens compete as separate connections would,
  // rather than share one handle's state.
  auto second = open_second_handle();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  Status a, b;
  // Each thread writes its own status, and the worker's is read only after join, so no lock is
  // needed around them.
  std::thread t([&] {
    auto r = workflow::open(*second, std::nullopt);
    if (!r.ok()) a = r.error();
  });
  auto r = workflow::open(storage(), std::nullopt);
  if (!r.ok()) b = r.error();
  t.join();
  EXPECT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  // Both opens may try the same migrations, but each must be recorded once, which makes five rows
  // and not ten.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflow_schema_migrations"), 5);
}

TEST_P(WorkflowStoreTest, WithoutMigrationTheFirstOperationFailsOnTheMissingTable) {
  KORVEL_SKIP_SCHEMA_ON_REDIS();
  // store_for builds the store without touching the schema, unlike workflow::open, so the missing
  // table shows up at the first query.
  const WorkflowStore s = *store_for(storage(), std::nullopt);
  auto r = get_run(s, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().to_string();
}

TEST_P(WorkflowStoreTest, RunsAndNodesRoundTrip) {
  const WorkflowStore s = store();
  WorkflowRun r = run("r1", 7);
  // The parameters are kept as plain text, so a value that is not JSON must come back unchanged.
  r.params = "not json";
  r.error = "e";
  r.traceparent = "tp";
  r.tracestate = "ts";
  r.state = WorkflowRunState::CompensationFailed;
  ASSERT_TRUE(insert_run(s, r).ok());
  // Comparing the whole record also covers the fields that were left unset, and a run that was not
  // found compares unequal.
  EXPECT_EQ(*get_run(s, "r1"), r);

  WorkflowNode n = node("r1", "a", WorkflowNodeStatus::WaitingApproval);
  n.job_id = "j";
  // The smallest 32-bit integer, written as a subtraction because 2147483648 on its own does not
  // fit in an int.
  n.fan_out_count = -2147483647 - 1;
  n.compensation_completed_at = 9223372036854775807;
  // An empty text is a value of its own and must not come back as an absent error.
  n.compensation_error = "";
  ASSERT_TRUE(insert_node(s, n).ok());
  EXPECT_EQ(*get_node(s, "r1", "a"), n);

  // A taken node name is refused and leaves the node as it was; a taken run id is the database's
  // unique error on SQL (on Redis a run id is the caller's to make unique).
  auto dup_node = insert_node(s, node("r1", "a"));
  ASSERT_FALSE(dup_node.ok());
  // The refused node carries another id, so the old id shows that the first record was not
  // replaced.
  EXPECT_EQ((*get_node(s, "r1", "a"))->id, n.id);
  if (!sql_backend()) {
    EXPECT_EQ(dup_node.error().to_string(), "node 'a' already exists in workflow run r1");
    // The rest concerns the unique key on run ids that the SQL tables have.
    return;
  }
  EXPECT_EQ(dup_node.error().kind(), ErrorKind::Storage);
  auto dup_run = insert_run(s, run("r1"));
  ASSERT_FALSE(dup_run.ok());
  EXPECT_EQ(dup_run.error().kind(), ErrorKind::Storage);
}

// A node whose stored status is none the engine knows cannot be read: asked for by name it is named,
// and the run's node list (every decision over the run reads it) fails on it rather than taking it
// for a pending node. It is left as stored.
TEST_P(WorkflowStoreTest, NodeOfUnknownStatusCannotBeRead) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  ASSERT_TRUE(insert_nodes(s, {node("r1", "a"), node("r1", "b", WorkflowNodeStatus::Running)}).ok());
  // Generic, because the calls below return different result types; a read that unexpectedly
  // succeeds gives the text "read", which matches no expected error.
  auto error_of = [](const auto& read) { return read.ok() ? std::string("read") : read.error().to_string(); };
  // Near misses such as another letter case or a stray space must be refused just like an
  // unrelated word, and the error quotes the stored text exactly.
  for (const std::string status : {"", "Pending", " pending", "bogus", "completed "}) {
    overwrite("UPDATE workflow_nodes SET status = '" + status + "' WHERE node_name = 'b'", "wf:node:r1:b", "status",
              status);
    const std::string want = "json error: stored workflow node r1/b cannot be read: serialization error: "
                             "the stored status \"" + status + "\" is none the engine knows";
    EXPECT_EQ(error_of(get_node(s, "r1", "b")), want);
    EXPECT_EQ(error_of(get_run_nodes(s, "r1")), want);
    // An empty prefix matches every node, so this search has to come across the unreadable one.
    EXPECT_EQ(error_of(find_nodes_like(s, "r1", "")), want);
    EXPECT_EQ((*get_node(s, "r1", "a"))->status, WorkflowNodeStatus::Pending);
  }
  // The loop's last value, trailing space included, is still stored: none of the reads repaired or
  // replaced it.
  EXPECT_EQ(stored("SELECT status FROM workflow_nodes WHERE node_name = 'b'", "wf:node:r1:b", "status"), "completed ");
}

// A run whose stored state is none the engine knows cannot be read: asked for by id it is named,
// listings pass it over, and a state write leaves it as stored and names it.
TEST_P(WorkflowStoreTest, RunOfUnknownStateCannotBeRead) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r0")).ok());
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  auto error_of = [](const auto& read) { return read.ok() ? std::string("read") : read.error().to_string(); };
  // Joins the ids of the offset listing and the keyset listing. With r1 unreadable each yields r0
  // alone, so the expected result is r0 twice.
  auto listed = [&] {
    std::vector<std::string> ids;
    for (const auto& page : {list_runs(s, std::nullopt, std::nullopt, 10, 0),
                             list_runs_after(s, std::nullopt, std::nullopt, 10, std::nullopt)}) {
      EXPECT_TRUE(page.ok()) << page.error().to_string();
      if (!page.ok()) continue;
      for (const WorkflowRun& r : page.value()) ids.push_back(r.id);
    }
    return ids;
  };
  for (const std::string state : {"", "Running", " running", "bogus"}) {
    overwrite("UPDATE workflow_runs SET state = '" + state + "' WHERE id = 'r1'", "wf:run:r1", "state", state);
    const std::string want = "json error: stored workflow run r1 cannot be read: serialization error: "
                             "the stored state \"" + state + "\" is none the engine knows";
    EXPECT_EQ(error_of(get_run(s, "r1")), want);
    // Both writes must refuse the run instead of moving it out of a state that nobody can
    // interpret.
    EXPECT_EQ(error_of(set_run_state(s, "r1", WorkflowRunState::Completed, std::nullopt)), want);
    EXPECT_EQ(error_of(finalize_run(s, "r1", WorkflowRunState::Completed, std::nullopt, 5)), want);
    EXPECT_EQ(listed(), (std::vector<std::string>{"r0", "r0"})) << state;
  }
  EXPECT_TRUE(set_run_state(s, "r0", WorkflowRunState::Failed, std::string("e")).ok());
  // A run that does not exist is no error for a state write, in contrast to one that exists but
  // cannot be read.
  EXPECT_TRUE(set_run_state(s, "nope", WorkflowRunState::Failed, std::nullopt).ok());
  EXPECT_EQ(stored("SELECT state FROM workflow_runs WHERE id = 'r1'", "wf:run:r1", "state"), "bogus");
}

TEST_P(WorkflowStoreTest, NodeUpdatesAndTheirNotFoundText) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  ASSERT_TRUE(insert_node(s, node("r1", "a")).ok());

  ASSERT_TRUE(set_node_job_id(s, "r1", "a", "j1").ok());
  ASSERT_TRUE(set_node_running(s, "r1", "a", 10).ok());
  ASSERT_TRUE(complete_node(s, "r1", "a", 20, std::string("h")).ok());
  // The first star opens the result and the second the optional inside it, so this relies on the
  // node having been stored above.
  WorkflowNode n = **get_node(s, "r1", "a");
  EXPECT_EQ(n.job_id, "j1");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(n.started_at, 10);
  EXPECT_EQ(n.result_hash, "h");
  // Without a hash: SQL stores none, Redis keeps the earlier one.
  ASSERT_TRUE(complete_node(s, "r1", "a", 21, std::nullopt).ok());
  EXPECT_EQ((*get_node(s, "r1", "a"))->result_hash, sql_backend() ? std::nullopt : std::optional<std::string>("h"));

  ASSERT_TRUE(set_node_fan_out_count(s, "r1", "a", 3).ok());
  n = **get_node(s, "r1", "a");
  // Setting the fan-out count also puts the node back to running, although it was completed just
  // before.
  EXPECT_EQ(n.status, WorkflowNodeStatus::Running);
  EXPECT_EQ(n.fan_out_count, 3);
  ASSERT_TRUE(set_node_compensation_job(s, "r1", "a", "cj", 30).ok());
  // The empty error text must be kept as such and not read back as no error.
  ASSERT_TRUE(set_node_compensation_failed(s, "r1", "a", "", 40).ok());
  n = **get_node(s, "r1", "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::CompensationFailed);
  EXPECT_EQ(n.compensation_job_id, "cj");
  EXPECT_EQ(n.compensation_error, "");
  ASSERT_TRUE(set_node_compensated(s, "r1", "a", 50).ok());
  ASSERT_TRUE(fail_node(s, "r1", "a", "boom").ok());
  // Changing the status alone leaves the other fields as they are: the error "boom" and the
  // compensation time 50, which replaced the earlier 40, both outlast it.
  ASSERT_TRUE(set_node_status(s, "r1", "a", WorkflowNodeStatus::Skipped).ok());
  n = **get_node(s, "r1", "a");
  EXPECT_EQ(n.status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(n.error, "boom");
  EXPECT_EQ(n.compensation_completed_at, 50);

  // Node updates report a missing node, naming both node and run, while the run updates further
  // down accept a missing run in silence.
  auto missing = set_node_status(s, "r1", "x", WorkflowNodeStatus::Running);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "node 'x' not found in workflow run r1");
  EXPECT_EQ(fail_node(s, "r9", "a", "e").error().to_string(), "node 'a' not found in workflow run r9");

  // Run updates leave an unknown run alone; a state without an error clears the error.
  EXPECT_TRUE(set_run_state(s, "nope", WorkflowRunState::Failed, std::string("e")).ok());
  EXPECT_TRUE(set_run_completed_at(s, "nope", 1).ok());
  ASSERT_TRUE(set_run_state(s, "r1", WorkflowRunState::Failed, std::string("e")).ok());
  ASSERT_TRUE(set_run_state(s, "r1", WorkflowRunState::Running, std::nullopt).ok());
  ASSERT_TRUE(set_run_completed_at(s, "r1", 77).ok());
  WorkflowRun r = **get_run(s, "r1");
  EXPECT_EQ(r.state, WorkflowRunState::Running);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.completed_at, 77);
}

// A recorded outcome never replaces one: every finished status refuses it, compensated and
// compensation_failed included.
TEST_P(WorkflowStoreTest, MarkNodeResultGuardsEveryFinishedStatus) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  // One node per status, named after it. All are marked as succeeded, so an unfinished node must
  // become completed and a finished one must keep its status, with the returned flag telling which
  // happened.
  for (int i = 0; i < 10; ++i) {
    const auto status = static_cast<WorkflowNodeStatus>(i);
    const std::string name(node_status_name(status));
    ASSERT_TRUE(insert_node(s, node("r1", name, status)).ok());
    auto marked = mark_node_result(s, "r1", name, true, std::nullopt, 99);
    ASSERT_TRUE(marked.ok()) << marked.error().to_string();
    EXPECT_EQ(*marked, !is_finished(status)) << name;
    const WorkflowNode after = **get_node(s, "r1", name);
    EXPECT_EQ(after.status, is_finished(status) ? status : WorkflowNodeStatus::Completed) << name;
  }
  ASSERT_TRUE(insert_node(s, node("r1", "f")).ok());
  // A failure given without a text gets a standard one. It does not set completed_at, although a
  // time is passed in.
  EXPECT_TRUE(*mark_node_result(s, "r1", "f", false, std::nullopt, 1));
  const WorkflowNode f = **get_node(s, "r1", "f");
  EXPECT_EQ(f.status, WorkflowNodeStatus::Failed);
  EXPECT_EQ(f.error, "fan-out child failed");
  EXPECT_EQ(f.completed_at, std::nullopt);
  // The failed status just recorded counts as finished, so a late success is turned down. A node
  // that does not exist gives the same answer, false, and not an error.
  EXPECT_FALSE(*mark_node_result(s, "r1", "f", true, std::nullopt, 1));
  EXPECT_FALSE(*mark_node_result(s, "r1", "ghost", true, std::nullopt, 1));
}

TEST_P(WorkflowStoreTest, InsertNodesStoresAllOrNone) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  ASSERT_TRUE(insert_node(s, node("r1", "taken")).ok());
  // The free name comes before the taken one, so a store that wrote nodes one by one would leave
  // "new" behind.
  auto clash = insert_nodes(s, {node("r1", "new"), node("r1", "taken")});
  ASSERT_FALSE(clash.ok());
  if (sql_backend()) {
    EXPECT_EQ(clash.error().kind(), ErrorKind::Storage);
  }
  EXPECT_EQ(*get_node(s, "r1", "new"), std::nullopt);
  // Neither name is stored yet, so the clash lies within the batch itself. Comparing just with
  // stored nodes would miss it.
  EXPECT_FALSE(insert_nodes(s, {node("r1", "twice"), node("r1", "twice")}).ok());
  EXPECT_EQ(*get_node(s, "r1", "twice"), std::nullopt);

  ASSERT_TRUE(insert_nodes(s, {node("r1", "x"), node("r1", "y")}).ok());
  // The three are "taken" from the start and the two just added; nothing from the refused batches
  // counts.
  EXPECT_EQ(get_run_nodes(s, "r1")->size(), 3u);
  EXPECT_TRUE(insert_nodes(s, {}).ok());
}

// A run and its nodes are stored together or not at all, in one statement or in chunks of them.
TEST_P(WorkflowStoreTest, InsertRunWithNodesStoresBothOrNothing) {
  const WorkflowStore s = store();
  const WorkflowStore a = store(std::string("a"));
  WorkflowRun parent = run("parent");
  ASSERT_TRUE(insert_run(s, parent).ok());

  // The sizes run from no nodes at all up to 120, so that the result must be the same however the
  // insert is split.
  for (size_t count : {0u, 1u, 50u, 51u, 120u}) {
    SCOPED_TRACE(count);
    WorkflowRun r = run("r" + std::to_string(count));
    r.parent_run_id = "parent";
    r.traceparent = "tp";
    std::vector<WorkflowNode> nodes;
    for (size_t i = 0; i < count; ++i) nodes.push_back(node(r.id, "n" + std::to_string(i)));
    // Marks the last node, which is read back by name below: with 120 nodes that is n119. A value
    // bound to the wrong row near the end of a large insert would show there. The guard is needed
    // because back() on an empty vector is undefined.
    if (count > 0) nodes.back().job_id = "j";
    ASSERT_TRUE(insert_run_with_nodes(s, r, nodes).ok());
    const WorkflowRun stored = **get_run(s, r.id);
    EXPECT_EQ(stored.parent_run_id, "parent");
    EXPECT_EQ(stored.traceparent, "tp");
    EXPECT_EQ(get_run_nodes(s, r.id)->size(), count);
    if (count > 0) {
      EXPECT_EQ((*get_node(s, r.id, "n" + std::to_string(count - 1)))->job_id, "j");
    }
  }

  // A refused node (on Redis: one that exists already) stores neither the run nor any node.
  if (sql_backend()) refuse("workflow_nodes", "INSERT", "node_name", "n70", "no room for n70");
  for (size_t count : {1u, 71u}) {
    const std::string id = "refused" + std::to_string(count);
    std::vector<WorkflowNode> nodes;
    // The refused node is the last one: the sole node when the count is 1, and the one after n0 to
    // n69 when it is 71. Whatever was written before it must be undone.
    for (size_t i = 0; i < count; ++i) nodes.push_back(node(id, i + 1 == count ? "n70" : "n" + std::to_string(i)));
    if (!sql_backend()) {
      // Redis has no rule to refuse a name, so the clash is set up by storing the node first. The
      // store has no namespace and accepts a node whose run does not exist.
      ASSERT_TRUE(insert_node(s, node(id, "n70")).ok());
    }
    auto out = insert_run_with_nodes(s, run(id), nodes);
    ASSERT_FALSE(out.ok());
    const std::string refusal = sql_backend() ? "no room for n70" : "a node of workflow run " + id + " already exists";
    EXPECT_NE(out.error().to_string().find(refusal), std::string::npos) << out.error().to_string();
    EXPECT_FALSE(get_run(s, id)->has_value());
    // The single node left on Redis is the one planted above; on SQL nothing remains.
    EXPECT_EQ(get_run_nodes(s, id)->size(), sql_backend() ? 0u : 1u);
  }

  // The parent was stored without a namespace, so it is hidden from the store of namespace a and
  // treated as missing.
  WorkflowRun hidden_parent = run("child");
  hidden_parent.parent_run_id = "parent";
  EXPECT_EQ(insert_run_with_nodes(a, hidden_parent, {node("child", "x")}).error().to_string(),
            "parent workflow run not found: parent");
  // Asked through the store without a namespace, which sees every run, so an empty answer means
  // not stored and not merely hidden.
  EXPECT_FALSE(get_run(s, "child")->has_value());
  ASSERT_TRUE(insert_run_with_nodes(a, run("in_a"), {node("in_a", "x")}).ok());
  EXPECT_TRUE(get_node(a, "in_a", "x")->has_value());
  EXPECT_EQ(run_ids(list_runs(a, std::nullopt, std::nullopt, 10, 0)), std::vector<std::string>{"in_a"});
}

// Fan-out children are found by a plain byte prefix: neither LIKE wildcards nor letter case widen it.
TEST_P(WorkflowStoreTest, FindNodesLikeMatchesAPlainBytePrefix) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  // Each odd name would slip in under a looser match: axb[0] if the underscore were a wildcard,
  // 100x[0] if the percent sign were one, and fetch[0] if letter case were ignored. The plain a_b
  // lacks the bracket and must stay out as well.
  for (const char* n : {"a_b", "a_b[0]", "a_b[1]", "axb[0]", "Fetch", "fetch[0]", "Fetch[0]", "100%[0]", "100x[0]"}) {
    ASSERT_TRUE(insert_node(s, node("r1", n)).ok());
  }
  auto names = [&](const std::string& prefix) {
    auto found = find_nodes_like(s, "r1", prefix);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::string> out;
    for (const WorkflowNode& n : *found) out.push_back(n.node_name);
    // Sorted because this test is about which nodes are found, not about their order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("a_b["), (std::vector<std::string>{"a_b[0]", "a_b[1]"}));
  EXPECT_EQ(names("Fetch["), (std::vector<std::string>{"Fetch[0]"}));
  EXPECT_EQ(names("100%["), (std::vector<std::string>{"100%[0]"}));
  EXPECT_EQ(names("nothing"), (std::vector<std::string>{}));
}

TEST_P(WorkflowStoreTest, NamespacesConfineRunsAndNodes) {
  const WorkflowStore all = store();
  const WorkflowStore a = store(std::string("a"));
  const WorkflowStore b = store(std::string("b"));
  // A run takes the namespace of the store that inserts it, so rn ends up with none. The falling
  // times 30, 20 and 10 fix the order in which listings return the three, newest first.
  ASSERT_TRUE(insert_run(a, run("ra", 30)).ok());
  ASSERT_TRUE(insert_run(b, run("rb", 20)).ok());
  ASSERT_TRUE(insert_run(all, run("rn", 10)).ok());
  for (const char* r : {"ra", "rb", "rn"}) ASSERT_TRUE(insert_node(all, node(r, "x")).ok());

  EXPECT_TRUE(get_run(a, "ra")->has_value());
  EXPECT_FALSE(get_run(a, "rb")->has_value());
  // A run without a namespace is not shared: a store with a namespace cannot see it either.
  EXPECT_FALSE(get_run(a, "rn")->has_value());
  EXPECT_EQ(run_ids(list_runs(a, std::nullopt, std::nullopt, 10, 0)), (std::vector<std::string>{"ra"}));
  EXPECT_EQ(run_ids(list_runs(all, std::nullopt, std::nullopt, 10, 0)),
            (std::vector<std::string>{"ra", "rb", "rn"}));
  EXPECT_EQ(run_ids(list_runs_after(a, std::nullopt, std::nullopt, 10, std::nullopt)),
            (std::vector<std::string>{"ra"}));

  // A hidden run gives the same text as a missing node, so the answer does not tell that the run
  // exists elsewhere.
  EXPECT_EQ(set_node_running(a, "rb", "x", 1).error().to_string(), "node 'x' not found in workflow run rb");
  EXPECT_EQ(set_node_running(a, "rn", "x", 1).error().to_string(), "node 'x' not found in workflow run rn");
  EXPECT_TRUE(set_node_running(a, "ra", "x", 1).ok());
  EXPECT_TRUE(set_node_running(all, "rb", "x", 1).ok());
  EXPECT_FALSE(get_node(a, "rb", "x")->has_value());
  EXPECT_TRUE(get_run_nodes(a, "rb")->empty());
  EXPECT_TRUE(find_nodes_like(a, "rb", "x")->empty());
  EXPECT_FALSE(*mark_node_result(a, "rb", "x", true, std::nullopt, 1));
  EXPECT_EQ(insert_node(a, node("rb", "y")).error().to_string(), "workflow run not found: rb");
  // One hidden run refuses the whole batch, and the node meant for the visible run ra must not be
  // stored either.
  EXPECT_EQ(insert_nodes(a, {node("ra", "y"), node("rb", "y")}).error().to_string(), "workflow run not found: rb");
  EXPECT_FALSE(get_node(all, "ra", "y")->has_value());

  // Run updates of a hidden run change nothing.
  ASSERT_TRUE(set_run_state(a, "rb", WorkflowRunState::Failed, std::nullopt).ok());
  EXPECT_EQ((*get_run(all, "rb"))->state, WorkflowRunState::Pending);

  // Parents: another namespace's is refused from a namespaced store; a store without one checks nothing.
  WorkflowRun child = run("child");
  child.parent_run_id = "rb";
  EXPECT_EQ(insert_run(a, child).error().to_string(), "parent workflow run not found: rb");
  EXPECT_FALSE(get_run(all, "child")->has_value());
  child.parent_run_id = "no-such-run";
  EXPECT_TRUE(insert_run(all, child).ok());
  child.id = "child2";
  child.parent_run_id = "ra";
  ASSERT_TRUE(insert_run(a, child).ok());
  EXPECT_EQ(run_ids(get_child_runs(a, "ra")), (std::vector<std::string>{"child2"}));
  // The child and its parent belong to namespace a, so a store of namespace b gets an empty list
  // instead of an error.
  EXPECT_TRUE(get_child_runs(b, "ra")->empty());
}

TEST_P(WorkflowStoreTest, ListingsPageByOffsetAndByKeyset) {
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_definition(s, definition("wf", 1, "d1")).ok());
  ASSERT_TRUE(insert_definition(s, definition("wf", 2, "d2")).ok());
  ASSERT_TRUE(insert_definition(s, definition("other", 1, "d3")).ok());
  struct R {
    const char* id;
    int64_t at;
    const char* def;
    WorkflowRunState state;
  };
  // "B" < "a" < "b" < "c" as bytes, whatever the database's collation says.
  for (const R& r : {R{"c", 20, "d1", WorkflowRunState::Running}, R{"b", 20, "d2", WorkflowRunState::Pending},
                     R{"a", 20, "d3", WorkflowRunState::Running}, R{"B", 20, "d1", WorkflowRunState::Running},
                     R{"z", 30, "d1", WorkflowRunState::Pending}, R{"y", 10, "d2", WorkflowRunState::Running}}) {
    // The call is qualified because the variable being declared is already in scope in its own
    // initializer and hides the helper of the same name.
    WorkflowRun run = WorkflowStoreFixture::run(r.id, r.at, r.def);
    run.state = r.state;
    ASSERT_TRUE(insert_run(s, run).ok());
  }
  const auto none = std::nullopt;
  EXPECT_EQ(run_ids(list_runs_after(s, none, none, 10, none)),
            (std::vector<std::string>{"z", "c", "b", "a", "B", "y"}));
  // Runs are ordered by creation time and then by id, both descending, and the cursor itself is
  // excluded. After (20, "b") come a and B, created at the same time, and then the older y.
  EXPECT_EQ(run_ids(list_runs_after(s, none, none, 10, RunCursor{20, "b"})),
            (std::vector<std::string>{"a", "B", "y"}));
  // The limit counts from the cursor, so of b, a, B and y the first two are returned.
  EXPECT_EQ(run_ids(list_runs_after(s, none, none, 2, RunCursor{20, "c"})), (std::vector<std::string>{"b", "a"}));
  // After the cursor, the running runs are a, B and y. Run a belongs to "other"; B uses version 1
  // of "wf" and y version 2. Redis looks at the highest version alone and so leaves B out.
  EXPECT_EQ(run_ids(list_runs_after(s, std::string("wf"), WorkflowRunState::Running, 10, RunCursor{20, "c"})),
            sql_backend() ? (std::vector<std::string>{"B", "y"}) : (std::vector<std::string>{"y"}));
  EXPECT_EQ(run_ids(list_runs_after(s, none, WorkflowRunState::Pending, 10, none)),
            (std::vector<std::string>{"z", "b"}));

  EXPECT_EQ(run_ids(list_runs(s, none, none, 1, 0)), (std::vector<std::string>{"z"}));
  // Only the size is checked, because offsets 1 and 2 fall among the four runs created at the same
  // time.
  EXPECT_EQ(list_runs(s, none, none, 2, 1)->size(), 2u);
  // Skipping five of the six runs leaves the oldest one.
  EXPECT_EQ(run_ids(list_runs(s, none, none, 10, 5)), (std::vector<std::string>{"y"}));
  // A definition name covers all its versions on SQL, the highest version only on Redis.
  auto wf = run_ids(list_runs(s, std::string("wf"), none, 10, 0));
  std::sort(wf.begin(), wf.end());
  EXPECT_EQ(wf, sql_backend() ? (std::vector<std::string>{"B", "b", "c", "y", "z"})
                              : (std::vector<std::string>{"b", "y"}));
  EXPECT_EQ(run_ids(list_runs(s, std::string("other"), WorkflowRunState::Running, 10, 0)),
            (std::vector<std::string>{"a"}));
  // An unknown definition name gives an empty list and not an error, nor does it drop the filter.
  EXPECT_TRUE(list_runs(s, std::string("missing"), none, 10, 0)->empty());
}

TEST_P(WorkflowStoreTest, DefinitionsByNameAndVersion) {
  const WorkflowStore s = store(std::string("ns"));
  WorkflowDefinition v1 = definition("wf", 1);
  // A zero byte and 0xff show that the data is kept as raw bytes: it neither ends at the zero nor
  // has to be valid UTF-8.
  v1.dag_data = Bytes{0, 1, 0xff, '{'};
  v1.step_metadata["b"].priority = -4;
  ASSERT_TRUE(insert_definition(s, v1).ok());
  ASSERT_TRUE(insert_definition(s, definition("wf", 3)).ok());
  ASSERT_TRUE(insert_definition(s, definition("wf", -7)).ok());
  EXPECT_EQ(**find_definition(s, "wf", 1), v1);
  EXPECT_EQ(**get_definition(s, v1.id), v1);
  // Without a version the highest one is returned, not the latest insert: -7 was stored after 3.
  EXPECT_EQ((*find_definition(s, "wf", std::nullopt))->version, 3);
  EXPECT_FALSE(find_definition(s, "wf", 2)->has_value());
  EXPECT_FALSE(find_definition(s, "nope", std::nullopt)->has_value());
  // Definitions are shared by every namespace.
  EXPECT_TRUE(find_definition(store(std::string("other")), "wf", -7)->has_value());

  if (sql_backend()) {
    auto dup = insert_definition(s, definition("wf", 3));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), ErrorKind::Storage);
  }

  // A stored step metadata text that does not read fails that definition's read only.
  const std::string v3 = (*find_definition(s, "wf", 3))->id;
  overwrite("UPDATE workflow_definitions SET step_metadata = '[1]' WHERE version = 3", "wf:def:" + v3,
            "step_metadata", "[1]");
  auto broken = find_definition(s, "wf", 3);
  ASSERT_FALSE(broken.ok());
  if (sql_backend()) {
    // Searching backwards from position 0 can match at the start alone, so this checks that the
    // text begins with the prefix and leaves the parser's reason open.
    EXPECT_EQ(broken.error().to_string().rfind("serialization error: failed to deserialize step_metadata: ", 0), 0u)
        << broken.error().to_string();
  } else {
    EXPECT_EQ(broken.error().to_string(),
              "serialization error: invalid workflow_definitions.step_metadata: invalid type: sequence, expected a "
              "map at line 1 column 0");
  }
  overwrite("UPDATE workflow_definitions SET step_metadata = '{}' WHERE version = 3", "wf:def:" + v3,
            "step_metadata", "{}");
  // Once the text is valid again the definition can be read, so the failed read left nothing
  // behind.
  EXPECT_TRUE((*find_definition(s, "wf", 3))->step_metadata.empty());
  EXPECT_TRUE(find_definition(s, "wf", 1).ok());
}

// A run's state and its state-set entry move together, even when two moves race; state and
// completion writes for a run that is not stored create no hash.
// A finalisation ends only a pending, running or paused run; one that ended or is being
// compensated keeps its state, error and completed_at, and the call answers the state it kept.
TEST_P(WorkflowStoreTest, FinalizeRunLeavesAnEndedRunAsItIs) {
  const WorkflowStore s = store();
  // One run per state, each with an error and a completion time already set, so both kept and
  // replaced values can be seen. A finalizable run ends as completed with time 99 and its error
  // cleared; any other keeps "before" and 7, even one that was already completed.
  for (int i = 0; i < 10; ++i) {
    const auto state = static_cast<WorkflowRunState>(i);
    const std::string id(run_state_name(state));
    WorkflowRun r = run(id);
    r.state = state;
    r.error = "before";
    r.completed_at = 7;
    ASSERT_TRUE(insert_run(s, r).ok());
    auto held = finalize_run(s, id, WorkflowRunState::Completed, std::nullopt, 99);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    const bool ends = is_finalizable(state);
    EXPECT_EQ(*held, ends ? WorkflowRunState::Completed : state) << id;
    const WorkflowRun after = **get_run(s, id);
    EXPECT_EQ(after.state, *held) << id;
    EXPECT_EQ(after.error, ends ? std::nullopt : std::optional<std::string>("before")) << id;
    EXPECT_EQ(after.completed_at, ends ? 99 : 7) << id;
  }
  // The listing by state (Redis: the state sets) follows the runs that ended.
  std::vector<std::string> completed = run_ids(list_runs(s, std::nullopt, WorkflowRunState::Completed, 20, 0));
  std::sort(completed.begin(), completed.end());
  // Four runs are expected: the one that started as completed and the three that were just ended.
  // The limit of 20 is above the ten stored runs, so it hides none.
  EXPECT_EQ(completed, (std::vector<std::string>{"completed", "paused", "pending", "running"}));
  EXPECT_EQ(run_ids(list_runs(s, std::nullopt, WorkflowRunState::Running, 20, 0)), std::vector<std::string>{});
  // The run named "running" was completed in the loop, so a late failure does not replace that
  // outcome and the answer is the state it kept.
  auto failed = finalize_run(s, "running", WorkflowRunState::Failed, std::string("late"), 100);
  ASSERT_TRUE(failed.ok()) << failed.error().to_string();
  EXPECT_EQ(*failed, WorkflowRunState::Completed);
  auto missing = finalize_run(s, "ghost", WorkflowRunState::Completed, std::nullopt, 1);
  ASSERT_TRUE(missing.ok()) << missing.error().to_string();
  // A run that does not exist is answered with no state at all, and the call itself succeeds.
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_P(WorkflowStoreTest, RedisStateSetsFollowTheRunAndCreateNothing) {
  if (sql_backend()) GTEST_SKIP() << "Redis keeps runs in state sets";
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_run(s, run("r1", 42)).ok());
  ASSERT_TRUE(set_run_state(s, "r1", WorkflowRunState::Failed, std::string("e")).ok());
  // A member's score is the run's creation time, here 42, and moving the run to another state must
  // carry it along.
  EXPECT_EQ(redis_command({"ZSCORE", "korvel:wf:runs:by_state:failed", "r1"}), "42");
  EXPECT_EQ(redis_command({"ZCARD", "korvel:wf:runs:by_state:pending"}), "0");
  // Four threads move the same run 20 times each. Which move comes last is not fixed, so the
  // checks below compare the sets with whatever state the run ended in.
  std::vector<std::thread> movers;
  for (WorkflowRunState to : {WorkflowRunState::Running, WorkflowRunState::Cancelled, WorkflowRunState::Completed,
                              WorkflowRunState::Paused}) {
    movers.emplace_back([&, to] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(set_run_state(s, "r1", to, std::nullopt).ok());
    });
  }
  for (std::thread& t : movers) t.join();
  const std::string state(run_state_name((*get_run(s, "r1"))->state));
  int member_of = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string name(run_state_name(static_cast<WorkflowRunState>(i)));
    // An empty reply means that the run is not in this state's set. Across the ten sets exactly
    // one may hold it, and that one must match the state in the hash.
    const std::string in = redis_command({"ZSCORE", "korvel:wf:runs:by_state:" + name, "r1"});
    if (!in.empty()) {
      ++member_of;
      EXPECT_EQ(name, state);
    }
  }
  EXPECT_EQ(member_of, 1);

  ASSERT_TRUE(set_run_state(s, "ghost", WorkflowRunState::Failed, std::string("e")).ok());
  ASSERT_TRUE(set_run_completed_at(s, "ghost", 5).ok());
  EXPECT_EQ(redis_command({"EXISTS", "korvel:wf:run:ghost"}), "0");
  // This set held r1 earlier, so a zero shows both that r1 was taken out when it moved on and that
  // the unknown run was not put in.
  EXPECT_EQ(redis_command({"ZCARD", "korvel:wf:runs:by_state:failed"}), "0");
}

// Stored values the Redis store's field readers refuse or accept.
TEST_P(WorkflowStoreTest, RedisFieldReadersNameTheBadValue) {
  if (sql_backend()) GTEST_SKIP() << "Redis documents only";
  const WorkflowStore s = store();
  ASSERT_TRUE(insert_definition(s, definition("wf", 1, "d1")).ok());
  ASSERT_TRUE(insert_run(s, run("r1")).ok());
  struct Case {
    const char* key;
    const char* field;
    const char* value;
    const char* error;  // empty: reads
  };
  // Each case overwrites a field of the same two records. A leading plus is accepted, while an
  // empty text, trailing space, fraction or lone minus is not. 2147483648 and -2147483649 lie one
  // step beyond the 32-bit range at either end.
  const Case cases[] = {
      {"wf:def:d1", "version", "+7", ""},
      {"wf:def:d1", "version", "", "serialization error: invalid i32 '': cannot parse integer from empty string"},
      {"wf:def:d1", "version", "2147483648",
       "serialization error: invalid i32 '2147483648': number too large to fit in target type"},
      {"wf:def:d1", "version", "-2147483649",
       "serialization error: invalid i32 '-2147483649': number too small to fit in target type"},
      {"wf:def:d1", "version", "1 ", "serialization error: invalid i32 '1 ': invalid digit found in string"},
      {"wf:run:r1", "started_at", "12.5", "serialization error: invalid i64 '12.5': invalid digit found in string"},
      {"wf:run:r1", "started_at", "-", "serialization error: invalid i64 '-': invalid digit found in string"},
  };
  auto error_of = [](const auto& read) { return read.ok() ? std::string() : read.error().to_string(); };
  for (const Case& c : cases) {
    overwrite("", c.key, c.field, c.value);
    // A run that cannot be read is named as such, with the field reader's reason.
    const bool of_run = std::string(c.key) == "wf:run:r1";
    const std::string error = of_run ? error_of(get_run(s, "r1")) : error_of(get_definition(s, "d1"));
    // Run errors carry an extra prefix naming the run; definition errors are the field reader's
    // text alone. An empty expectation must stay empty, hence the test of its first character.
    const std::string want =
        of_run && *c.error ? std::string("json error: stored workflow run r1 cannot be read: ") + c.error : c.error;
    EXPECT_EQ(error, want) << c.value;
  }
  // A command the server refuses fails with the client's own text, naming the key of another type
  // and what was expected there; a run key of another type is a run that cannot be read.
  redis_command({"SET", "korvel:wf:def:d2", "not a hash"});
  redis_command({"SET", "korvel:wf:run:r2", "not a hash"});
  const CoreError refused = get_definition(s, "d2").error();
  EXPECT_EQ(refused.kind(), ErrorKind::Other);
  EXPECT_EQ(refused.to_string(),
            "WRONGTYPE Operation against a key holding the wrong kind of value (key \"korvel:wf:def:d2\", expected a "
            "hash)");
  EXPECT_EQ(get_run(s, "r2").error().to_string(),
            "json error: stored workflow run r2 cannot be read: the stored value is not a hash");
  // The last case left a bad started_at behind. It is repaired first so that the missing
  // definition_id is the one thing wrong with the run.
  overwrite("", "wf:run:r1", "started_at", "1");
  redis_command({"HDEL", "korvel:wf:run:r1", "definition_id"});
  EXPECT_EQ(error_of(get_run(s, "r1")),
            "json error: stored workflow run r1 cannot be read: serialization error: missing field 'definition_id'");
  // A node set member whose hash is gone is skipped.
  ASSERT_TRUE(insert_node(s, node("r2", "a:b")).ok());
  redis_command({"SADD", "korvel:wf:run_nodes:r2", "gone"});
  auto nodes = get_run_nodes(s, "r2");
  ASSERT_TRUE(nodes.ok()) << nodes.error().to_string();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(redis_command({"HGET", "korvel:wf:node:r2:a:b", "node_name"}), "a:b");
  // A node that cannot be read fails the run's node list, and every search in it, naming the node:
  // the decisions taken on the list never see the run without it.
  const std::string bad_node = "json error: stored workflow node r2/a:b cannot be read: ";
  overwrite("", "wf:node:r2:a:b", "started_at", "abc");
  EXPECT_EQ(error_of(get_run_nodes(s, "r2")),
            bad_node + "serialization error: invalid i64 'abc': invalid digit found in string");
  // The prefix matches no node here, and the search still fails with the same text as the full
  // list.
  EXPECT_EQ(error_of(find_nodes_like(s, "r2", "zz")), error_of(get_run_nodes(s, "r2")));
  // The run's node set still names a:b after the hash is deleted, so the list goes on to look up
  // the key and finds the text planted there.
  redis_command({"DEL", "korvel:wf:node:r2:a:b"});
  redis_command({"SET", "korvel:wf:node:r2:a:b", "not a hash"});
  EXPECT_EQ(error_of(get_run_nodes(s, "r2")), bad_node + "the stored value is not a hash");
}

TEST(WorkflowSqlText, PlaceholdersAreNumberedInOrder) {
  using workflow_sql::to_pg_placeholders;
  EXPECT_EQ(to_pg_placeholders("UPDATE t SET a = ?, b = ? WHERE c = ?"), "UPDATE t SET a = $1, b = $2 WHERE c = $3");
  EXPECT_EQ(to_pg_placeholders("SELECT 1"), "SELECT 1");
  // Question marks inside quotes are numbered too, so a statement passed here must not hold one in
  // a literal. The two-byte letter is copied through unchanged.
  EXPECT_EQ(to_pg_placeholders("SELECT '?', 'é' WHERE x = ?"), "SELECT '$1', 'é' WHERE x = $2");
  std::string many;
  // Fourteen marks take the numbers past 9, where each placeholder grows by a character.
  for (int i = 0; i < 14; ++i) many += "?,";
  EXPECT_EQ(to_pg_placeholders(many), "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,");
  // The first argument is the number of rows an update touched. Zero means that the node was not
  // there; anything above zero counts as done, so 2 passes as well.
  EXPECT_EQ(workflow_sql::check_node_updated(0, "r", "n").error().to_string(), "node 'n' not found in workflow run r");
  EXPECT_TRUE(workflow_sql::check_node_updated(2, "r", "n").ok());
}

}  // namespace
}  // namespace korvel::testing
