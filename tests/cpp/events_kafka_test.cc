/*
 * Checks the Kafka sink against librdkafka's in-process mock cluster, so no outside broker is
 * needed. The sink delivers a batch, then a separate consumer reads the partitions back and the
 * stored keys are compared with what the partition function predicts. Errors pushed into the mock
 * show how broker answers become reject or retry outcomes. The hash, the error names and the
 * reading of SASL settings from the environment are tested without a cluster.
 */
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <vector>

#include "core/events/kafka_sink.h"

namespace korvel::events {
namespace {

TEST(KafkaSinkTest, PartitionerMatchesKafkasMurmur2) {
  // The expected hashes are signed 32-bit numbers, so the result is cast before comparing.
  EXPECT_EQ(static_cast<int32_t>(kafka::murmur2("21")), -973932308);
  EXPECT_EQ(static_cast<int32_t>(kafka::murmur2("foobar")), -790332482);
  // Clearing the sign bit of -790332482 leaves 1357151166, and that modulo 4 is 2. Taking the
  // remainder of the signed value would give -2, which is no partition.
  EXPECT_EQ(kafka::partition_for("foobar", 4), 2);
  EXPECT_EQ(kafka::error_code_name(10), "MessageTooLarge");
  EXPECT_EQ(kafka::error_code_name(-1), "UnknownServerError");
  // A code without a name keeps its number in the text, so it can still be looked up.
  EXPECT_EQ(kafka::error_code_name(9999), "Unknown(9999)");
  EXPECT_TRUE(kafka::retriable_code(6));
  EXPECT_FALSE(kafka::retriable_code(10));
}

// librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer does not see, so its
// threads crash inside the sanitizer's allocator; the client is not exercised in that build.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_SKIP_UNDER_TSAN() GTEST_SKIP() << "librdkafka's threads are invisible to ThreadSanitizer"
#else
// Expands to a harmless statement so the call reads the same in both builds. The skipping form
// returns from the function it stands in, so it belongs directly in a test body.
#define KORVEL_SKIP_UNDER_TSAN() (void)0
#endif

// An in-process mock cluster of three brokers.
class MockCluster {
 public:
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // This client exists only to host the mock cluster. On success rd_kafka_new takes ownership of
    // the configuration, so it is not freed here.
    host_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(host_, 3);
  }
  ~MockCluster() {
    // The cluster runs on the host client, so it must go first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(host_);
  }
  rd_kafka_mock_cluster_t* get() { return cluster_; }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

  // The keys stored in each of the first n partitions, in order; read by one consumer.
  std::vector<std::vector<std::string>> keys(const std::string& topic, int32_t n) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), err, sizeof err);
    // Without this setting the consumer gets no end-of-partition event, and each partition's loop
    // would end only after the five second wait.
    rd_kafka_conf_set(conf, "enable.partition.eof", "true", err, sizeof err);
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_t* t = rd_kafka_topic_new(c, topic.c_str(), nullptr);
    std::vector<std::vector<std::string>> out(static_cast<size_t>(n));
    for (int32_t p = 0; p < n; ++p) rd_kafka_consume_start(t, p, RD_KAFKA_OFFSET_BEGINNING);
    for (int32_t p = 0; p < n; ++p) {
      for (;;) {
        rd_kafka_message_t* m = rd_kafka_consume(t, p, 5000);
        if (m == nullptr) break;
        // Read before the message is destroyed, since the loop decides on it afterwards.
        const bool end = m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF;
        if (!m->err) {
          // The key is bytes with a length, not a terminated string, and it is copied because the
          // message owns it.
          out[static_cast<size_t>(p)].emplace_back(static_cast<const char*>(m->key), m->key_len);
          const void* value = nullptr;
          size_t size = 0;
          rd_kafka_headers_t* headers = nullptr;
          rd_kafka_message_headers(m, &headers);
          EXPECT_EQ(rd_kafka_header_get_last(headers, "content-type", &value, &size), RD_KAFKA_RESP_ERR_NO_ERROR);
          EXPECT_EQ(std::string(static_cast<const char*>(value), size), "application/cloudevents+json");
        }
        rd_kafka_message_destroy(m);
        if (end) break;
      }
    }
    // Consumption has to stop on each partition before the topic handle and then the consumer are
    // destroyed.
    for (int32_t p = 0; p < n; ++p) rd_kafka_consume_stop(t, p);
    rd_kafka_topic_destroy(t);
    rd_kafka_destroy(c);
    return out;
  }

 private:
  rd_kafka_t* host_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

std::unique_ptr<EventSink> sink_for(const std::string& brokers, const std::string& topic,
                                    uint64_t timeout_ms = 5000) {
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = {brokers};
  c.topic = topic;
  c.timeout_ms = timeout_ms;
  auto built = kafka::build_sink(c, "/korvel");
  // If the build returned an error string instead, std::get throws and the test fails here.
  return std::get<std::unique_ptr<EventSink>>(std::move(built));
}

