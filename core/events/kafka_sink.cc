/*
 * Sends batches of job events to one Kafka topic through librdkafka, each event as a CloudEvents
 * text keyed by its job id. `deliver` reuses the client of the last good batch, or connects and
 * counts the topic's partitions; it then groups the events by partition_for, produces them and
 * polls for their delivery reports. One deadline spans these steps. A failure ends as a retry or a
 * reject and drops the client, so the next attempt starts with a new one. build_sink resolves TLS
 * settings and secrets beforehand and creates no client.
 */
#include "core/events/kafka_sink.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "core/events/envelope.h"
#include "core/events/sink_tls.h"

namespace korvel::events::kafka {
namespace {

constexpr std::string_view kContentType = "application/cloudevents+json";

// librdkafka's handles have their own release functions; these deleters let unique_ptr call them
// on each early return.
struct KafkaFree {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
};
struct ConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct MetadataFree {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};
using KafkaPtr = std::unique_ptr<rd_kafka_t, KafkaFree>;

struct Sasl {
  std::string mechanism;
  std::string username;
  std::string password;
};

// Delivery reports of one batch, filled by the client's callback on the delivery thread (poll).
struct Reports {
  // Records handed to the client whose report has not come yet; `deliver` stops waiting at 0.
  size_t pending = 0;
  std::optional<rd_kafka_resp_err_t> first_error;
};

// The per-message opaque (not the client's) points at the batch's reports.
void on_delivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* reports = static_cast<Reports*>(m->_private);
  if (reports->pending > 0) --reports->pending;
  // The first error is kept and later ones are ignored, as one decides the outcome of the whole
  // batch.
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR && !reports->first_error) reports->first_error = m->err;
}

// Returns the error text, or nullopt with the value in `out`; the text names the variable, not its
// content. A name with a NUL byte counts as unset, because c_str() would end there and getenv
// would look up a shorter name.
std::optional<std::string> env_secret(std::string_view key, const std::string& variable, std::string& out) {
  const char* value = variable.find('\0') == std::string::npos ? std::getenv(variable.c_str()) : nullptr;
  if (value == nullptr || *value == '\0') return fmt::format("sasl.{} names '{}', which is unset or empty", key, variable);
  out = value;
  return std::nullopt;
}

// A broker answer or client failure as an outcome.
DeliveryOutcome map_error(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
    case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_SASL_MECHANISM:
    case RD_KAFKA_RESP_ERR_ILLEGAL_SASL_STATE:
      return DeliveryOutcome::reject("kafka refused the SASL credentials");
    case RD_KAFKA_RESP_ERR__TRANSPORT:
      return DeliveryOutcome::retry("kafka connection broke");
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__SSL:
      return DeliveryOutcome::retry("kafka brokers unreachable");
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
      return DeliveryOutcome::retry("kafka stayed unavailable for the whole batch budget");
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
      return DeliveryOutcome::retry("kafka timed out");
    case RD_KAFKA_RESP_ERR__BAD_MSG:
    case RD_KAFKA_RESP_ERR__BAD_COMPRESSION:
      return DeliveryOutcome::reject("kafka request could not be encoded or its reply read");
    default:
      break;
  }
  const int code = static_cast<int>(err);
  // Remaining client-side failures, which are negative, and the broker's -1 are retried. Positive
  // broker codes go by number: 3 becomes a retry with UnknownTopicOrPartition, 10 a reject with
  // MessageTooLarge.
  if (code < 0) return DeliveryOutcome::retry("kafka brokers unreachable");
  if (retriable_code(code)) return DeliveryOutcome::retry("kafka error: " + error_code_name(code));
  return DeliveryOutcome::reject("kafka refused the batch: " + error_code_name(code));
}

// Needs no lock, since its delivery thread is the one caller. `client_` and `partitions_` carry
// over between batches and belong together: the count was read through that client.
class KafkaSink final : public EventSink {
 public:
  KafkaSink(const KafkaSinkConfig& c, std::string source, std::optional<tls::SinkTlsConfig> tls,
            std::optional<Sasl> sasl)
      : topic_(c.topic),
        source_(std::move(source)),
        budget_ms_(c.timeout_ms),
        include_payload_(c.include_payload),
        tls_(std::move(tls)),
        sasl_(std::move(sasl)) {
    // Two brokers "a:9092" and "b:9092" become "a:9092,b:9092", the list form of
    // bootstrap.servers.
    for (size_t i = 0; i < c.brokers.size(); ++i) brokers_ += (i > 0 ? "," : "") + c.brokers[i];
  }

