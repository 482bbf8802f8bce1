// Submission on every backend: the definition found or stored, the run, one node per step and
// one job per runnable step chained by dependencies, and what is left behind when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/redis/pool.h"
#include "core/workflow/store.h"
#include "core/workflow/submit.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {
namespace {

using namespace korvel::workflow;

// A well-formed W3C traceparent: two-digit version, 32-digit trace id, 16-digit parent id and
// flags, in lowercase hex. The validation test builds variants with substr(2), which relies on the
// version being two characters long.
constexpr const char* kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// Hides the difference between SQL tables and Redis keys behind shared helpers, so a test body can
// state one expectation for both kinds of backend. Stores opened by one test share the fixture's
// storage and differ only in namespace.
class SubmitFixture : public StorageFixture {
 public:
  WorkflowStore store(std::optional<std::string> ns = std::nullopt) {
    auto s = workflow::open(storage(), std::move(ns));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    // The expectation above is non-fatal, so something must still be returned; the fallback is a
    // store without a namespace.
    return s.ok() ? *s : *store_for(storage(), std::nullopt);
  }

  // Steps added in order, each after the listed predecessors; every step runs task "t<name>".
  static WorkflowSubmission submission(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps,
                                       std::string name = "wf", int32_t version = 1) {
    // A step's edges are added right after its node, so list each predecessor before the step that
    // names it. For {"b", {"a"}} this yields node b, edge a -> b, task "tb" and the one-byte
    // payload 'b'.
    WorkflowGraph g;
    WorkflowSubmission s;
    s.name = std::move(name);
    s.version = version;
    // Submission-wide defaults. Tests that override them per step pick different values, so the
    // stored job shows which source was used.
    s.queue_default = "qd";
    s.default_timeout_ms = 30000;
    s.default_priority = 2;
    s.default_max_retries = 4;
    for (const auto& [step, after] : steps) {
      // add_node and add_edge return something that tests true on an error, so false means
      // success.
      EXPECT_FALSE(g.add_node(step));
      for (const std::string& p : after) EXPECT_FALSE(g.add_edge(p, step));
      s.step_metadata[step].task_name = "t" + step;
      // Only the first character is used, so steps such as r1 and r2 carry the same payload; tell
      // their jobs apart by task name or node instead.
      s.node_payloads[step] = Bytes{static_cast<uint8_t>(step[0])};
    }
    // The definition is stored from these serialized bytes, which is why a test can change a
    // graph's identity by appending a single byte to dag_data.
    const std::string doc = g.write_document();
    s.dag_data = Bytes(doc.begin(), doc.end());
    return s;
  }

  // Unwraps a submission expected to succeed. An error is recorded as a non-fatal failure and an
  // empty handle returned, so the test carries on and later checks may fail as a consequence. The
  // submission is taken by value, which lets callers reuse theirs.
  WorkflowHandle submitted(const WorkflowStore& st, WorkflowSubmission s) {
    SubmitOutcome out = submit(st, storage(), std::move(s));
    if (auto* e = std::get_if<SubmitError>(&out)) {
      ADD_FAILURE() << submit_error_text(*e);
      return {};
    }
    return std::get<WorkflowHandle>(out);
  }

  // Turns the outcome into one comparable string: "invalid: " for an InvalidSubmission, "core: "
  // for the other errors, then the error text. An unexpected success gives "submitted", which
  // makes the failed comparison easy to read.
  std::string refused(const WorkflowStore& st, WorkflowSubmission s) {
    SubmitOutcome out = submit(st, storage(), std::move(s));
    if (auto* e = std::get_if<SubmitError>(&out)) {
      return (std::holds_alternative<InvalidSubmission>(*e) ? "invalid: " : "core: ") + submit_error_text(*e);
    }
    return "submitted";
  }