std::vector<SharedEvent> events_of(const std::vector<std::string>& ids) {
  std::vector<SharedEvent> out;
  for (const auto& id : ids) {
    out.push_back(std::make_shared<const JobEvent>(new_job_event(EventKind::Completed, id, std::nullopt, "q", "t")));
  }
  return out;
}

TEST(KafkaSinkTest, RecordsLandOnTheKeysPartitionAndBrokerErrorsMapToOutcomes) {
  KORVEL_SKIP_UNDER_TSAN();
  MockCluster cluster;
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), "events", 4, 1), RD_KAFKA_RESP_ERR_NO_ERROR);

  // An unknown topic is a retry and not a reject, so a topic created later can still receive the
  // batch.
  auto missing = sink_for(cluster.bootstraps(), "nope")->deliver(events_of({"a"}));
  EXPECT_EQ(missing.kind, DeliveryOutcome::Kind::Retry);
  EXPECT_EQ(missing.message, "kafka topic 'nope' is not in the cluster metadata");

  auto sink = sink_for(cluster.bootstraps(), "events");
  // The repeated id shows that equal keys share a partition and keep their order; the empty id
  // shows that an empty key is hashed like others.
  const std::vector<std::string> ids = {"foobar", "job-1", "job-2", "job-3", "job-4", "", "foobar"};
  const auto out = sink->deliver(events_of(ids));
  ASSERT_EQ(out.kind, DeliveryOutcome::Kind::Delivered) << out.message;
  std::map<int32_t, std::vector<std::string>> expected;
  for (const auto& id : ids) expected[kafka::partition_for(id, 4)].push_back(id);
  const auto stored = cluster.keys("events", 4);
  // Indexing the map creates an empty list for a partition that no id maps to, so that partition
  // must also be empty in the cluster.
  for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(stored[static_cast<size_t>(p)], expected[p]) << "partition " << p;

  // Queues one error, which the next produce request uses up.
  rd_kafka_mock_push_request_errors(cluster.get(), 0 /* Produce */, 1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  const auto refused = sink->deliver(events_of({"x"}));
  EXPECT_EQ(refused.kind, DeliveryOutcome::Kind::Reject);
  EXPECT_EQ(refused.message, "kafka refused the batch: MessageTooLarge");
  // The next batch connects anew and goes through.
  EXPECT_EQ(sink->deliver(events_of({"y"})).kind, DeliveryOutcome::Kind::Delivered);

  // A retriable broker error that lasts the whole batch budget: retried, never reported delivered.
  auto short_budget = sink_for(cluster.bootstraps(), "events", 1000);
  // Connecting before the errors are queued keeps start-up time out of the 1000 ms budget tested
  // below.
  ASSERT_EQ(short_budget->deliver(events_of({"w"})).kind, DeliveryOutcome::Kind::Delivered);  // client kept
  // Far more errors than the budget should leave time to consume, so no retry inside the sink
  // reaches a successful answer.
  const std::vector<rd_kafka_resp_err_t> not_enough_replicas(1000, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  rd_kafka_mock_push_request_errors_array(cluster.get(), 0 /* Produce */, not_enough_replicas.size(),
                                          not_enough_replicas.data());
  const auto unavailable = short_budget->deliver(events_of({"z"}));
  EXPECT_EQ(unavailable.kind, DeliveryOutcome::Kind::Retry);
  // Two limits run out at nearly the same time, and either may be noticed first, so both texts are
  // accepted.
  EXPECT_TRUE(unavailable.message == "kafka stayed unavailable for the whole batch budget" ||
              unavailable.message == "kafka did not answer within 1000 ms")
      << unavailable.message;
  // Leftover errors would otherwise hit the next delivery, which must succeed on the same sink.
  rd_kafka_mock_clear_request_errors(cluster.get(), 0 /* Produce */);
  EXPECT_EQ(short_budget->deliver(events_of({"z"})).kind, DeliveryOutcome::Kind::Delivered);
}

TEST(KafkaSinkTest, BuildReadsSaslSecretsFromTheEnvironment) {
  ::unsetenv("KORVEL_TEST_KAFKA_USER");
  KafkaSinkConfig c;
  // No broker is started for this test, so the successful build at the end also shows that
  // building does not wait for a connection.
  c.brokers = {"127.0.0.1:1"};
  c.topic = "t";
  c.sasl = KafkaSasl{KafkaSaslMechanism::ScramSha256, "KORVEL_TEST_KAFKA_USER", "KORVEL_TEST_KAFKA_PASS"};
  auto built = kafka::build_sink(c, "/korvel");
  EXPECT_EQ(std::get<std::string>(built), "sasl.username_env names 'KORVEL_TEST_KAFKA_USER', which is unset or empty");
  ::setenv("KORVEL_TEST_KAFKA_USER", " ", 1);
  ::setenv("KORVEL_TEST_KAFKA_PASS", "pw", 1);
  built = kafka::build_sink(c, "/korvel");
  // A single space counts as a set user name; only an unset or empty variable is refused.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<EventSink>>(built));
}

}  // namespace
}  // namespace korvel::events
