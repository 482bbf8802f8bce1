#include <gtest/gtest.h>

#include <string>

#include "core/records/fanout.h"

namespace korvel::records {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(FanoutRoutingTest, NotesNameTopicAndSubscriptionOnlyWhenBothAreStrings) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<Pair> expected;
  };
  const Case cases[] = {
      {R"({"topic":"t","subscription":"s","x":1})", Pair{"t", "s"}},
      {" {\"subscription\":\"s\",\"topic\":\"t\"} \n", Pair{"t", "s"}},
      {R"({"topic":"t","topic":"u","subscription":"s"})", Pair{"u", "s"}},  // the last occurrence counts
      {R"({"topic":1,"subscription":"s"})", std::nullopt},
      {R"({"topic":null,"subscription":"s"})", std::nullopt},
      {R"({"topic":"t"})", std::nullopt},
      {R"(["t","s"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"topic":"t","subscription":"s"} x)", std::nullopt},
      {R"({"topic":"t","subscription":"s"})" + std::string(1, '\0') + "x", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.value_or("<absent>"));
    EXPECT_EQ(notes_topic_subscription(c.notes), c.expected);
  }
}

TopicPublishRequest request() {
  TopicPublishRequest r;
  r.topic = "t";
  r.payload = {1, 2, 3};
  r.scheduled_at = 1000;
  r.default_timeout_ms = 300000;
  r.default_priority = 0;
  r.default_max_retries = 3;
  return r;
}

FanoutSubscription subscription() { return FanoutSubscription{"s", "handle", "inbox", {}, {}, {}}; }

TEST(FanoutJobTest, NotesAreTheRequestObjectWithRoutingMembersInByteOrder) {
  struct Case {
    std::optional<std::string> notes;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1,"subscription":"s","topic":"t"})"},
      {std::nullopt, R"({"subscription":"s","topic":"t"})"},
      {"not json", R"({"subscription":"s","topic":"t"})"},
      {"[1,2]", R"({"subscription":"s","topic":"t"})"},
      {R"("text")", R"({"subscription":"s","topic":"t"})"},
      {R"({"topic":"old","subscription":7,"z":null})", R"({"subscription":"s","topic":"t","z":null})"},
      {R"({"b":1,"B":2,"_":3,"ab":4,"a":5})", R"({"B":2,"_":3,"a":5,"ab":4,"b":1,"subscription":"s","topic":"t"})"},
      {R"({"a":1,"a":2})", R"({"a":2,"subscription":"s","topic":"t"})"},
      // Values are kept: nested members in their own order, numbers and texts as read.
      {R"({ "n" : {"y":[1, 2.5, "x"], "x":true}, "big":12345678901234567890, "neg":-3, "f":0.1 })",
       R"({"big":12345678901234567890,"f":0.1,"n":{"y":[1,2.5,"x"],"x":true},"neg":-3,"subscription":"s","topic":"t"})"},
      {"{\"\xC3\xA9\":\"\xC3\xBC\",\"q\":\"a\\\"b\\\\c\\n\"}",
       "{\"q\":\"a\\\"b\\\\c\\n\",\"subscription\":\"s\",\"topic\":\"t\",\"\xC3\xA9\":\"\xC3\xBC\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes.value_or("<absent>"));
    TopicPublishRequest r = request();
    r.notes = c.notes;
    EXPECT_EQ(fanout_job(r, subscription()).notes, c.expected);
  }
}

TEST(FanoutJobTest, NotesNestedTooDeeplyAreDroppedLikeAnyUnreadableNotes) {
  TopicPublishRequest r = request();
  r.notes = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(fanout_job(r, subscription()).notes, R"({"subscription":"s","topic":"t"})");
  r.notes = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(fanout_job(r, subscription()).notes,
            "{\"a\":" + std::string(100, '[') + std::string(100, ']') + R"(,"subscription":"s","topic":"t"})");
}

