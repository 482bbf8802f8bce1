/*
 * Checks how a failed job becomes a dead-letter entry and how that entry yields the metadata for a
 * retried job. The tests build jobs from one template, form entries with or without a marker, and
 * compare the resulting fields or the exact metadata text. The retry count and the origin id
 * travel inside the job's metadata, so the last test follows them through two failures in a row.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/records/dead_letter_rules.h"

namespace korvel::records {
namespace {

// Builds the template job, where only the metadata varies. Its own error text differs from the one
// the tests pass in, so an entry that copied the job's error would not match.
Job failed_job(std::optional<std::string> metadata) {
  Job j;
  j.id = "J1";
  j.queue = "emails";
  j.task_name = "send";
  j.payload = {9, 8, 7};
  j.status = JobStatus::Running;
  j.priority = 4;
  j.retry_count = 3;
  j.max_retries = 3;
  j.error = "last run's error";
  j.timeout_ms = 30000;
  j.metadata = std::move(metadata);
  j.notes = R"({"topic":"t","subscription":"s"})";
  j.result_ttl_ms = 60000;
  j.ns = "acme";
  j.enqueued_by = "tok_1";
  return j;
}

TEST(DeadLetterFormingTest, CopiesTheJobAndStampsTheEntry) {
  Job job = failed_job(std::nullopt);
  DeadJobEntry e = dead_letter_entry_for(job, "boom", std::nullopt, false, 1234);
  // Ids differ between calls, so just the form is checked: a UUID with version digit 7 and a
  // variant digit from 8 to b. The next line repeats the call with the same input to show that the
  // id does not depend on it.
  EXPECT_TRUE(std::regex_match(e.id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_NE(dead_letter_entry_for(job, "boom", std::nullopt, false, 1234).id, e.id);
  DeadJobEntry expected;
  // Taken from the result because it cannot be predicted; this lets the comparison at the end
  // cover the whole struct. Fields not set on `expected`, such as the metadata and the shed flag,
  // must therefore keep their defaults in the entry.
  expected.id = e.id;
  expected.original_job_id = "J1";
  expected.queue = "emails";
  expected.task_name = "send";
  expected.payload = {9, 8, 7};
  expected.error = "boom";
  expected.retry_count = 3;
  expected.failed_at = 1234;
  expected.notes = job.notes;
  expected.priority = 4;
  expected.max_retries = 3;
  expected.timeout_ms = 30000;
  expected.result_ttl_ms = 60000;
  expected.ns = "acme";
  expected.origin_job_id = "J1";
  expected.enqueued_by = "tok_1";
  EXPECT_EQ(e, expected);
}

// A marker takes the entry's metadata field and the job's own metadata moves to job_metadata.
// Without a marker the metadata stays where it was and job_metadata is empty. The shed flag is
// passed through as given and does not decide this move: the retry budget marker comes with false.
TEST(DeadLetterFormingTest, MarkerMovesTheJobMetadataAside) {
  struct Case {
    std::optional<std::string> metadata;
    std::optional<std::string_view> marker;
    bool shed;
    std::optional<std::string> expected_metadata;
    std::optional<std::string> expected_job_metadata;
  };
  const Case cases[] = {
      {R"({"a":1})", kCodelMarker, true, R"({"codel":true})", R"({"a":1})"},
      {R"({"a":1})", kShedQuotaMarker, true, R"({"shed":"quota"})", R"({"a":1})"},
      {std::nullopt, kShedRateLimitMarker, true, R"({"shed":"rate_limit"})", std::nullopt},
      {std::nullopt, kRetryBudgetExhaustedMarker, false, "retry_budget_exhausted", std::nullopt},
      {R"({"a":1})", std::nullopt, false, R"({"a":1})", std::nullopt},
      {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker.value_or("<no marker>"));
    std::optional<std::string> marker;
    if (c.marker) marker = std::string(*c.marker);
    DeadJobEntry e = dead_letter_entry_for(failed_job(c.metadata), "err", marker, c.shed, 1);
    EXPECT_EQ(e.metadata, c.expected_metadata);
    EXPECT_EQ(e.job_metadata, c.expected_job_metadata);
    EXPECT_EQ(e.shed, c.shed);
  }
}

TEST(DeadLetterFormingTest, RetryCountAndOriginComeFromTheJobMetadataOnly) {
  struct Case {
    std::optional<std::string> metadata;
    int32_t count;
    std::string origin;
  };
  // Integers are cut to their low 32 bits: 4294967297 is 2^32 + 1 and gives 1, 2147483648 is 2^31
  // and gives INT32_MIN, and 2^63 - 1 has its low bits all set and gives -1. Fractions, strings,
  // null and 2.0 give 0. Text that is not one complete JSON object counts as having neither key,
  // and an empty or non-string origin falls back to the job's id.
  const Case cases[] = {
      {R"({"__dlq_retry_count":2,"__origin_job_id":"abc","x":1})", 2, "abc"},
      {std::nullopt, 0, "J1"},
      {"not json", 0, "J1"},
      {R"([{"__dlq_retry_count":2}])", 0, "J1"},
      {R"({"__dlq_retry_count":1.5})", 0, "J1"},
      {R"({"__dlq_retry_count":2.0})", 0, "J1"},
      {R"({"__dlq_retry_count":"3"})", 0, "J1"},
      {R"({"__dlq_retry_count":null})", 0, "J1"},
      {R"({"__dlq_retry_count":-1})", -1, "J1"},
      {R"({"__dlq_retry_count":4294967297})", 1, "J1"},               // low 32 bits
      {R"({"__dlq_retry_count":2147483648})", INT32_MIN, "J1"},
      {R"({"__dlq_retry_count":9223372036854775807})", -1, "J1"},
      {R"({"__dlq_retry_count":9223372036854775808})", 0, "J1"},      // above the signed 64-bit range
      {R"({"__dlq_retry_count":1,"__dlq_retry_count":5})", 5, "J1"},  // the last occurrence counts
      {R"({"__origin_job_id":""})", 0, "J1"},
      {R"({"__origin_job_id":7})", 0, "J1"},
      {R"({"__origin_job_id":"first"} trailing)", 0, "J1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.value_or("<absent>"));
    for (bool with_marker : {false, true}) {
      std::optional<std::string> marker;
      // The marker carries the same two keys with other values, so reading them from the wrong
      // place would show up as 9 or "marker".
      if (with_marker) marker = R"({"__dlq_retry_count":9,"__origin_job_id":"marker"})";
      DeadJobEntry e = dead_letter_entry_for(failed_job(c.metadata), "err", marker, with_marker, 1);
      EXPECT_EQ(e.dlq_retry_count, c.count);
      EXPECT_EQ(e.origin_job_id, c.origin);
    }
    // The two helpers are also called directly and must agree with what the entry stored.
    EXPECT_EQ(origin_job_id(failed_job(c.metadata)), c.origin);
    EXPECT_EQ(dlq_retry_count_of(c.metadata), c.count);
  }
}

DeadJobEntry entry_of(std::optional<std::string> job_metadata, std::optional<std::string_view> marker, bool shed) {
  std::optional<std::string> m;
  if (marker) m = std::string(*marker);
  return dead_letter_entry_for(failed_job(std::move(job_metadata)), "err", m, shed, 1);
}

TEST(DeadLetterTakeOutTest, NewMetadataCountsUpAndKeepsTheOrigin) {
  struct Case {
    const char* name;
    DeadJobEntry entry;
    std::string expected;
  };
  DeadJobEntry origin_in_metadata_only = entry_of(R"({"__origin_job_id":"first"})", std::nullopt, false);
  // Without an origin on the entry, the one in the metadata is used. The entries below cover the
  // other steps: an empty origin with no metadata falls back to the original job id, and an origin
  // on the entry beats the one in the metadata.
  origin_in_metadata_only.origin_job_id.reset();
  DeadJobEntry empty_origin = entry_of(std::nullopt, std::nullopt, false);
  empty_origin.origin_job_id = "";
  DeadJobEntry at_the_top = entry_of(std::nullopt, std::nullopt, false);
  // One more than this would overflow a 32-bit integer, so the expected count stays at 2147483647.
  at_the_top.dlq_retry_count = INT32_MAX;
  DeadJobEntry entry_origin_wins = entry_of(R"({"__origin_job_id":"first"})", std::nullopt, false);
  entry_origin_wins.origin_job_id = "o";
  const Case cases[] = {
      {"codel", entry_of(R"({"a":1})", kCodelMarker, true), R"({"__dlq_retry_count":1,"__origin_job_id":"J1","a":1})"},
      {"budget", entry_of(std::nullopt, kRetryBudgetExhaustedMarker, false),
       R"({"__dlq_retry_count":1,"__origin_job_id":"J1"})"},
      {"plain", entry_of(R"({"z":[1,{"b":2,"a":1}],"__dlq_retry_count":1})", std::nullopt, false),
       R"({"__dlq_retry_count":2,"__origin_job_id":"J1","z":[1,{"b":2,"a":1}]})"},
      {"not json", entry_of("not json", std::nullopt, false), R"({"__dlq_retry_count":1,"__origin_job_id":"J1"})"},
      {"origin kept in metadata", origin_in_metadata_only, R"({"__dlq_retry_count":1,"__origin_job_id":"first"})"},
      {"empty origin", empty_origin, R"({"__dlq_retry_count":1,"__origin_job_id":"J1"})"},
      {"entry origin wins", entry_origin_wins, R"({"__dlq_retry_count":1,"__origin_job_id":"o"})"},
      {"read back from the job", entry_of(R"({"__origin_job_id":"first","__dlq_retry_count":3})", std::nullopt, false),
       R"({"__dlq_retry_count":4,"__origin_job_id":"first"})"},
      {"count saturates", at_the_top, R"({"__dlq_retry_count":2147483647,"__origin_job_id":"J1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on text, so key order matters. The count and the origin come before the
    // job's own keys even when the input had them later, while nested objects keep their order, as
    // {"b":2,"a":1} shows.
    EXPECT_EQ(retry_metadata_for(c.entry), c.expected);
  }
}

// A shed entry whose job had no metadata holds only the marker; the marker is a reason, not the
// job's data, so it must not leak into the re-enqueued job's metadata.
TEST(DeadLetterTakeOutTest, ShedMarkerNeverBecomesTheNewMetadata) {
  for (std::string_view marker : {kShedQuotaMarker, kShedRateLimitMarker, kCodelMarker}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(retry_metadata_for(entry_of(std::nullopt, marker, true)),
              R"({"__dlq_retry_count":1,"__origin_job_id":"J1"})");
    EXPECT_EQ(retry_metadata_for(entry_of(R"({"k":"v"})", marker, true)),
              R"({"__dlq_retry_count":1,"__origin_job_id":"J1","k":"v"})");
  }
}

TEST(DeadLetterTakeOutTest, ALineOfRetriesKeepsOneOriginAndCountsUp) {
  Job job = failed_job(R"({"user":1})");
  DeadJobEntry first = dead_letter_entry_for(job, "boom", std::nullopt, false, 1);
  // The template always has the id "J1", so the second job must be renamed; otherwise its origin
  // and its own id could not be told apart.
  Job second = failed_job(retry_metadata_for(first));
  second.id = "J2";
  // The first entry has count 0, so the second job carries 1, this entry reads 1, and the next
  // retry gets 2. The marker moves the metadata aside, so "user" has to come back from
  // job_metadata.
  DeadJobEntry again = dead_letter_entry_for(second, "boom", std::string(kRetryBudgetExhaustedMarker), false, 2);
  EXPECT_EQ(again.dlq_retry_count, 1);
  EXPECT_EQ(again.origin_job_id, "J1");
  EXPECT_EQ(again.original_job_id, "J2");
  EXPECT_EQ(retry_metadata_for(again), R"({"__dlq_retry_count":2,"__origin_job_id":"J1","user":1})");
}

}  // namespace
}  // namespace korvel::records