  // The lookup has two layers: the outer result reports a failed query, the inner optional a
  // missing node. Either one fails the test and yields a default node.
  WorkflowNode node_of(const WorkflowStore& st, const std::string& run_id, const std::string& name) {
    auto n = get_node(st, run_id, name);
    EXPECT_TRUE(n.ok() && n->has_value()) << name;
    return n.ok() && n->has_value() ? **n : WorkflowNode{};
  }

  // The job's dependencies: in stored order on SQL, sorted on Redis (a set there).
  std::vector<std::string> dependencies(const std::string& job_id) {
    if (!sql_backend()) {
      std::vector<std::string> out;
      // The lambda returns a Status so that the assign macros can leave it early on an error; the
      // list itself comes out through the captured `out`.
      on_redis([&](redis::Connection& c) -> Status {
        KORVEL_ASSIGN_OR_RETURN(redis::Reply r,
                                c.query(redis::Command("SMEMBERS").arg(redis_store().prefix + "job:" + job_id + ":depends_on")));
        KORVEL_ASSIGN_OR_RETURN(out, r.view().text_list());
        return {};
      });
      std::sort(out.begin(), out.end());
      return out;
    }
    // Ordering by the row id gives insertion order, so tests can check the sequence in which
    // predecessors were stored and not just the set.
    return rows<std::string>("SELECT depends_on_job_id FROM job_dependencies WHERE job_id = '" + job_id + "' ORDER BY id",
                             [](const sql::Row& r) { return r.text(0); });
  }
  // `ids` as dependencies() lists them.
  std::vector<std::string> stored_order(std::vector<std::string> ids) const {
    // Sorts only for Redis, mirroring dependencies(); on SQL the caller's order is kept and
    // thereby checked.
    if (!sql_backend()) std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Stored runs, or definitions (of the name "wf" on Redis).
  int64_t count(const std::string& table) {
    // The argument is an SQL table name. On Redis "workflow_runs" selects the index of runs and
    // any other value the definitions named "wf", so definitions under other names go uncounted
    // there.
    if (sql_backend()) return scalar("SELECT COUNT(*) FROM " + table);
    return redis_count(table == "workflow_runs" ? "wf:runs:all" : "wf:def:by_name:wf");
  }
};

using WorkflowSubmitTest = BackendTest<SubmitFixture>;
KORVEL_INSTANTIATE_BACKENDS_ON(WorkflowSubmitTest, kAllBackends);

TEST_P(WorkflowSubmitTest, ChainsOneJobPerStepWithNodesAndMetadata) {
  const WorkflowStore st = store();
  WorkflowSubmission s = submission({{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}});
  // Step b overrides all four defaults while a and c keep them. The zero retries matter: zero must
  // count as a set value and not fall back to the default of 4.
  s.step_metadata["b"].queue = "qb";
  s.step_metadata["b"].timeout_ms = 5;
  s.step_metadata["b"].priority = -1;
  s.step_metadata["b"].max_retries = 0;
  // Params are opaque to submission: text that is not JSON must come back unchanged.
  s.params = "not json";
  s.result_ttl_ms = 60000;
  const WorkflowHandle h = submitted(st, s);
  EXPECT_EQ(h.name, "wf");

  // The first dereference unwraps the query result, the second the optional run.
  const WorkflowRun run = **get_run(st, h.run_id);
  EXPECT_EQ(run.state, WorkflowRunState::Running);
  EXPECT_EQ(run.definition_id, h.definition_id);
  EXPECT_EQ(run.params, "not json");
  EXPECT_EQ(run.started_at, run.created_at);

  const WorkflowNode a = node_of(st, h.run_id, "a"), b = node_of(st, h.run_id, "b"), c = node_of(st, h.run_id, "c");
  for (const WorkflowNode* n : {&a, &b, &c}) {
    EXPECT_EQ(n->status, WorkflowNodeStatus::Pending);
    // Fatal, because the job ids are dereferenced below.
    ASSERT_TRUE(n->job_id) << n->node_name;
  }
  EXPECT_TRUE(dependencies(*a.job_id).empty());
  EXPECT_EQ(dependencies(*b.job_id), std::vector<std::string>{*a.job_id});
  // Job c names both a and b, although a is already reachable through b: declared edges are kept
  // as they are, without dropping the implied one.
  EXPECT_EQ(dependencies(*c.job_id), stored_order({*a.job_id, *b.job_id}));

  const Job ja = *live(*a.job_id), jb = *live(*b.job_id);
  // The metadata is compared as exact text, so key order and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(ja.metadata, R"({"workflow_node_name":"a","workflow_run_id":")" + h.run_id + R"("})");
  EXPECT_EQ(ja.queue, "qd");
  EXPECT_EQ(ja.task_name, "ta");
  EXPECT_EQ(ja.payload, Bytes{'a'});
  EXPECT_EQ(ja.timeout_ms, 30000);
  EXPECT_EQ(ja.priority, 2);
  EXPECT_EQ(ja.max_retries, 4);
  EXPECT_EQ(ja.result_ttl_ms, 60000);
  // Jobs are scheduled at the run's own creation time, not at a second clock reading.
  EXPECT_EQ(ja.scheduled_at, run.created_at);
  EXPECT_EQ(jb.queue, "qb");
  EXPECT_EQ(jb.timeout_ms, 5);
  EXPECT_EQ(jb.priority, -1);
  EXPECT_EQ(jb.max_retries, 0);
}

// All steps go through the gate in one batch, each job naming its predecessors' jobs.
TEST_P(WorkflowSubmitTest, WideStepsKeepTheirDependencies) {
  const WorkflowStore st = store();
  // The sink lists its predecessors as r2, r1, r3 while the steps are added as r3, r1, r2. On SQL
  // this tells the declared edge order apart from the order of the nodes.
  const WorkflowHandle h = submitted(st, submission({{"r3", {}}, {"r1", {}}, {"r2", {}}, {"sink", {"r2", "r1", "r3"}},
                                                     {"after", {"sink"}}, {"free", {}}}));
  std::vector<std::string> roots;
  // Collected in the sink's declared order, which stored_order() preserves on SQL.
  for (const char* r : {"r2", "r1", "r3"}) roots.push_back(*node_of(st, h.run_id, r).job_id);
  const std::string sink = *node_of(st, h.run_id, "sink").job_id;
  EXPECT_EQ(dependencies(sink), stored_order(roots));
  EXPECT_EQ(dependencies(*node_of(st, h.run_id, "after").job_id), std::vector<std::string>{sink});
  EXPECT_TRUE(dependencies(*node_of(st, h.run_id, "free").job_id).empty());
  EXPECT_EQ(live_count(), 6);
  if (!sql_backend()) return;  // the refusal below is an SQL trigger

  // A refused job fails its whole batch: none of the independent steps' jobs is stored.
  refuse("jobs", "INSERT", "task_name", "tr2", "no room for r2");
  // The name "wide" gives this graph its own definition; under "wf" version 1 it would be refused
  // for differing from the graph above before any job was inserted.
  const std::string out = refused(st, submission({{"r1", {}}, {"r2", {}}, {"r3", {}}}, "wide"));
  EXPECT_NE(out.find("no room for r2"), std::string::npos) << out;
  // Still the six jobs of the first run: r1 and r3 are absent too, although the trigger objects
  // only to r2.
  EXPECT_EQ(live_count(), 6);
}

TEST_P(WorkflowSubmitTest, AnEmptyDagGivesARunningRunWithoutNodes) {
  const WorkflowStore st = store();
  const WorkflowHandle h = submitted(st, submission({}));
  // With no steps there is no job whose completion could end the run, so submission leaves it
  // running.
  EXPECT_EQ((*get_run(st, h.run_id))->state, WorkflowRunState::Running);
  EXPECT_TRUE(get_run_nodes(st, h.run_id)->empty());
  EXPECT_EQ(live_count(), 0);
}

TEST_P(WorkflowSubmitTest, DefinitionsAreReusedOnlyForTheSameGraph) {
  const WorkflowStore st = store();
  const WorkflowSubmission s = submission({{"a", {}}, {"b", {"a"}}});
  const WorkflowHandle first = submitted(st, s);
  const WorkflowHandle second = submitted(st, s);
  EXPECT_EQ(first.definition_id, second.definition_id);
  EXPECT_NE(first.run_id, second.run_id);
  // Queues of another namespace share definitions too.
  EXPECT_EQ(submitted(store(std::string("other")), s).definition_id, first.definition_id);

  // The trailing space leaves the graph's meaning alone but changes its bytes, and that is enough
  // for a refusal: the stored document is compared byte for byte.
  WorkflowSubmission spaced = s;
  spaced.dag_data.push_back(' ');
  // Here the graph is identical and only one step's retry count differs. Step metadata belongs to
  // the definition's identity as well, and the refusal uses the same message.
  WorkflowSubmission retried = s;
  retried.step_metadata["a"].max_retries = 9;
  const std::string text =
      "invalid: workflow 'wf' version 1 already exists with a different graph; submit under a new version instead of "
      "reusing this one";
  // Taken after the successful submissions, so the check below shows that the two refusals added
  // no run.
  const int64_t runs = count("workflow_runs");
  EXPECT_EQ(refused(st, spaced), text);
  EXPECT_EQ(refused(st, retried), text);
  EXPECT_EQ(count("workflow_runs"), runs);
  EXPECT_EQ(count("workflow_definitions"), 1);

  // Another version is another definition; the step metadata document's member order plays no part.
  auto reordered = parse_step_metadata(R"({"b":{"task_name":"tb"},"a":{"task_name":"ta"}})");
  ASSERT_TRUE(reordered.ok());
  WorkflowSubmission same = s;
  // The parsed steps set just their task names, exactly as submission() does, so the only
  // difference left is that b is written before a.
  same.step_metadata = *reordered;
  EXPECT_EQ(submitted(st, same).definition_id, first.definition_id);
  // A different graph under the same name is accepted once the version differs; the version may be
  // negative.
  WorkflowSubmission v2 = submission({{"a", {}}}, "wf", -2);
  EXPECT_NE(submitted(st, v2).definition_id, first.definition_id);
}

TEST_P(WorkflowSubmitTest, RefusalsStoreNothing) {
  const WorkflowStore st = store();
  // `text` is the whole string refused() returns, prefix included, so each case also pins the kind
  // of error.
  struct Case {
    const char* name;
    WorkflowSubmission s;
    std::string text;
  };
  WorkflowSubmission no_meta = submission({{"a", {}}, {"b", {"a"}}});
  no_meta.step_metadata.erase("b");
  WorkflowSubmission no_payload = submission({{"a", {}}, {"b", {"a"}}});
  no_payload.node_payloads.erase("a");
  // The document is written by hand because the graph builder in submission() expects each edge to
  // be accepted. Steps a and b have no metadata here, yet the cycle is what gets reported, so the
  // graph is built before the steps' metadata is checked.
  WorkflowSubmission cyclic = submission({});
  const std::string doc = R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1},)"
                          R"({"from":"b","to":"a","weight":1}]})";
  cyclic.dag_data = Bytes(doc.begin(), doc.end());
  WorkflowSubmission not_utf8 = submission({});
  // The byte 0xff cannot occur in UTF-8, so decoding stops at index 0.
  not_utf8.dag_data = Bytes{0xff};
  const std::vector<Case> cases = {
      {"metadata", no_meta, "invalid: step 'b' missing from step_metadata"},
      {"payload", no_payload, "invalid: step 'a' missing from node_payloads"},
      {"cycle", cyclic,
       "core: serialization error: failed to build DAG: Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"utf8", not_utf8,
       "core: serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // All four cases use the name "wf", which the Redis definition count below depends on.
  for (const Case& c : cases) EXPECT_EQ(refused(st, c.s), c.text) << c.name;
  EXPECT_EQ(count("workflow_definitions"), 0);
  EXPECT_EQ(count("workflow_runs"), 0);
  EXPECT_EQ(live_count(), 0);

  // Column 7 is the inner closing brace of {"a":{}}, the point where the object ends without its
  // required field.
  EXPECT_EQ(parse_step_metadata(R"({"a":{}})").error().to_string(),
            "invalid step_metadata: invalid JSON: missing field `task_name` at line 1 column 7");
}

TEST_P(WorkflowSubmitTest, CacheHitsAndDeferredStepsGetNodesWithoutJobs) {
  const WorkflowStore st = store();
  WorkflowSubmission s = submission({{"a", {}}, {"d", {}}, {"b", {"a", "d"}}, {"both", {}}});
  // Step a is a plain cache hit, d is plainly deferred, and "both" is in the two sets at once to
  // show which one wins. Only b is left to run.
  s.cache_hit_nodes["a"] = "hash-a";
  s.cache_hit_nodes["both"] = "hash-both";
  s.deferred_node_names = {"d", "both"};
  s.step_metadata.erase("d");  // a deferred step needs neither metadata nor payload
  s.node_payloads.erase("d");
  const WorkflowHandle h = submitted(st, s);
  const WorkflowRun run = **get_run(st, h.run_id);

  const WorkflowNode a = node_of(st, h.run_id, "a"), d = node_of(st, h.run_id, "d"),
                     both = node_of(st, h.run_id, "both"), b = node_of(st, h.run_id, "b");
  EXPECT_EQ(a.status, WorkflowNodeStatus::CacheHit);
  EXPECT_EQ(a.result_hash, "hash-a");
  // A cache hit is complete from the start, so it carries the run's creation time.
  EXPECT_EQ(a.completed_at, run.created_at);
  EXPECT_EQ(a.job_id, std::nullopt);
  // A cache hit takes precedence over deferral; otherwise this node would be pending like d.
  EXPECT_EQ(both.status, WorkflowNodeStatus::CacheHit);
  EXPECT_EQ(d.status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(d.job_id, std::nullopt);
  ASSERT_TRUE(b.job_id);
  // Predecessors a and d have no jobs, so there is no job id for b to depend on and its list is
  // empty.
  EXPECT_TRUE(dependencies(*b.job_id).empty());
  EXPECT_EQ(live_count(), 1);
}

TEST_P(WorkflowSubmitTest, TraceContextLeadsTheJobMetadataAndPassesToChildRuns) {
  const WorkflowStore st = store(std::string("ns"));
  WorkflowSubmission parent = submission({{"a", {}}});
  parent.trace = TraceContext{kTraceparent, std::string("k=v")};
  parent.ns = "ns";
  const WorkflowHandle p = submitted(st, parent);
  // The trace members come first in the exact metadata text, ahead of the workflow members.
  const std::string expected_meta = std::string(R"({"traceparent":")") + kTraceparent +
                                    R"(","tracestate":"k=v","workflow_node_name":"a","workflow_run_id":")" + p.run_id +
                                    R"("})";
  EXPECT_EQ(live(*node_of(st, p.run_id, "a").job_id)->metadata, expected_meta);

  WorkflowSubmission child = submission({{"c", {}}}, "child");
  // The child sets no trace of its own, so whatever context its run shows must have been read from
  // the stored parent run.
  child.parent_run_id = p.run_id;
  child.parent_node_name = "a";
  child.ns = "ns";
  const WorkflowHandle c = submitted(st, child);
  const WorkflowRun child_run = **get_run(st, c.run_id);
  EXPECT_EQ(child_run.traceparent, kTraceparent);
  EXPECT_EQ(child_run.tracestate, "k=v");
  EXPECT_EQ(child_run.parent_node_name, "a");
  // The inherited context reaches the child's job metadata as well as its run record.
  EXPECT_NE(live(*node_of(st, c.run_id, "c").job_id)->metadata->find(kTraceparent), std::string::npos);

  // A stored parent context that is not valid is dropped.
  if (sql_backend()) {
    // Changes the stored parent directly, bypassing the validation of submitted contexts, so that
    // the next child meets an invalid value.
    exec("UPDATE workflow_runs SET traceparent = 'junk' WHERE id = '" + p.run_id + "'");
  } else {
    on_redis([&](redis::Connection& conn) -> Status {
      KORVEL_TRY(conn.query(redis::Command{"HSET", "korvel:wf:run:" + p.run_id, "traceparent", "junk"}));
      return {};
    });
  }
  // Reuses the child's name, version and graph, so this is a second run of the same definition.
  // Dropping the bad context must not refuse the submission.
  const WorkflowHandle c2 = submitted(st, child);
  EXPECT_EQ((*get_run(st, c2.run_id))->traceparent, std::nullopt);

  // A parent the store cannot see refuses the run, after the definition is stored.
  const WorkflowStore other = store(std::string("other"));
  // A name of its own, so the lookup below can find a definition only if this refused submission
  // stored it.
  WorkflowSubmission stranger = submission({{"x", {}}}, "stranger");
  stranger.parent_run_id = p.run_id;
  EXPECT_EQ(refused(other, stranger), "core: parent workflow run not found: " + p.run_id);
  EXPECT_TRUE(find_definition(other, "stranger", 1)->has_value());
}

TEST(WorkflowTraceContext, ValidationAndTrimming) {
  const std::string ok = kTraceparent;
  EXPECT_TRUE(is_valid_traceparent(ok));
  // Uppercase hex digits are refused.
  EXPECT_FALSE(is_valid_traceparent("00-0AF7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"));
  // An id made up of zeros is invalid, for the trace id here and the parent id on the next line.
  EXPECT_FALSE(is_valid_traceparent("00-00000000000000000000000000000000-b7ad6b7169203331-01"));
  EXPECT_FALSE(is_valid_traceparent("00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"));
  // The version ff is reserved as invalid by the standard.
  EXPECT_FALSE(is_valid_traceparent("ff" + ok.substr(2)));
  // Version 00 has a fixed length, so even a lone trailing dash is refused. Later versions may
  // append data, but only after a dash: "-abcd" passes and "xabcd" does not.
  EXPECT_FALSE(is_valid_traceparent(ok + "-"));
  EXPECT_TRUE(is_valid_traceparent("01" + ok.substr(2) + "-abcd"));
  EXPECT_FALSE(is_valid_traceparent("01" + ok.substr(2) + "xabcd"));
  // Surrounding whitespace is trimmed from the traceparent. A tracestate of 513 characters is too
  // long and is dropped by itself, leaving the traceparent usable.
  auto t = parse_trace_context(" " + ok + "\n", std::string(513, 's'));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->traceparent, ok);
  EXPECT_EQ(t->tracestate, std::nullopt);
  EXPECT_EQ(parse_trace_context(ok, std::string(" st "))->tracestate, "st");
  // A tracestate has no meaning without a valid traceparent, so the whole context is discarded.
  EXPECT_EQ(parse_trace_context(std::string("bad"), std::string("st")), std::nullopt);
  EXPECT_EQ(parse_trace_context(std::nullopt, std::string("st")), std::nullopt);
}

