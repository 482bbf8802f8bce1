/*
 * Converts a circuit breaker record to and from its JSON document, with writer and reader sharing
 * one constant field table.
 */
#include "core/records/circuit_breaker.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using B = CircuitBreakerState;

// Order matters: it sets the key order and the positions of the array form, so it must follow the
// struct. The defaults of the five half-open keys repeat the struct's initialisers; change both
// together, or a document lacking them reads differently from a fresh record.
constexpr json::FieldSpec kFields[] = {
    json::field<&B::task_name>("task_name"),
    json::field<&B::state>("state"),
    json::field<&B::failure_count>("failure_count"),
    json::field<&B::last_failure_at>("last_failure_at").optional(),
    json::field<&B::opened_at>("opened_at").optional(),
    json::field<&B::half_open_at>("half_open_at").optional(),
    json::field<&B::threshold>("threshold"),
    json::field<&B::window_ms>("window_ms"),
    json::field<&B::cooldown_ms>("cooldown_ms"),
    json::field<&B::half_open_max_probes>("half_open_max_probes").or_default(5),
    json::field<&B::half_open_success_rate>("half_open_success_rate").or_default(0.8),
    json::field<&B::half_open_probe_count>("half_open_probe_count").or_default(0),
    json::field<&B::half_open_success_count>("half_open_success_count").or_default(0),
    json::field<&B::half_open_failure_count>("half_open_failure_count").or_default(0),
};

constexpr json::RecordSpec kSpec{"CircuitBreakerState", kFields};

}  // namespace

std::string CircuitBreakerState::write_json() const { return json::write_document(kSpec, *this); }

Result<CircuitBreakerState> CircuitBreakerState::read_json(std::string_view document) {
  return json::read_document<CircuitBreakerState>(kSpec, document);
}

}  // namespace korvel
