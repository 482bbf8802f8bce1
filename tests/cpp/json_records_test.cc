// Every stored record survives writing and reading, with any of its optional fields absent, and
// is written in exactly one form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/records/audit.h"
#include "core/records/circuit_breaker.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay_history.h"
#include "core/records/retention.h"
#include "core/records/step.h"
#include "core/records/task_log.h"
#include "core/records/topic.h"

namespace korvel {
namespace {

// Gives the document text of a record whichever way its type writes: types with write_json(out)
// append to a caller's string, the others return a new one. If a type had both forms, the
// appending one would be used.
template <class T>
std::string doc_of(const T& record) {
  // The requires test must be under if constexpr: the branch not taken is dropped for this T, so
  // it may call a form that T does not have.
  if constexpr (requires(std::string& out) { record.write_json(out); }) {
    std::string out;
    record.write_json(out);
    return out;
  } else {
    return record.write_json();
  }
}

// Text that needs every escape and holds the very members the Redis scripts search for.
const std::string kTricky = "tab\t quote\" back\\ ctl\x01 \xc3\xa9 / \"status\":\"Pending\" \"started_at\":null";

// Resets one optional field of the record it is given.
template <class T>
using Clear = std::function<void(T&)>;

// Writes and reads `full` with every subset of the optional fields cleared.
template <class T>
void expect_round_trips(const T& full, const std::vector<Clear<T>>& clears) {
  // The work doubles with each function: 14 allow 16384 documents, and the 13 of Job give 8192.
  // The limit also keeps the shifts below well inside 32 bits.
  ASSERT_LE(clears.size(), 14u);
  // Bit i of mask clears field i. Mask 0 keeps the record full, and mask 5 (binary 101) clears
  // fields 0 and 2. An empty list still gives one pass, since 1u << 0 is 1.
  for (uint32_t mask = 0; mask < (1u << clears.size()); ++mask) {
    // A fresh copy for each mask, because a cleared field cannot be brought back; the caller's
    // record also stays as it was.
    T record = full;
    for (size_t i = 0; i < clears.size(); ++i) {
      if (mask & (1u << i)) clears[i](record);
    }
    const std::string doc = doc_of(record);
    auto back = T::read_json(doc);
    // A fatal assertion returns from this function only, before *back is touched; the calling test
    // goes on after it.
    ASSERT_TRUE(back.ok()) << doc << "\n" << back.error().to_string();
    // Equality shows that reading restored the values. The second comparison shows that the text
    // is stable, and catches a written member that operator== might pass over.
    EXPECT_TRUE(*back == record) << doc;
    EXPECT_EQ(doc_of(*back), doc);
  }
}

// Every optional field is set, so that each clearing function has something to remove. Values sit
// at edges where reading could go wrong: negative numbers, zero, empty bytes and text that looks
// like members of the document.
Job full_job() {
  Job j;
  j.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  j.queue = "default";
  j.task_name = "app.tasks.send";
  j.payload = {0x80, 0x05, 0, 255};
  j.status = JobStatus::Pending;
  j.priority = -7;
  j.created_at = 1700000000000;
  j.scheduled_at = 1700000000500;
  j.started_at = 1700000001000;
  j.completed_at = 1700000002000;
  j.retry_count = 2;
  j.max_retries = 5;
  // Present but empty, which must come back as an empty value and not as an absent one.
  j.result = Bytes{};
  j.error = kTricky;
  j.timeout_ms = 300000;
  j.unique_key = "u";
  j.progress = 50;
  j.metadata = R"({"status":"Pending","started_at":null})";
  j.notes = kTricky;
  j.cancel_requested = true;
  j.expires_at = -1;
  j.result_ttl_ms = 0;
  j.ns = "tenant";
  j.has_deps = true;
  j.debounce_key = "d";
  j.enqueued_by = "tok";
  return j;
}

// Clears the 13 nullable fields in every combination. Status is not optional, so its other five
// names get a loop of their own; Pending is already covered by full_job.
TEST(DocRoundTripTest, Job) {
  expect_round_trips<Job>(full_job(), {
      [](Job& j) { j.started_at.reset(); }, [](Job& j) { j.completed_at.reset(); },
      [](Job& j) { j.result.reset(); }, [](Job& j) { j.error.reset(); },
      [](Job& j) { j.unique_key.reset(); }, [](Job& j) { j.progress.reset(); },
      [](Job& j) { j.metadata.reset(); }, [](Job& j) { j.notes.reset(); },
      [](Job& j) { j.expires_at.reset(); }, [](Job& j) { j.result_ttl_ms.reset(); },
      [](Job& j) { j.ns.reset(); }, [](Job& j) { j.debounce_key.reset(); },
      [](Job& j) { j.enqueued_by.reset(); },
  });
  for (JobStatus s : {JobStatus::Running, JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                      JobStatus::Cancelled}) {
    Job j = full_job();
    j.status = s;
    auto back = Job::read_json(j.write_json());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->status, s);
  }
}

// Sets five fields and leaves the rest at their defaults, so the text fixes both the member order
// and the default values: status Pending, numbers 0, flags false, optionals null. The field ns is
// written as "namespace" and the payload as an array of numbers.
TEST(DocRoundTripTest, JobDocumentIsCompactAndComplete) {
  Job j;
  j.id = "i";
  j.queue = "q";
  j.task_name = "t";
  j.payload = {1, 2};
  j.scheduled_at = 5;
  EXPECT_EQ(j.write_json(),
            R"({"id":"i","queue":"q","task_name":"t","payload":[1,2],"status":"Pending","priority":0,"created_at":0,)"
            R"("scheduled_at":5,"started_at":null,"completed_at":null,"retry_count":0,"max_retries":0,"result":null,)"
            R"("error":null,"timeout_ms":0,"unique_key":null,"progress":null,"metadata":null,"notes":null,)"
            R"("cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":null,"has_deps":false,)"
            R"("debounce_key":null,"enqueued_by":null})");
}

// The claim script replaces these members by text search; each must occur exactly once.
TEST(DocRoundTripTest, JobStatusAndStartedAtMembersOccurOnce) {
  // The error, notes and metadata of this job repeat searched texts inside their values, so a
  // writer that failed to escape them would raise the counts below.
  Job j = full_job();
  // Without this the member would hold a number and the search for null would find nothing.
  j.started_at.reset();
  const std::string doc = j.write_json();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = doc.find(needle); at != std::string::npos; at = doc.find(needle, at + 1)) ++n;
    return n;
  };
  // Inside a value each quote is written with a backslash before it, so the needle, which has bare
  // quotes, fits only the real member.
  EXPECT_EQ(count(R"("status":"Pending")"), 1u);
  EXPECT_EQ(count(R"("started_at":null)"), 1u);
  EXPECT_EQ(count(R"("namespace":"tenant")"), 1u);
  EXPECT_NE(doc.find(R"("scheduled_at":1700000000500,)"), std::string::npos);
}