// Every node exists before any job does: a job that finished at once would find its node, and the
// run's later steps. The database refuses any workflow job while a node of its run is missing.
TEST_P(WorkflowSubmitTest, EachNodeIsStoredBeforeItsJob) {
  KORVEL_SKIP_ON_REDIS("the refusal is an SQL trigger; submission's order is the same on every backend");
  const WorkflowStore st = store();
  if (dialect() == sql::Dialect::Sqlite) {
    // The trigger finds the run through the job's metadata and demands three nodes, the number of
    // steps submitted below. Change both together: with fewer steps the count could not reach
    // three and each insert would abort.
    exec("CREATE TRIGGER node_first BEFORE INSERT ON jobs WHEN (SELECT COUNT(*) FROM workflow_nodes WHERE "
         "run_id = json_extract(NEW.metadata, '$.workflow_run_id')) < 3 BEGIN SELECT RAISE(ABORT, 'job before its "
         "node'); END");
  } else {
    exec("CREATE FUNCTION node_first() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF (SELECT COUNT(*) FROM "
         "workflow_nodes WHERE run_id = NEW.metadata::jsonb->>'workflow_run_id') < 3 THEN RAISE EXCEPTION 'job "
         "before its node'; END IF; RETURN NEW; END $$");
    exec("CREATE TRIGGER node_first BEFORE INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION node_first()");
  }
  const WorkflowHandle h = submitted(st, submission({{"a", {}}, {"b", {"a"}}, {"c", {}}}));
  // Reached with a job id only if the inserts passed the trigger, and it shows the node is linked
  // to its job too.
  EXPECT_TRUE(node_of(st, h.run_id, "b").job_id);
}

