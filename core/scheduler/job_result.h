// What an execution pool reports for one job it ran, and the channels that carry jobs to the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/records/bytes.h"
#include "core/records/job.h"
#include "core/scheduler/channel.h"

namespace korvel::scheduler {

struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  uint64_t wall_time_ns = 0;
};

struct JobFailure {
  std::string job_id;
  std::string error;
  std::string task_name;
  uint64_t wall_time_ns = 0;
  int32_t retry_count = 0;  // retries already made
  int32_t max_retries = 0;
  bool should_retry = true;
  bool timed_out = false;
  // Set by the result handler once the attempt's error row, failed metric and breaker failure
  // were written, so a result kept and handled again does not write them twice.
  bool recorded = false;
};

struct JobCancelled {
  std::string job_id;
  std::string task_name;
  uint64_t wall_time_ns = 0;
};

struct JobSlept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;  // epoch ms storage settled on
  uint64_t wall_time_ns = 0;
};

// The four variants in this order: Success, Failure, Cancelled, Slept.
using JobResult = std::variant<JobSuccess, JobFailure, JobCancelled, JobSlept>;

// The id of the job a result is for.
inline const std::string& job_id_of(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

// The job channel between the scheduler loop (the only sender) and the pool's intake.
using JobSender = Sender<Job>;
using JobReceiver = Receiver<Job>;

// Its capacity: twice the pool's worker count (at least 1).
inline std::pair<JobSender, JobReceiver> make_job_channel(size_t workers) {
  return make_channel<Job>(workers * 2);
}

}  // namespace korvel::scheduler