// Both results and both errors are optional, which gives 16 subsets. The record is filled by
// position, so the exact text at the end also pins which value belongs to which member.
TEST(DocRoundTripTest, ReplayHistoryEntry) {
  ReplayHistoryEntry e{"r", "o", "n", 9, Bytes{1}, Bytes{}, kTricky, "e"};
  expect_round_trips<ReplayHistoryEntry>(e, {
      [](ReplayHistoryEntry& r) { r.original_result.reset(); }, [](ReplayHistoryEntry& r) { r.replay_result.reset(); },
      [](ReplayHistoryEntry& r) { r.original_error.reset(); }, [](ReplayHistoryEntry& r) { r.replay_error.reset(); },
  });
  ReplayHistoryEntry bare{"r", "o", "n", 9, {}, {}, {}, {}};
  EXPECT_EQ(bare.write_json(),
            R"({"id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":9,"original_result":null,)"
            R"("replay_result":null,"original_error":null,"replay_error":null})");
}

TEST(DocRoundTripTest, DeadJobEntry) {
  DeadJobEntry d;
  d.id = "d";
  d.original_job_id = "j";
  d.queue = "q";
  d.task_name = "t";
  d.payload = {9};
  d.error = kTricky;
  d.retry_count = 3;
  d.failed_at = 77;
  // Holds the name of a real member, shed, inside a text value; reading must not confuse the two.
  d.metadata = R"({"shed":"quota"})";
  d.notes = "{}";
  d.priority = 1;
  d.max_retries = 3;
  d.timeout_ms = 10;
  d.result_ttl_ms = 5;
  d.ns = "n";
  d.dlq_retry_count = 2;
  d.shed = true;
  d.origin_job_id = "o";
  d.job_metadata = "retry_budget_exhausted";
  d.enqueued_by = "tok";
  expect_round_trips<DeadJobEntry>(d, {
      [](DeadJobEntry& e) { e.error.reset(); }, [](DeadJobEntry& e) { e.metadata.reset(); },
      [](DeadJobEntry& e) { e.notes.reset(); }, [](DeadJobEntry& e) { e.result_ttl_ms.reset(); },
      [](DeadJobEntry& e) { e.ns.reset(); }, [](DeadJobEntry& e) { e.origin_job_id.reset(); },
      [](DeadJobEntry& e) { e.job_metadata.reset(); }, [](DeadJobEntry& e) { e.enqueued_by.reset(); },
  });
  // The helper worked on copies, so d is still full here. Raw literals keep each backslash as it
  // stands in the document, and the two UTF-8 bytes of é need an ordinary literal between them.
  EXPECT_EQ(d.write_json(),
            R"({"id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[9],"error":)"
            R"("tab\t quote\" back\\ ctl\u0001 )"
            "\xc3\xa9"
            R"( / \"status\":\"Pending\" \"started_at\":null","retry_count":3,"failed_at":77,)"
            R"("metadata":"{\"shed\":\"quota\"}","notes":"{}","priority":1,"max_retries":3,"timeout_ms":10,)"
            R"("result_ttl_ms":5,"namespace":"n","dlq_retry_count":2,"shed":true,"origin_job_id":"o",)"
            R"("job_metadata":"retry_budget_exhausted","enqueued_by":"tok"})");
}

