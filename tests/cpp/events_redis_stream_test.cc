#include <gtest/gtest.h>

#include <cstdlib>

#include "core/events/envelope.h"
#include "core/events/redis_stream_sink.h"
#include "core/records/uuid.h"
#include "redis_test_support.h"

namespace korvel::events {
namespace {

using redis::testing::redis_test_connection;

std::unique_ptr<EventSink> sink_for(const std::string& url, const std::string& stream,
                                    std::string* error = nullptr) {
  ::setenv("KORVEL_TEST_STREAM_URL", url.c_str(), 1);
  RedisSinkConfig c;
  c.name = "r";
  c.url_env = "KORVEL_TEST_STREAM_URL";
  c.stream = stream;
  c.max_len = 1000;
  auto built = redis_stream::build_sink(c, "/korvel");
  if (auto* e = std::get_if<std::string>(&built)) {
    if (error) *error = *e;
    return nullptr;
  }
  return std::get<std::unique_ptr<EventSink>>(std::move(built));
}

std::vector<SharedEvent> batch_of(std::initializer_list<const char*> ids) {
  std::vector<SharedEvent> out;
  for (const char* id : ids) {
    out.push_back(std::make_shared<const JobEvent>(new_job_event(EventKind::Completed, id, std::nullopt, "q", "t")));
  }
  return out;
}

TEST(RedisStreamSinkTest, BuildRefusesMissingAndUnusableUrls) {
  ::unsetenv("KORVEL_TEST_STREAM_URL_UNSET");
  RedisSinkConfig c;
  c.url_env = "KORVEL_TEST_STREAM_URL_UNSET";
  c.stream = "s";
  auto built = redis_stream::build_sink(c, "/korvel");
  EXPECT_EQ(std::get<std::string>(built), "url_env names 'KORVEL_TEST_STREAM_URL_UNSET', which is unset or empty");
  std::string error;
  EXPECT_FALSE(sink_for("rediss://secret@h:1/0", "s", &error));
  EXPECT_EQ(error.rfind("url is not a usable redis:// URL (", 0), 0u) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

TEST(RedisStreamSinkTest, OneEntryPerEventWithTheEightFieldsInOrder) {
  const JobEvent e = new_job_event(EventKind::Completed, "j1", std::nullopt, "q", "t");
  const auto parts = redis_stream::xadd(e, "events", 100000, "/korvel", false).parts();
  const std::vector<std::string> head(parts.begin(), parts.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"XADD", "events", "MAXLEN", "~", "100000", "*"}));
  const std::vector<std::string> fields = {parts[6], parts[8], parts[10], parts[12], parts[14], parts[16], parts[18],
                                           parts[20]};
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "type", "source", "time", "namespace", "queue", "task", "event"}));
  EXPECT_EQ(parts[7], "j1:-:-:job.completed");
  EXPECT_EQ(parts[9], "org.quillmar.korvel.job.completed");
  EXPECT_EQ(parts[13], rfc3339_ms(e.time_ms));
  EXPECT_EQ(parts[15], "default");
  EXPECT_EQ(parts[21], to_cloudevent(e, "/korvel", false));
  EXPECT_EQ(parts.size(), 22u);
}

TEST(RedisStreamSinkTest, AppendsRejectsWrongTypeAndRetriesWhenTheServerIsAway) {
  KORVEL_REQUIRE_REDIS();
  const std::string stream = "korvel-test-stream:" + records::new_uuid_v7();
  auto conn = redis_test_connection();
  auto sink = sink_for(*redis::testing::redis_test_url(), stream);
  ASSERT_TRUE(sink);
  auto batch = batch_of({"a", "b"});
  EXPECT_EQ(sink->deliver(batch).kind, DeliveryOutcome::Kind::Delivered);
  auto entries = conn.query(redis::Command{"XRANGE"}.arg(stream).arg("-").arg("+"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->view().size(), 2u);
  auto first = entries->view()[0][1].text_list();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[1], "a:-:-:job.completed");
  EXPECT_EQ((*first)[15], to_cloudevent(*batch[0], "/korvel", false));

  // A key of another type: refused for good.
  ASSERT_TRUE(conn.query(redis::Command{"DEL"}.arg(stream)).ok());
  ASSERT_TRUE(conn.query(redis::Command{"SET"}.arg(stream).arg("x")).ok());
  auto wrong = sink->deliver(batch);
  EXPECT_EQ(wrong.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(wrong.message.rfind("redis refused the batch: response error: WRONGTYPE", 0), 0u) << wrong.message;
  ASSERT_TRUE(conn.query(redis::Command{"DEL"}.arg(stream)).ok());

  // Nobody listens on port 1: retried.
  auto away = sink_for("redis://127.0.0.1:1/0", stream);
  auto retry = away->deliver(batch);
  EXPECT_EQ(retry.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(retry.message.rfind("redis unavailable: ", 0), 0u) << retry.message;
}

}  // namespace
}  // namespace korvel::events
