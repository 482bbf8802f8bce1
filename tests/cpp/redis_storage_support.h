// Raw commands on the Redis database of the storage suites (KORVEL_TEST_REDIS_URL), for the tests
// that set up or check stored keys of a Redis handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "core/records/job.h"
#include "core/records/step.h"
#include "core/redis/command.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/connect.h"
#include "core/redis/connection.h"
#include "core/redis/reply.h"
#include "core/redis/url.h"
#include "tests/cpp/redis_store_fixture.h"
#include "tests/cpp/storage_backend_fixture.h"

namespace korvel::testing {

// Sends one command on a connection of its own; a failure fails the test and answers nil.
inline redis::Reply redis_run(const redis::Command& command) {
  auto settings = redis::parse_url(*redis_url_for_tests());
  EXPECT_TRUE(settings.ok());
  auto conn = redis::Connection::open(*settings, redis::kPooledTimeouts);
  EXPECT_TRUE(conn.ok()) << conn.error().to_string();
  auto reply = conn->query(command);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  if (!reply.ok()) return conn->query(redis::Command("GET").arg("korvel:no-such-key")).value();
  return std::move(reply).value();
}

inline int64_t redis_int(const redis::Command& command) {
  auto n = redis_run(command).view().integer();
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  return n.ok() ? *n : -1;
}

// The keys matching `pattern` (KEYS: test databases are small).
inline std::vector<std::string> redis_keys(const std::string& pattern) {
  auto keys = redis_run(redis::Command("KEYS").arg(pattern)).view().text_list();
  EXPECT_TRUE(keys.ok());
  return keys.ok() ? *keys : std::vector<std::string>{};
}

// The sum of `count_command` (XLEN, HLEN, ...) over the keys matching `pattern`.
inline int64_t redis_sum(const std::string& pattern, const char* count_command) {
  int64_t total = 0;
  for (const std::string& k : redis_keys(pattern)) total += redis_int(redis::Command(count_command).arg(k));
  return total;
}

// A test on a fresh Redis handle, with the backend for the Redis operations themselves.
class RedisStorageTest : public RedisStoreTest {
 protected:
  const storage::RedisBackend& b() const { return backend(); }
  // Sends the pipeline on a connection of the handle's pool; a refusal fails the test.
  void run(const redis::Pipeline& p) {
    auto conn = storage::redis_backend::pool_get(b());
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    auto sent = p.run(**conn);
    ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  }
};

// ---- Jobs, claims and durable steps as stored ----

inline std::optional<Job> redis_job(const std::string& id) {
  auto doc = redis_run(redis::Command("GET").arg("korvel:job:" + id)).view().optional_bytes();
  if (!doc.ok() || !*doc) return std::nullopt;
  auto job = Job::read_json(**doc);
  EXPECT_TRUE(job.ok());
  return job.ok() ? std::optional<Job>(*job) : std::nullopt;
}

// Rewrites the live job's document by `change`, moving it between the status sets when its status
// changed (a job leaving Pending also leaves its queue's pending set).
inline void redis_change_job(const std::string& id, const std::function<void(Job&)>& change) {
  std::optional<Job> job = redis_job(id);
  ASSERT_TRUE(job) << id;
  const JobStatus before = job->status;
  change(*job);
  redis_run(redis::Command("SET").arg("korvel:job:" + id).arg(job->write_json()));
  if (job->status == before) return;
  redis_run(redis::Command("SREM").arg("korvel:jobs:status:" + std::to_string(job_status_code(before))).arg(id));
  redis_run(redis::Command("SADD").arg("korvel:jobs:status:" + std::to_string(job_status_code(job->status))).arg(id));
  if (before == JobStatus::Pending) redis_run(redis::Command("ZREM").arg("korvel:queue:" + job->queue + ":pending").arg(id));
}

// The owner of the job's execution claim and its epoch (-1 without one); none without a claim.
inline std::optional<std::pair<std::string, int64_t>> redis_claim(const std::string& id) {
  auto v = redis_run(redis::Command("GET").arg("korvel:exec_claim:" + id)).view().optional_text();
  if (!v.ok() || !*v) return std::nullopt;
  const std::string& value = **v;
  const size_t colon = value.rfind(':');
  const size_t dot = value.rfind('.');
  const int64_t epoch = dot != std::string::npos && dot > colon ? std::stoll(value.substr(dot + 1)) : -1;
  return std::make_pair(value.substr(0, colon), epoch);
}

inline void redis_set_claim(const std::string& id, const std::string& owner) {
  redis_run(redis::Command("SET").arg("korvel:exec_claim:" + id).arg(owner + ":1"));
}

// The positions stored in the job's step hash.
inline int64_t redis_step_count(const std::string& id) {
  auto fields = redis_run(redis::Command("HKEYS").arg("korvel:job_steps:" + id)).view().text_list();
  if (!fields.ok()) return -1;
  return std::count_if(fields->begin(), fields->end(),
                       [](const std::string& f) { return !f.empty() && std::isdigit(static_cast<unsigned char>(f[0])); });
}

// Writes one step field as it stands (created at 1000), with its key field and the namespace.
inline void redis_store_step(const std::string& job_id, int32_t seq, const StepDoc& doc,
                             const std::optional<std::string>& ns = std::nullopt) {
  const std::string k = "korvel:job_steps:" + job_id;
  redis_run(redis::Command("HSET").arg(k).arg(std::to_string(seq)).arg("1000\n" + doc.write_json()));
  redis_run(redis::Command("HSET").arg(k).arg("k:" + doc.step_key).arg(std::to_string(seq)));
  redis_run(redis::Command("HSETNX").arg(k).arg("__ns").arg(ns.value_or("")));
}

}  // namespace korvel::testing