  DeliveryOutcome deliver(std::span<const SharedEvent> batch) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms_);
    // Moving the client out makes dropping it the default: a return before the last lines destroys
    // it and leaves `client_` empty.
    KafkaPtr client = std::move(client_);
    int32_t partitions = partitions_;
    if (!client) {
      std::string error;
      client = connect(error);
      // Configuration trouble ends here. An unreachable broker shows up in count_partitions
      // instead, because rd_kafka_new does not wait for a connection.
      if (!client) return DeliveryOutcome::retry(error.empty() ? "kafka brokers unreachable" : error);
      auto counted = count_partitions(client.get(), deadline);
      if (auto* outcome = std::get_if<DeliveryOutcome>(&counted)) return *outcome;
      partitions = std::get<int32_t>(counted);
    }

    // Records by partition, each keeping the batch order; partitions in ascending order.
    std::map<int32_t, std::vector<const JobEvent*>> grouped;
    // The raw pointers stay valid because `batch` holds the events during the call. For a given
    // partition count one job id maps to one partition, so a job's events keep their order within
    // the batch.
    for (const SharedEvent& e : batch) grouped[partition_for(e->job_id, partitions)].push_back(e.get());
    Reports reports;
    for (const auto& [partition, events] : grouped) {
      for (const JobEvent* e : events) {
        const std::string value = to_cloudevent(*e, source_, include_payload_);
        // RD_KAFKA_MSG_F_COPY is needed because `value` lives for one iteration while the client
        // sends in the background. The opaque pointer is what on_delivery gets back as _private.
        const rd_kafka_resp_err_t err = rd_kafka_producev(
            client.get(), RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_PARTITION(partition),
            RD_KAFKA_V_KEY(e->job_id.data(), e->job_id.size()),
            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
            RD_KAFKA_V_HEADER("content-type", kContentType.data(), static_cast<ssize_t>(kContentType.size())),
            RD_KAFKA_V_TIMESTAMP(e->time_ms), RD_KAFKA_V_OPAQUE(&reports), RD_KAFKA_V_END);
        // Refused before sending, for example because the client's own queue is full. Earlier
        // records of the batch may already be on their way, and a retry by the hub sends the whole
        // batch again.
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          abandon(client.get());
          return map_error(err);
        }
        // Counting after the call is early enough: reports are handed out by rd_kafka_poll, which
        // first runs in the loop below.
        ++reports.pending;
      }
    }
    // Stops at the first error without waiting for the other reports, since the batch can no
    // longer count as delivered.
    while (reports.pending > 0 && !reports.first_error) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        abandon(client.get());
        return DeliveryOutcome::retry(fmt::format("kafka did not answer within {} ms", budget_ms_));
      }
      // With 250 ms left it waits up to 100 ms, with 40 ms left up to 40, so a poll does not run
      // past the deadline.
      rd_kafka_poll(client.get(), static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
    if (reports.first_error) {
      abandon(client.get());
      return map_error(*reports.first_error);
    }
    // Reached with nothing pending and no error, so no later report can point at this call's
    // `reports`, which ends with the return.
    client_ = std::move(client);
    partitions_ = partitions;
    return DeliveryOutcome::delivered();
  }

 private:
  // Drops what is still queued so that destroying the client does not wait for it.
  static void abandon(rd_kafka_t* k) { rd_kafka_purge(k, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT); }

  KafkaPtr connect(std::string& error) {
    std::unique_ptr<rd_kafka_conf_t, ConfFree> conf(rd_kafka_conf_new());
    char errstr[512];
    auto set = [&](const char* key, const std::string& value) {
      return rd_kafka_conf_set(conf.get(), key, value.c_str(), errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
    };
    // The chain stops at the first refused key, so errstr describes that one. message.timeout.ms
    // equals the batch budget, so the client does not keep trying a record long after `deliver`
    // has given up; linger.ms 0 sends without waiting for more records.
    bool ok = set("bootstrap.servers", brokers_) && set("client.id", "korvel-events") && set("acks", "all") &&
              set("compression.codec", "none") && set("retry.backoff.ms", "100") &&
              set("message.timeout.ms", std::to_string(budget_ms_)) &&
              set("request.timeout.ms", "30000") && set("enable.idempotence", "false") &&
              set("linger.ms", "0");
    if (ok && (tls_ || sasl_)) {
      // TLS with SASL gives sasl_ssl, TLS alone ssl, SASL alone sasl_plaintext. With neither, the
      // library's default protocol stays.
      ok = set("security.protocol", tls_ && sasl_ ? "sasl_ssl" : tls_ ? "ssl" : "sasl_plaintext");
    }
    if (ok && tls_) ok = set("ssl.ca.pem", tls_->ca_pem);
    if (ok && sasl_) {
      ok = set("sasl.mechanisms", sasl_->mechanism) && set("sasl.username", sasl_->username) &&
           set("sasl.password", sasl_->password);
    }
    if (!ok) {
      error = fmt::format("kafka client could not be configured: {}", errstr);
      return nullptr;
    }
    // Has to come before rd_kafka_new, which takes the configuration. Without the callback
    // `pending` would not fall and each batch would run into its deadline.
    rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
    // Takes over the configuration on success only; after a failure `conf` still owns it and frees
    // it on return.
    KafkaPtr k(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
    if (!k) {
      error = fmt::format("kafka client could not be configured: {}", errstr);
      return nullptr;
    }
    (void)conf.release();  // owned by the client now
    return k;
  }

  std::variant<int32_t, DeliveryOutcome> count_partitions(rd_kafka_t* k, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const rd_kafka_metadata_t* raw = nullptr;
    // The 1 with a null topic handle asks for all topics of the cluster. The timeout is at least 1
    // ms, because `left` may be 0 or negative when the deadline has passed.
    const rd_kafka_resp_err_t err = rd_kafka_metadata(k, 1, nullptr, &raw, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR__TRANSPORT) {
        return DeliveryOutcome::retry("kafka brokers unreachable");
      }
      return map_error(err);
    }
    std::unique_ptr<const rd_kafka_metadata_t, MetadataFree> md(raw);
    for (int i = 0; i < md->topic_cnt; ++i) {
      const rd_kafka_metadata_topic_t& t = md->topics[i];
      if (topic_ != t.topic) continue;
      // A topic listed without partitions is handled like a missing one, which also keeps 0 from
      // reaching the modulo in partition_for.
      if (t.partition_cnt <= 0) break;
      std::vector<int32_t> ids;
      for (int p = 0; p < t.partition_cnt; ++p) ids.push_back(t.partitions[p].id);
      std::sort(ids.begin(), ids.end());
      // partition_for yields 0 to n-1, so the ids have to be exactly these. Sorted ids 0, 1, 3
      // fail at index 2 and give a retry; 0, 1, 2 return 3.
      for (size_t p = 0; p < ids.size(); ++p) {
        if (ids[p] != static_cast<int32_t>(p)) {
          return DeliveryOutcome::retry(
              fmt::format("kafka topic '{}' reported partitions that are not 0..{}", topic_, ids.size()));
        }
      }
      return static_cast<int32_t>(ids.size());
    }
    return DeliveryOutcome::retry(fmt::format("kafka topic '{}' is not in the cluster metadata", topic_));
  }

  std::string brokers_;
  std::string topic_;
  std::string source_;
  // Limit in milliseconds for one deliver call, shared by connecting, reading metadata and waiting
  // for reports.
  uint64_t budget_ms_;
  bool include_payload_;
  std::optional<tls::SinkTlsConfig> tls_;
  std::optional<Sasl> sasl_;
  KafkaPtr client_;  // kept after a good batch, dropped after any failure
  // Not refreshed while `client_` is kept, so a changed partition count is noticed after the next
  // reconnect.
  int32_t partitions_ = 0;
};

}  // namespace