TEST(DocRoundTripTest, JobErrorAuditAndMetric) {
  // No clearing functions, so this is a single pass with the full record.
  expect_round_trips<JobError>(JobError{"e", "j", -1, kTricky, 5}, {});
  EXPECT_EQ((JobError{"e", "j", 2, "boom", 5}).write_json(),
            R"({"id":"e","job_id":"j","attempt":2,"error":"boom","failed_at":5})");

  AuditRecord a{"a", "default", 3, "user", "bob", "bob", "job.cancel", "job", "j1", "OK", "read"};
  expect_round_trips<AuditRecord>(a, {
      [](AuditRecord& r) { r.target_kind.reset(); }, [](AuditRecord& r) { r.target.reset(); },
  });
  a.target_kind.reset();
  a.target.reset();
  EXPECT_EQ(a.write_json(),
            R"({"id":"a","namespace":"default","at_ms":3,"principal_kind":"user","token_id":"bob","principal":"bob",)"
            R"("operation":"job.cancel","target_kind":null,"target":null,"outcome":"OK","access":"read"})");

  MetricEntry m{"m", "t", "j", 123456789, -1, true, 42, "n"};
  expect_round_trips<MetricEntry>(m, {[](MetricEntry& r) { r.ns.reset(); }});
  m.ns.reset();
  EXPECT_EQ(m.write_json(),
            R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":123456789,"memory_bytes":-1,"succeeded":true,)"
            R"("recorded_at":42,"namespace":null})");
}

