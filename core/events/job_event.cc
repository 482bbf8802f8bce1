/*
 * Builds job events, copies them without their payload and derives the texts that name their kind
 * and identity. The functions share no mutable state.
 */
#include "core/events/job_event.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/clock/clock.h"

namespace korvel::events {
namespace {

// kind_name indexes this by the enum's value without a range check, so the order has to follow
// EventKind and a new kind needs its entry here.
constexpr std::array<std::string_view, 8> kKindNames = {
    "job.enqueued", "job.started", "job.completed", "job.failed",
    "job.retrying", "job.dead",    "job.cancelled", "job.sleeping",
};

}  // namespace

std::string_view kind_name(EventKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

JobEvent new_job_event(EventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                       std::string task) {
  JobEvent event;
  event.kind = kind;
  event.job_id = std::move(job_id);
  event.ns = std::move(ns);
  event.queue = std::move(queue);
  event.task = std::move(task);
  event.time_ms = clock::now_ms();
  return event;
}

JobEvent new_job_event_2(EventKind kind, std::string_view job_id, std::optional<std::string> ns,
                         std::string_view queue, std::string_view task) {
  return new_job_event(kind, std::string(job_id), std::move(ns), std::string(queue), std::string(task));
}

JobEvent strip_payload(const JobEvent& event) {
  JobEvent copy = event;
  copy.payload.reset();
  return copy;
}

std::string event_id(const JobEvent& event) {
  // Job a1 with attempt 2, no claim epoch and kind Failed gives "a1:2:-:job.failed"; the "-" keeps
  // each part in its place.
  const std::string attempt = event.attempt ? std::to_string(*event.attempt) : "-";
  const std::string epoch = event.claim_epoch ? std::to_string(*event.claim_epoch) : "-";
  return fmt::format("{}:{}:{}:{}", event.job_id, attempt, epoch, kind_name(event.kind));
}

}  // namespace korvel::events