// Hashes blocks of four bytes, then the up to three left over, then mixes the bits once more,
// relying on uint32_t wrapping modulo 2^32. A change to a constant or step would send jobs to
// other partitions.
uint32_t murmur2(std::string_view key) {
  constexpr uint32_t seed = 0x9747b28c;
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const auto* data = reinterpret_cast<const uint8_t*>(key.data());
  size_t length = key.size();
  uint32_t h = seed ^ static_cast<uint32_t>(length);
  const size_t blocks = length / 4;
  for (size_t i = 0; i < blocks; ++i) {
    const size_t i4 = i * 4;
    // Assembled byte by byte, lowest first, so the hash does not depend on the machine's byte
    // order or on aligned data.
    uint32_t k = static_cast<uint32_t>(data[i4]) | static_cast<uint32_t>(data[i4 + 1]) << 8 |
                 static_cast<uint32_t>(data[i4 + 2]) << 16 | static_cast<uint32_t>(data[i4 + 3]) << 24;
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  const size_t tail = blocks * 4;
  // Falls through from the highest leftover byte: a 7-byte key has one block and tail 4, and takes
  // bytes 6, 5 and 4. A length divisible by 4 skips the switch, including its multiplication.
  switch (length % 4) {
    case 3: h ^= static_cast<uint32_t>(data[tail + 2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[tail + 1]) << 8; [[fallthrough]];
    case 1:
      h ^= data[tail];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// n must be above 0, which count_partitions ensures. The mask clears the top bit: hash 0x80000005
// becomes 5, and with 3 partitions gives 2.
int32_t partition_for(std::string_view key, int32_t n) {
  return static_cast<int32_t>((murmur2(key) & 0x7fffffff) % static_cast<uint32_t>(n));
}

std::string error_code_name(int code) {
  static const std::map<int, std::string_view> kNames = {
      {-1, "UnknownServerError"}, {1, "OffsetOutOfRange"}, {2, "CorruptMessage"}, {3, "UnknownTopicOrPartition"},
      {4, "InvalidFetchSize"}, {5, "LeaderNotAvailable"}, {6, "NotLeaderOrFollower"}, {7, "RequestTimedOut"},
      {8, "BrokerNotAvailable"}, {9, "ReplicaNotAvailable"}, {10, "MessageTooLarge"}, {13, "NetworkException"},
      {14, "CoordinatorLoadInProgress"}, {15, "CoordinatorNotAvailable"}, {16, "NotCoordinator"},
      {17, "InvalidTopicException"}, {18, "RecordListTooLarge"}, {19, "NotEnoughReplicas"},
      {20, "NotEnoughReplicasAfterAppend"}, {21, "InvalidRequiredAcks"}, {29, "TopicAuthorizationFailed"},
      {31, "ClusterAuthorizationFailed"}, {41, "NotController"}, {42, "InvalidRequest"}, {43, "UnsupportedForMessageFormat"},
      {51, "ConcurrentTransactions"}, {56, "KafkaStorageError"}, {58, "SaslAuthenticationFailed"},
      {70, "FetchSessionIdNotFound"}, {71, "InvalidFetchSessionEpoch"}, {74, "FencedLeaderEpoch"},
      {75, "UnknownLeaderEpoch"}, {78, "OffsetNotAvailable"}, {80, "PreferredLeaderNotAvailable"},
      {83, "EligibleLeadersNotAvailable"}, {87, "InvalidRecord"}, {88, "UnstableOffsetCommit"},
      {89, "ThrottlingQuotaExceeded"}, {100, "UnknownTopicId"},
  };
  // A code outside the table, such as 11, reads "Unknown(11)".
  if (auto it = kNames.find(code); it != kNames.end()) return std::string(it->second);
  return fmt::format("Unknown({})", code);
}

// map_error rejects a positive broker code that is not listed here: 7 is tried again, 8 is not.
bool retriable_code(int code) {
  static constexpr int kRetriable[] = {2,  3,  5,  6,  7,  9,  13, 14, 15, 16, 19, 20, 41,
                                       51, 56, 70, 71, 74, 75, 78, 80, 83, 88, 89, 100};
  return std::find(std::begin(kRetriable), std::end(kRetriable), code) != std::end(kRetriable);
}

std::variant<std::unique_ptr<EventSink>, std::string> build_sink(const KafkaSinkConfig& c, std::string_view source) {
  std::optional<tls::SinkTlsConfig> tls;
  if (c.tls) {
    auto built = tls::sink_client_config(c.ca_file);
    if (auto* error = std::get_if<std::string>(&built)) return std::move(*error);
    tls = std::get<tls::SinkTlsConfig>(std::move(built));
  }
  std::optional<Sasl> sasl;
  if (c.sasl) {
    Sasl s;
    // Secrets are read once and kept in the sink, so a variable changed later has no effect. An
    // unset one fails the build instead of the first delivery.
    if (auto e = env_secret("username_env", c.sasl->username_env, s.username)) return *e;
    if (auto e = env_secret("password_env", c.sasl->password_env, s.password)) return *e;
    static constexpr const char* kMechanisms[] = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};
    // Indexed by the enum's value, so the configuration's mechanisms must keep the order of this
    // array.
    s.mechanism = kMechanisms[static_cast<size_t>(c.sasl->mechanism)];
    sasl = std::move(s);
  }
  return std::unique_ptr<EventSink>(std::make_unique<KafkaSink>(c, std::string(source), std::move(tls), std::move(sasl)));
}

}  // namespace korvel::events::kafka