TEST(DocRoundTripTest, CircuitBreakerState) {
  CircuitBreakerState b;
  b.task_name = "t";
  // The state travels as a bare integer, and 7 must come back unchanged.
  b.state = 7;
  b.failure_count = 2147483647;
  b.last_failure_at = 1;
  b.opened_at = 2;
  b.half_open_at = 3;
  b.threshold = -1;
  b.window_ms = 60000;
  b.cooldown_ms = 300000;
  b.half_open_max_probes = 3;
  // Two thirds has no finite decimal form, so equality holds only if the text carries enough
  // digits to restore the very same double.
  b.half_open_success_rate = 2.0 / 3.0;
  b.half_open_probe_count = 1;
  b.half_open_success_count = 1;
  b.half_open_failure_count = 0;
  expect_round_trips<CircuitBreakerState>(b, {
      [](CircuitBreakerState& r) { r.last_failure_at.reset(); }, [](CircuitBreakerState& r) { r.opened_at.reset(); },
      [](CircuitBreakerState& r) { r.half_open_at.reset(); },
  });
  // Shows the defaults of the fields left alone: 5 for half_open_max_probes, 0.8 for
  // half_open_success_rate, zero for the state and the counts.
  CircuitBreakerState fresh;
  fresh.task_name = "t";
  fresh.threshold = 3;
  fresh.window_ms = 60000;
  fresh.cooldown_ms = 300000;
  EXPECT_EQ(fresh.write_json(),
            R"({"task_name":"t","state":0,"failure_count":0,"last_failure_at":null,"opened_at":null,)"
            R"("half_open_at":null,"threshold":3,"window_ms":60000,"cooldown_ms":300000,"half_open_max_probes":5,)"
            R"("half_open_success_rate":0.8,"half_open_probe_count":0,"half_open_success_count":0,)"
            R"("half_open_failure_count":0})");
  // A rate that is not finite is written as null, which the reader refuses.
  fresh.half_open_success_rate = std::nan("");
  const std::string doc = fresh.write_json();
  EXPECT_NE(doc.find(R"("half_open_success_rate":null)"), std::string::npos);
  EXPECT_FALSE(CircuitBreakerState::read_json(doc).ok());
}