// A run that its jobs finish before submission returns keeps its outcome: submission writes nothing
// to the run after the jobs. The database finalizes the run as each of its jobs is stored.
TEST_P(WorkflowSubmitTest, ARunFinishedBeforeSubmissionReturnsIsNotReopened) {
  KORVEL_SKIP_ON_REDIS("the finishing write is an SQL trigger");
  const WorkflowStore st = store();
  if (dialect() == sql::Dialect::Sqlite) {
    // The first stored job already marks the run completed, the earliest moment a real worker
    // could do so.
    exec("CREATE TRIGGER finish_run AFTER INSERT ON jobs BEGIN UPDATE workflow_runs SET state = 'completed' WHERE id "
         "= json_extract(NEW.metadata, '$.workflow_run_id'); END");
  } else {
    exec("CREATE FUNCTION finish_run() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE workflow_runs SET state = "
         "'completed' WHERE id = NEW.metadata::jsonb->>'workflow_run_id'; RETURN NEW; END $$");
    exec("CREATE TRIGGER finish_run AFTER INSERT ON jobs FOR EACH ROW EXECUTE FUNCTION finish_run()");
  }
  const WorkflowHandle h = submitted(st, submission({{"a", {}}, {"b", {"a"}}}));
  // A later write of the running state by submission would overwrite the trigger's value and fail
  // here.
  EXPECT_EQ((*get_run(st, h.run_id))->state, WorkflowRunState::Completed);
}

