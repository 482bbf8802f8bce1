/*
 * Pins down the texts of CoreError, the class each error gets when a step fails, and how Result
 * carries errors through calls. The texts are compared in full, blanks and line breaks included,
 * so rewording a message means changing its row here. Classification matters because it decides on
 * retries: only Unavailable is retried. Two small helper functions at the end stand for fallible
 * code and show an error passing through a caller unchanged.
 */
#include "core/error/core_error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// `name` only labels the failing row; it is not part of the comparison.
struct DisplayCase {
  const char* name;
  CoreError error;
  std::string text;
};

TEST(CoreErrorTest, EveryKindDisplaysItsText) {
  const std::vector<DisplayCase> cases = {
      {"storage", CoreError::storage(SqlError{true, DbErrorKind::UniqueViolation, "2067", "UNIQUE failed"}),
       "storage error: error returned from database: UNIQUE failed"},
      {"pool", CoreError::pool(PoolError{}), "connection pool error: timed out waiting for connection"},
      {"pool_last", CoreError::pool(PoolError{"refused"}),
       "connection pool error: timed out waiting for connection: refused"},
      {"redis", CoreError::redis(RedisError{"boom"}), "redis error: boom"},
      {"json_pos", CoreError::json(JsonError{"trailing characters", 1, 5}),
       "json error: trailing characters at line 1 column 5"},
      {"json_nopos", CoreError::json(JsonError{"EOF while parsing a value", 0, 0}),
       "json error: EOF while parsing a value"},
      {"job_not_found_empty", CoreError::job_not_found(""), "job not found: "},
      {"task", CoreError::task_not_registered("t"), "task not registered: t"},
      {"serialization", CoreError::serialization("s"), "serialization error: s"},
      {"worker", CoreError::worker("w"), "worker error: w"},
      {"scheduler", CoreError::scheduler("x"), "scheduler error: x"},
      {"rate", CoreError::rate_limit_exceeded("k"), "rate limit exceeded for: k"},
      {"queue_full", CoreError::queue_full("q", -3, -1), "queue 'q' is full: -3 pending >= max_pending -1"},
      {"timeout", CoreError::job_timeout("j"), "job timed out: j"},
      {"config", CoreError::config("c"), "config error: c"},
      {"dep", CoreError::dependency_not_found("d"), "dependency not found: d"},
      {"lock", CoreError::lock_not_acquired("l"), "lock not acquired: l"},
      {"setting", CoreError::setting_conflict("k"), "setting 'k' was changed by another writer on every attempt"},
      {"floor", CoreError::contract_floor(3, 2),
       "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or "
       "lower the floor from one that is already current"},
      {"claim", CoreError::claim_lost("j1"), "execution claim lost for job j1"},
      {"divergence", CoreError::step_divergence("j", -1, "a", "b"),
       "step divergence on job j at position -1: expected a, found b"},
      {"limit", CoreError::step_limit_exceeded("s", "step bytes", 10, 5), "step 's' exceeds the step bytes limit: 10 > 5"},
      {"permanent", CoreError::permanent("refused"), "refused"},
      {"other", CoreError::other("invalid cursor: x"), "invalid cursor: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.name;
}

TEST(CoreErrorTest, ContractFloorHasTenBlanksAfterTheColon) {
  const std::string t = CoreError::contract_floor(3, 2).to_string();
  const auto colon = t.find("contract 2:");
  ASSERT_NE(colon, std::string::npos);
  // "contract 2:" is 11 characters long, so colon + 11 is the first character after it. The 11
  // characters taken there must be ten blanks and the "u" of "upgrade"; one blank more or less
  // fails.
  EXPECT_EQ(t.substr(colon + 11, 11), std::string(10, ' ') + "u");
}

TEST(CoreErrorTest, StepSequenceReportSpansFiveLines) {
  // The members are the job, the position, the recorded and the running sequence, then the old and
  // the new step at that position. Position 4 appears twice in the text, in the first and the
  // fourth line.
  CoreError e = CoreError::step_sequence_changed({"job-1", 4, "a,b", "a,c", "b", "c"});
  EXPECT_EQ(e.to_string(),
            "step sequence changed for job job-1 at position 4\n"
            "  recorded: a,b\n"
            "  running:  a,c\n"
            "  step 4 was b, now c\n"
            "A memoized result would answer a different question than the step asking for it. Drain or "
            "dead-letter this task's in-flight jobs before deploying a change to its step sequence.");
  CoreError copy = e;  // a copy owns its own report
  EXPECT_EQ(copy.to_string(), e.to_string());
  EXPECT_NE(copy.step_sequence_report(), e.step_sequence_report());
}

TEST(CoreErrorTest, StepErrorClassification) {
  struct Case {
    CoreError e;
    StepErrorClass c;
  };
  // Storage errors are split by kind. Constraint violations are plain errors, since the same write
  // would fail again, while a busy or deadlocked database, a failed serialization, an undefined
  // column and a lost connection are Unavailable. An error made with other also counts as
  // Unavailable, unlike json, permanent and contract_floor.
  const std::vector<Case> cases = {
      {CoreError::claim_lost("j"), StepErrorClass::Superseded},
      {CoreError::step_divergence("j", 0, "", ""), StepErrorClass::Diverged},
      {CoreError::step_sequence_changed({}), StepErrorClass::Diverged},
      {CoreError::step_limit_exceeded("s", "step count", 1, 0), StepErrorClass::LimitExceeded},
      {CoreError::json({}), StepErrorClass::Error},
      {CoreError::permanent("p"), StepErrorClass::Error},
      {CoreError::contract_floor(3, 2), StepErrorClass::Error},
      {CoreError::storage({true, DbErrorKind::UniqueViolation, "", ""}), StepErrorClass::Error},
      {CoreError::storage({true, DbErrorKind::CheckViolation, "", ""}), StepErrorClass::Error},
      {CoreError::storage({false, DbErrorKind::Other, "", "connection lost"}), StepErrorClass::Unavailable},
      {CoreError::storage({true, DbErrorKind::Busy, "5", "database is locked"}), StepErrorClass::Unavailable},
      {CoreError::storage({true, DbErrorKind::SerializationFailure, "40001", ""}), StepErrorClass::Unavailable},
      {CoreError::storage({true, DbErrorKind::Deadlock, "40P01", ""}), StepErrorClass::Unavailable},
      {CoreError::storage({true, DbErrorKind::UndefinedColumn, "42703", ""}), StepErrorClass::Unavailable},
      {CoreError::pool({}), StepErrorClass::Unavailable},
      {CoreError::redis({}), StepErrorClass::Unavailable},
      {CoreError::other("o"), StepErrorClass::Unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_step_error(c.e), c.c) << c.e.to_string();
    // Checks the retry rule against the expected class, so each row also covers
    // step_error_should_retry.
    EXPECT_EQ(step_error_should_retry(classify_step_error(c.e)), c.c == StepErrorClass::Unavailable);
  }
}

Result<int> half(int v) {
  // Comparing with 0 instead of 1 also catches negative odd numbers, whose remainder is -1. Both
  // returns convert implicitly to Result.
  if (v % 2 != 0) return CoreError::other("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // Declares h with the value when half succeeds; otherwise the macro returns the error from
  // quarter, and the next line does not run.
  KORVEL_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(CoreErrorTest, ResultPropagates) {
  // 8 is halved to 4 and then to 2. 6 is halved to 3, which the second call to half rejects, and
  // its error reaches the test with the text unchanged.
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "odd");
}

}  // namespace
}  // namespace korvel
