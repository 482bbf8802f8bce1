// The job event: one moment in a job's life that the worker side announces (started, completed,
// failed, retried, dead-lettered, cancelled, put to sleep, enqueued by maintenance). Publishers
// build one with a constructor below, set the optional fields that fit its kind, and hand it to
// the events hub. Enqueueing through the Python API publishes no event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/bytes.h"

namespace korvel::events {

// Fixed order; the value is the kind's index.
enum class EventKind : uint8_t {
  Enqueued = 0,
  Started = 1,
  Completed = 2,
  Failed = 3,
  Retrying = 4,
  Dead = 5,
  Cancelled = 6,
  Sleeping = 7,
};

// "job.enqueued", "job.started", ... : the event's type name everywhere. Static texts.
std::string_view kind_name(EventKind kind);

// Owns all its texts and bytes. Every optional field starts absent.
struct JobEvent {
  EventKind kind = EventKind::Enqueued;
  std::string job_id;
  std::optional<std::string> ns;  // "namespace"; absent: the default namespace
  std::string queue;
  std::string task;
  int64_t time_ms = 0;                 // wall-clock ms when the event was built
  std::optional<int64_t> claim_epoch;  // part of the event id only
  std::optional<int32_t> attempt;
  std::optional<std::string> error;
  std::optional<bool> timed_out;
  std::optional<int64_t> wake_at_ms;
  std::optional<int64_t> wall_time_ns;
  std::optional<std::string> reason;
  std::optional<Bytes> payload;

  bool operator==(const JobEvent&) const = default;
};

// An event of `kind` stamped with the wall clock (clock::now_ms), every optional field absent.
JobEvent new_job_event(EventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                       std::string task);
// The same with the id, queue and task copied from borrowed texts.
JobEvent new_job_event_2(EventKind kind, std::string_view job_id, std::optional<std::string> ns,
                         std::string_view queue, std::string_view task);

// A copy equal in every field but `payload`, which is absent.
JobEvent strip_payload(const JobEvent& event);

// The identity text: job id, attempt (or "-"), claim epoch (or "-") and kind name joined by ':'.
// Two events of one job, attempt, claim and kind share it.
std::string event_id(const JobEvent& event);

}  // namespace korvel::events
