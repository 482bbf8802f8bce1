// The two message families of the relay protocol and their header forms.
//
// ExecutorMessage: what an executing side (an attached executor, a prefork child) sends to its
// dispatcher. SchedulerMessage: what a dispatcher (a scheduler, the prefork parent) sends to an
// executing side. Each message is one frame: a compact JSON header line with "type" first and the
// kind's keys in the order of the structs below, then the trailing bytes its length field declares
// ("payload_len" of step_commit, job and job_steps; "result_len" of success; "extra_len" of
// task_log, null meaning none).
//
// Long texts: a header line holds at most 65536 bytes, so a frame whose header would not fit
// carries its one long field in the trailing section instead: job's "metadata", failure's "error",
// task_log's "message" and hello's "tasks" (as its compact JSON array text). The header then holds
// "metadata_len", "error_len", "message_len" or "tasks_len" (unsigned 64-bit) in that field's
// place, and the trailing section is the kind's own bytes (the payload, the extra log data)
// followed by exactly that many bytes of UTF-8 text. A header holding both a field and its "_len"
// is malformed, and the whole trailing section still
// counts against the 67108864-byte limit. The writers move the field only when the header would
// not fit; `read_frame` and the scheduler readers put it back, so callers see the field as if it
// had come in the header.
//
// Absent optional values: "lease", "token", step_commit's "wake_at" and step_ack's "wake_at",
// "error" and "failure" leave their key out; the others are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/bytes.h"
#include "core/records/step.h"
#include "core/relay/protocol_error.h"

namespace korvel::relay {

// ---- Executor messages

struct Hello {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;  // missing reads as []
  std::optional<std::string> token;
  std::optional<uint64_t> tasks_len = std::nullopt;  // on the wire only: "tasks" is the trailing section
};

struct Heartbeat {
  uint32_t free_slots = 0;
};

struct Progress {
  std::string job_id;
  int32_t progress = 0;
  std::optional<std::string> lease;
};

struct TaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<uint64_t> extra_len;
  std::optional<std::string> lease;
  std::optional<uint64_t> message_len = std::nullopt;  // on the wire only: "message" follows the extra data
};

struct Success {
  std::string job_id;
  std::optional<uint64_t> result_len;  // null: no result; 0: an empty one
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
};

struct Failure {
  std::string job_id;
  std::string error;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string task_name;
  int64_t wall_time_ns = 0;
  bool should_retry = false;
  bool timed_out = false;
  std::optional<std::string> lease;
  std::optional<uint64_t> error_len = std::nullopt;  // on the wire only: "error" is the trailing section
};

struct Cancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
};

struct StepCommit {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;
  uint64_t payload_len = 0;
  std::optional<std::string> lease;
};

struct Slept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
};

// Declaration order: hello, heartbeat, progress, task_log, success, failure, cancelled,
// step_commit, slept.
using ExecutorMessage =
    std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled, StepCommit, Slept>;

std::string_view type_name(const ExecutorMessage& m);
// Whether `name` is one of `capabilities` (whole, case-sensitive entries).
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);
// The job a per-job message is about; null for hello and heartbeat.
const std::string* job_id_of(const ExecutorMessage& m);
// The lease field of a per-job message; null for hello and heartbeat.
std::optional<std::string>* lease_of(ExecutorMessage& m);

// ---- Scheduler messages

// The class of a refused step commit.
enum class StepFailure : uint8_t { Retryable, Permanent, Superseded };
std::string_view step_failure_name(StepFailure f);
// The class of a refusal made for engine error `e`.
StepFailure classify_step_failure(const CoreError& e);

struct HelloAck {
  std::string scheduler_id;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
};

struct JobFrame {
  std::string id;
  std::string task_name;
  uint64_t payload_len = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string queue;
  int64_t timeout_ms = 0;
  std::optional<std::string> ns;  // "namespace"
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> metadata;
  std::optional<std::string> lease;
  std::optional<uint64_t> metadata_len = std::nullopt;  // on the wire only: "metadata" follows the payload
};

struct JobSteps {
  std::string job_id;
  uint64_t payload_len = 0;
};

struct StepAck {
  std::string job_id;
  int32_t seq = 0;
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailure> failure;
};

struct Cancel {
  std::string job_id;
};

struct Shutdown {};

// Declaration order: hello_ack, job, job_steps, step_ack, cancel, shutdown.
using SchedulerMessage = std::variant<HelloAck, JobFrame, JobSteps, StepAck, Cancel, Shutdown>;

std::string_view type_name(const SchedulerMessage& m);

// The refusal of one commit for engine error `e`: ok false, the error's text and its class.
StepAck refused_step_ack(const std::string& job_id, int32_t seq, const CoreError& e);

// ---- Header forms

// The trailing byte count a message declares (0 for kinds without a length field or with null),
// its long text's bytes included; a sum past 2^64 - 1 reads as 2^64 - 1.
uint64_t declared_length(const ExecutorMessage& m);
uint64_t declared_length(const SchedulerMessage& m);

// Moves the message's long field out of the header ("metadata", "error", "message", "tasks"),
// setting its "_len"; none when the kind has no such field or it is empty. `take_long_text` undoes it with
// the tail of `trailing`, which must hold the declared bytes: MalformedHeader when they are not
// UTF-8.
std::optional<std::string> give_long_text(ExecutorMessage& m);
std::optional<std::string> give_long_text(SchedulerMessage& m);
FrameStatus take_long_text(ExecutorMessage& m, Bytes& trailing);
FrameStatus take_long_text(SchedulerMessage& m, Bytes& trailing);

// The compact header without its "\n".
std::string encode_header(const ExecutorMessage& m);
std::string encode_header(const SchedulerMessage& m);

// Decodes one header line (its "\n" may be included). An unknown "type" is MalformedHeader.
Framed<ExecutorMessage> decode_executor_header(std::string_view line);
Framed<SchedulerMessage> decode_scheduler_header(std::string_view line);

// The minimal view of any header: its "type" and the trailing length under "payload_len",
// "result_len" or "extra_len" (at most one of them; null or absent means 0).
struct FramePreamble {
  std::string type;
  uint64_t trailing_length = 0;
};
Framed<FramePreamble> decode_preamble(std::string_view line);

}  // namespace korvel::relay
