// What an execution pool reports for one job it ran, and the channels that carry jobs to the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/records/bytes.h"
#include "core/records/job.h"
#include "core/scheduler/channel.h"

namespace korvel::scheduler {

// Every result names the attempt it came from (the job's retry count when it was handed to the
// pool) and the epoch of the execution claim it was handed over under (none when the pool could not
// tell): the claim fence applies a result only while that attempt and claim are the job's current
// ones.
struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  uint64_t wall_time_ns = 0;
  int32_t attempt = 0;
  std::optional<int64_t> epoch = std::nullopt;
};

struct JobFailure {
  std::string job_id;
  std::string error;
  std::string task_name;
  uint64_t wall_time_ns = 0;
  int32_t retry_count = 0;  // retries already made: the attempt the failure is for
  int32_t max_retries = 0;
  bool should_retry = true;
  bool timed_out = false;
  // Set by the result handler once the attempt's error row, failed metric and breaker failure
  // were written, so a result kept and handled again does not write them twice.
  bool recorded = false;
  std::optional<int64_t> epoch = std::nullopt;
};

struct JobCancelled {
  std::string job_id;
  std::string task_name;
  uint64_t wall_time_ns = 0;
  int32_t attempt = 0;
  std::optional<int64_t> epoch = std::nullopt;
};

struct JobSlept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;  // epoch ms storage settled on
  uint64_t wall_time_ns = 0;
  int32_t attempt = 0;
  std::optional<int64_t> epoch = std::nullopt;
};

// The four variants in this order: Success, Failure, Cancelled, Slept.
using JobResult = std::variant<JobSuccess, JobFailure, JobCancelled, JobSlept>;

// The id of the job a result is for.
inline const std::string& job_id_of(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

// An attempt the reap failed as timed out while a pool may still run it, and what became of its
// job.
struct TimedOutAttempt {
  std::string job_id;
  int32_t attempt = 0;
  bool retried = false;  // false: dead-lettered
};

// The attempt and claim epoch a result came from.
struct ResultClaim {
  int32_t attempt = 0;
  std::optional<int64_t> epoch = std::nullopt;
};

inline ResultClaim claim_of(const JobResult& result) {
  return std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, JobFailure>) {
          return ResultClaim{r.retry_count, r.epoch};
        } else {
          return ResultClaim{r.attempt, r.epoch};
        }
      },
      result);
}

// Stamps the result with the attempt and claim epoch the job was handed to the pool with.
inline void stamp_claim(JobResult& result, ResultClaim claim) {
  std::visit(
      [&](auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, JobFailure>) {
          r.retry_count = claim.attempt;
        } else {
          r.attempt = claim.attempt;
        }
        r.epoch = claim.epoch;
      },
      result);
}

// The job channel between the scheduler loop (the only sender) and the pool's intake.
using JobSender = Sender<Job>;
using JobReceiver = Receiver<Job>;

// Its capacity: twice the jobs the pool may run at once (at least 1).
inline std::pair<JobSender, JobReceiver> make_job_channel(size_t in_flight) {
  return make_channel<Job>(in_flight * 2);
}

}  // namespace korvel::scheduler