// The jobs go in one batch: a refused job fails the run and stores none, and no node keeps the id
// of a job that was never stored.
TEST_P(WorkflowSubmitTest, AFailedEnqueueFailsTheRunAndStoresNoJob) {
  KORVEL_SKIP_ON_REDIS("the refused enqueue is an SQL trigger");
  const WorkflowStore st = store();
  // Refuses the third step of a chain of four, so there are steps both before and after the
  // failure.
  refuse("jobs", "INSERT", "task_name", "tc", "no room for c");
  const std::string out = refused(st, submission({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}}));
  EXPECT_NE(out.find("no room for c"), std::string::npos) << out;
  // No filter is needed: this test makes a single submission, so the table holds one run.
  const std::string run_id = text("SELECT id FROM workflow_runs");
  const WorkflowRun run = **get_run(st, run_id);
  EXPECT_EQ(run.state, WorkflowRunState::Failed);
  ASSERT_TRUE(run.error);
  // The run records the same message the caller receives; the "core: " prefix is added by
  // refused().
  EXPECT_EQ("core: " + *run.error, out);
  EXPECT_TRUE(run.completed_at);
  for (const char* name : {"a", "b", "c", "d"}) {
    const WorkflowNode n = node_of(st, run_id, name);
    EXPECT_EQ(n.status, WorkflowNodeStatus::Pending) << name;
    // Holds for a and b too, which precede the refused step: an id kept here would point to a job
    // that does not exist.
    EXPECT_EQ(n.job_id, std::nullopt) << name;
  }
  EXPECT_EQ(live_count(), 0);
}

}  // namespace
}  // namespace korvel::testing
