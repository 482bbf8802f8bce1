// The step sequence of one attempt: replays in order and by key, new steps, the refusals with
// their exact texts, and the changed-sequence report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/step/sequence.h"

namespace korvel::step {
namespace {

// Drives a StepSequence through the calls an attempt makes and checks how it treats steps recorded
// earlier. Beginning a step that matches a recorded run yields its stored result, while a new one
// yields a slot that must be committed before another step may begin. Each scenario builds its own
// sequence from helper-made rows, because beginning steps uses up occurrence numbers and recorded
// positions. Where a refusal is compared as text, the whole message counts, so rewording it fails
// here.
RecordedStep run(std::string key, int32_t seq, std::string result = "r") {
  return RecordedStep{"J", seq, std::move(key), StepKind::Run, Bytes(result.begin(), result.end()), std::nullopt, 0};
}

// A sleep row has no result bytes; its deadline is optional so that a test can also build a row
// lacking one.
RecordedStep sleep(std::string key, int32_t seq, std::optional<int64_t> wake_at) {
  return RecordedStep{"J", seq, std::move(key), StepKind::Sleep, std::nullopt, wake_at, 0};
}

std::string error_text(const Status& s) { return s.ok() ? "ok" : s.error().to_string(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

const char* kAdvice =
    "A memoized result would answer a different question than the step asking for it. Drain or dead-letter this "
    "task's in-flight jobs before deploying a change to its step sequence.";

TEST(StepSequence, ReplaysRecordedRunsThenHandsOutTheNextPosition) {
  StepSequence seq("J", {run("a#0", 0, "A"), run("b#0", 1, "B")});
  auto a = seq.begin_run("a", std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<Memoized>(*a).identity, "a#0");
  EXPECT_EQ(std::get<Memoized>(*a).result, Bytes{'A'});
  auto b = seq.begin_run("b", std::nullopt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::get<Memoized>(*b).result, Bytes{'B'});
  auto c = seq.begin_run("c", std::nullopt);
  ASSERT_TRUE(c.ok());
  // Two recorded rows hold positions 0 and 1, so the first new step gets position 2.
  EXPECT_EQ(std::get<MustRun>(*c).step, (StepSlot{"c#0", 2, StepKind::Run}));
  EXPECT_TRUE(seq.unconsumed().empty());
}

TEST(StepSequence, ChangedStepReportsBothWindowsAndWhatChanged) {
  StepSequence seq("J", {run("a#0", 0), run("b#0", 1)});
  ASSERT_TRUE(seq.begin_run("a", std::nullopt).ok());
  // Position 0 was replayed, so this step meets the recorded b#0 at position 1. It is refused, yet
  // c#0 still appears in the running line, because the report shows the step that broke the match.
  auto c = seq.begin_run("c", std::nullopt);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::StepSequenceChanged);
  EXPECT_EQ(c.error().to_string(), std::string("step sequence changed for job J at position 1\n"
                                               "  recorded: a#0, b#0\n"
                                               "  running:  a#0, c#0\n"
                                               "  step 1 was 'b#0', now 'c#0'\n") +
                                       kAdvice);
}

TEST(StepSequence, SameIdentityOfAnotherKindIsAChangedSequence) {
  // Identity and position both match here and the kind alone differs, so the report has to name
  // the kinds for the two sides to be told apart.
  StepSequence seq("J", {sleep("a#0", 0, 5)});
  auto a = seq.begin_run("a", std::nullopt);
  ASSERT_FALSE(a.ok());
  const StepSequenceReport* r = a.error().step_sequence_report();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->position, 0u);
  EXPECT_EQ(r->was, "'a#0' as a sleep step");
  EXPECT_EQ(r->now, "'a#0' as a run step");
}

TEST(StepSequence, KeyedStepsReplayOutOfOrderButBlockUnkeyedOnes) {
  {
    StepSequence seq("J", {run("x:k1", 0), run("y#0", 1)});
    // Position 0 still holds the unreplayed keyed step x:k1, so the unkeyed y is refused although
    // y#0 is recorded at position 1.
    auto y = seq.begin_run("y", std::nullopt);
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().kind(), ErrorKind::StepSequenceChanged);
  }
  {
    StepSequence seq("J", {run("x:k1", 0), run("y#0", 1)});
    auto x = seq.begin_run("x", "k1");
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(std::holds_alternative<Memoized>(*x));
    // With x:k1 replayed, y#0 is the earliest recorded step left, and the same call now succeeds.
    auto y = seq.begin_run("y", std::nullopt);
    ASSERT_TRUE(y.ok());
    EXPECT_TRUE(std::holds_alternative<Memoized>(*y));
  }
  {
    // A keyed step recorded after unkeyed ones replays first; the unkeyed ones then follow.
    StepSequence seq("J", {run("a#0", 0), run("x:k", 1)});
    ASSERT_TRUE(std::holds_alternative<Memoized>(*seq.begin_run("x", "k")));
    ASSERT_TRUE(std::holds_alternative<Memoized>(*seq.begin_run("a", std::nullopt)));
    // The call before used a#0, so the second unkeyed a becomes a#1; both rows are consumed by
    // then, which makes it a new step.
    EXPECT_EQ(std::get<MustRun>(*seq.begin_run("a", std::nullopt)).step.identity, "a#1");
  }
}

TEST(StepSequence, RefusalsKeepTheSequenceUsable) {
  StepSequence seq("J", {});
  auto first = seq.begin_run("pay", "k");
  ASSERT_TRUE(first.ok());
  StepSlot pending = std::get<MustRun>(*first).step;

  EXPECT_EQ(error_text(seq.begin_run("other", std::nullopt)),
            "config error: step 'other#0' of job J started while step 'pay:k' is still uncommitted");
  // The identity is the pending one but the position is 1 instead of 0. The refusal leaves the
  // pending slot in place, which the next commit relies on.
  EXPECT_EQ(error_text(seq.commit(StepSlot{"pay:k", 1, StepKind::Run})),
            "config error: step 'pay:k' of job J was committed out of turn");
  ASSERT_TRUE(seq.commit(pending).ok());
  EXPECT_EQ(error_text(seq.commit(pending)), "config error: step 'pay:k' of job J was committed out of turn");
  seq.advance(1);

  EXPECT_EQ(error_text(seq.begin_run("pay", "k")),
            "config error: step key 'pay:k' was used twice in one attempt of job J; give each keyed step a key of "
            "its own");
  // The refused "other#0" did not count as an occurrence: the next unkeyed "other" is still #0.
  auto other = seq.begin_run("other", std::nullopt);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(std::get<MustRun>(*other).step, (StepSlot{"other#0", 1, StepKind::Run}));
  // Refused before they were begun (a step pending, an identity used): neither joined the running list.
  EXPECT_EQ(seq.running(), (std::vector<std::string>{"pay:k", "other#0"}));
}

TEST(StepSequence, RecordedSleeps) {
  {
    StepSequence seq("J", {sleep("sleep#0", 0, 100)});
    auto s = seq.begin_sleep(std::nullopt, std::nullopt, 100);  // deadline equal to now has passed
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::get<Elapsed>(*s).wake_at, 100);
    EXPECT_TRUE(seq.begin_run("next", std::nullopt).ok());  // nothing was left pending
  }
  {
    StepSequence seq("J", {sleep("nap#0", 0, 100)});
    // At 99 the deadline of 100 is still ahead, so the slot handed back is the recorded one at
    // position 0, not a new position.
    auto s = seq.begin_sleep("nap", std::nullopt, 99);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::get<Sleeping>(*s).step, (StepSlot{"nap#0", 0, StepKind::Sleep}));
  }
  {
    // Without a deadline there is no telling whether the sleep has passed, so the row is refused
    // as a divergence.
    StepSequence seq("J", {sleep("sleep#0", 0, std::nullopt)});
    EXPECT_EQ(error_text(seq.begin_sleep(std::nullopt, std::nullopt, 0)),
              "step divergence on job J at position 0: expected a sleep step with a deadline, found 'sleep#0' with "
              "none");
  }
  {
    StepSequence seq("J", {});
    auto s = seq.begin_sleep(std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::get<NewSleep>(*s).step, (StepSlot{"sleep#0", 0, StepKind::Sleep}));
  }
}

TEST(StepSequence, ReportWindowsAreCutAroundTheChange) {
  std::vector<RecordedStep> recorded;
  for (int32_t i = 0; i < 40; ++i) recorded.push_back(run("s#" + std::to_string(i), i));
  StepSequence seq("J", recorded);
  // Each call takes the next occurrence, s#0 to s#19, and replays the row of that number; the step
  // after them therefore meets position 20.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(seq.begin_run("s", std::nullopt).ok());
  auto t = seq.begin_run("t", std::nullopt);
  ASSERT_FALSE(t.ok());
  const StepSequenceReport* r = t.error().step_sequence_report();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->position, 20u);
  // The window around position 20 runs from s#15 to s#25: 15 entries come before it and 40 - 26 =
  // 14 after. The running list ends at t#0, so it has no trailing marker.
  EXPECT_TRUE(r->recorded.starts_with("\u2026(15 earlier), s#15, s#16, ")) << r->recorded;
  EXPECT_TRUE(r->recorded.ends_with("s#25, \u2026(14 more)")) << r->recorded;
  EXPECT_EQ(r->running, "\u2026(15 earlier), s#15, s#16, s#17, s#18, s#19, t#0");
}

}  // namespace
}  // namespace korvel::step