TEST(DocRoundTripTest, RetentionDocuments) {
  // 2592000000 is above 2147483647, so this window would not survive a signed 32-bit integer.
  RetentionConfig c{604800000, 2592000000, 259200000, 604800000, 604800000};
  expect_round_trips<RetentionConfig>(c, {
      [](RetentionConfig& r) { r.archived_jobs_ttl_ms.reset(); }, [](RetentionConfig& r) { r.dead_letter_ttl_ms.reset(); },
      [](RetentionConfig& r) { r.task_logs_ttl_ms.reset(); }, [](RetentionConfig& r) { r.task_metrics_ttl_ms.reset(); },
      [](RetentionConfig& r) { r.job_errors_ttl_ms.reset(); },
  });
  // The optional windows lie in a nested record already covered above, hence the empty list below.
  // With only the second window set, a mix-up of their order would show in the text.
  EffectiveRetention e{true, false, "default", 99, RetentionConfig{{}, 86400000, {}, {}, {}}};
  expect_round_trips<EffectiveRetention>(e, {});
  EXPECT_EQ(e.write_json(),
            R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":99,"windows":)"
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":86400000,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
}

TEST(DocRoundTripTest, LogTopicAndSubscription) {
  LogEntry l{"l", "j", "t", "INFO", kTricky, R"({"k":[1,2]})", 5, "n"};
  expect_round_trips<LogEntry>(l, {[](LogEntry& r) { r.extra.reset(); }, [](LogEntry& r) { r.ns.reset(); }});
  // Text already in the buffer must stay: write_json(out) appends and does not clear its argument.
  std::string buffer = "prefix:";
  LogEntry{"l", "j", "t", "warn", "m", {}, -5, {}}.write_json(buffer);
  EXPECT_EQ(buffer, R"(prefix:{"id":"l","job_id":"j","task_name":"t","level":"warn","message":"m","extra":null,)"
                    R"("logged_at":-5,"namespace":null})");

  expect_round_trips<TopicEntry>(TopicEntry{"log", 1000, 5}, {[](TopicEntry& r) { r.retention_ms.reset(); }});
  EXPECT_EQ(doc_of(TopicEntry{"log", {}, 5}), R"({"mode":"log","retention_ms":null,"created_at":5})");

  // Both flags are false here and true in the exact text below, so both values get written.
  SubEntry s{"orders", "audit", "t.audit", "default", false, false, "w1", 7, -1, 3, 9000, "log", "5-1"};
  expect_round_trips<SubEntry>(s, {
      [](SubEntry& r) { r.owner_worker_id.reset(); }, [](SubEntry& r) { r.priority.reset(); },
      [](SubEntry& r) { r.max_retries.reset(); }, [](SubEntry& r) { r.timeout_ms.reset(); },
      [](SubEntry& r) { r.cursor.reset(); },
  });
  EXPECT_EQ(doc_of(SubEntry{"tp", "s", "t", "q", true, true, {}, 7, {}, {}, {}, "fanout", {}}),
            R"({"topic":"tp","subscription_name":"s","task_name":"t","queue":"q","active":true,"durable":true,)"
            R"("owner_worker_id":null,"created_at":7,"priority":null,"max_retries":null,"timeout_ms":null,)"
            R"("mode":"fanout","cursor":null})");
}

TEST(DocRoundTripTest, StepDocument) {
  expect_round_trips<StepDoc>(StepDoc{"fetch#0", "run", Bytes{0, 1, 2, 250}, 17},
                              {[](StepDoc& r) { r.result.reset(); }, [](StepDoc& r) { r.wake_at.reset(); }});
  // A step result is base64 text, unlike the number array of a job payload. Two bytes are 16 bits,
  // which need three symbols of 6 bits and one padding sign: Zm8=.
  EXPECT_EQ((StepDoc{"fetch:k", "run", Bytes{'f', 'o'}, {}}).write_json(),
            R"({"step_key":"fetch:k","kind":"run","result":"Zm8=","wake_at":null})");
  // The largest int64 must be written to the last digit; a path through a double would round it to
  // 9223372036854775808.
  EXPECT_EQ((StepDoc{"nap#1", "sleep", {}, 9223372036854775807}).write_json(),
            R"({"step_key":"nap#1","kind":"sleep","result":null,"wake_at":9223372036854775807})");
  // Empty bytes become "" and absent bytes become null. The reader must keep the two apart: here
  // the value has to be present and empty.
  const StepDoc empty{"s", "run", Bytes{}, {}};
  EXPECT_EQ(empty.write_json(), R"({"step_key":"s","kind":"run","result":"","wake_at":null})");
  auto back = StepDoc::read_json(empty.write_json());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->result.has_value());
  EXPECT_TRUE(back->result->empty());
  // The run commit compares texts: equal steps give equal bytes, another result another text.
  EXPECT_EQ((StepDoc{"s", "run", Bytes{1}, {}}).write_json(), (StepDoc{"s", "run", Bytes{1}, {}}).write_json());
  EXPECT_NE((StepDoc{"s", "run", Bytes{1}, {}}).write_json(), (StepDoc{"s", "run", Bytes{2}, {}}).write_json());
}

TEST(DocRoundTripTest, PeriodicEntry) {
  PeriodicEntry p{"nightly", "app.report", "0 3 * * *", Bytes{1, 2}, Bytes{3}, "default", false, -5, 1700000000000,
                  "Europe/Berlin", "n"};
  expect_round_trips<PeriodicEntry>(p, {
      [](PeriodicEntry& r) { r.args.reset(); }, [](PeriodicEntry& r) { r.kwargs.reset(); },
      [](PeriodicEntry& r) { r.last_run.reset(); }, [](PeriodicEntry& r) { r.timezone.reset(); },
      [](PeriodicEntry& r) { r.ns.reset(); },
  });
  // Absent args and kwargs are written as null, not as empty text. Unset members still appear, so
  // the document keeps its full list of members.
  EXPECT_EQ((PeriodicEntry{"p", "t", "* * * * *", {}, {}, "q", true, {}, 60000, {}, {}}).write_json(),
            R"({"name":"p","task_name":"t","cron_expr":"* * * * *","args":null,"kwargs":null,"queue":"q",)"
            R"("enabled":true,"last_run":null,"next_run":60000,"timezone":null,"namespace":null})");
}

}  // namespace
}  // namespace korvel