TEST(FanoutJobTest, UniqueKeyJoinsTheKeyWithLengthPrefixedNames) {
  TopicPublishRequest r = request();
  r.topic = "orders";
  FanoutSubscription s = subscription();
  s.name = "billing";
  EXPECT_EQ(fanout_job(r, s).unique_key, std::nullopt);
  r.idempotency_key = "k";
  EXPECT_EQ(fanout_job(r, s).unique_key, "k::6:7:ordersbilling");
  r.topic = "\xC3\xA9t";  // lengths count bytes
  s.name = "a:b";
  EXPECT_EQ(fanout_job(r, s).unique_key, "k::3:3:\xC3\xA9t" "a:b");
}

TEST(FanoutJobTest, RequestOverrideBeatsSubscriptionWhichBeatsDefault) {
  struct Case {
    std::optional<int32_t> override_value;
    std::optional<int32_t> subscription_value;
    int32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 7},
      {std::nullopt, 5, 5},
      {9, 5, 9},
      {9, std::nullopt, 9},
      {0, 5, 0},
  };
  for (const Case& c : cases) {
    TopicPublishRequest r = request();
    r.default_priority = 7;
    r.default_max_retries = 7;
    r.default_timeout_ms = 7;
    r.priority = c.override_value;
    r.max_retries = c.override_value;
    if (c.override_value) r.timeout_ms = *c.override_value;
    FanoutSubscription s = subscription();
    s.priority = c.subscription_value;
    s.max_retries = c.subscription_value;
    if (c.subscription_value) s.timeout_ms = *c.subscription_value;
    NewJob job = fanout_job(r, s);
    EXPECT_EQ(job.priority, c.expected);
    EXPECT_EQ(job.max_retries, c.expected);
    EXPECT_EQ(job.timeout_ms, c.expected);
  }
  // Each field is chosen on its own.
  TopicPublishRequest r = request();
  r.priority = 1;
  FanoutSubscription s = subscription();
  s.max_retries = 2;
  NewJob job = fanout_job(r, s);
  EXPECT_EQ(job.priority, 1);
  EXPECT_EQ(job.max_retries, 2);
  EXPECT_EQ(job.timeout_ms, 300000);
}

TEST(FanoutJobTest, OtherFieldsComeFromTheRequestAndSubscription) {
  TopicPublishRequest r = request();
  r.metadata = "not json, kept as is";
  r.ns = "acme";
  r.expires_at = 5000;
  r.result_ttl_ms = 60000;
  NewJob job = fanout_job(r, subscription());
  EXPECT_EQ(job.queue, "inbox");
  EXPECT_EQ(job.task_name, "handle");
  EXPECT_EQ(job.payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(job.metadata, "not json, kept as is");
  EXPECT_EQ(job.ns, "acme");
  EXPECT_EQ(job.expires_at, 5000);
  EXPECT_EQ(job.result_ttl_ms, 60000);
  EXPECT_EQ(job.scheduled_at, 1000);
  EXPECT_TRUE(job.depends_on.empty());
  EXPECT_EQ(job.debounce_key, std::nullopt);
  EXPECT_EQ(job.enqueued_by, std::nullopt);
  EXPECT_EQ(fanout_job(request(), subscription()).metadata, std::nullopt);
}

TEST(FanoutPipeTest, SplitsAtTheFirstBarAndSkipsTextsWithout) {
  EXPECT_EQ(split_at_pipe("a|b|c"), (Pair{"a", "b|c"}));
  EXPECT_EQ(split_at_pipe("plain"), std::nullopt);
  EXPECT_EQ(redis_backend::split_pipe_pairs({"orders|billing", "nopipe", "x|y|z", "|", "q|", ""}),
            (std::vector<Pair>{{"orders", "billing"}, {"x", "y|z"}, {"", ""}, {"q", ""}}));
}

}  // namespace
}  // namespace korvel::records
