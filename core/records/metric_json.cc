/*
 * Maps a metric record to and from its Redis JSON document through one field table, so that writer
 * and reader cannot disagree on keys or order.
 */
#include "core/records/metric.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using M = MetricEntry;

// Row order is also the position in the array form. The or_default on the last row lets a
// seven-element array through.
constexpr json::FieldSpec kFields[] = {
    json::field<&M::id>("id"),
    json::field<&M::task_name>("task_name"),
    json::field<&M::job_id>("job_id"),
    json::field<&M::wall_time_ns>("wall_time_ns"),
    json::field<&M::memory_bytes>("memory_bytes"),
    json::field<&M::succeeded>("succeeded"),
    json::field<&M::recorded_at>("recorded_at"),
    json::field<&M::ns>("namespace").or_default(json::absent),
};

constexpr json::RecordSpec kSpec{"MetricEntry", kFields};

}  // namespace

std::string MetricEntry::write_json() const { return json::write_document(kSpec, *this); }

Result<MetricEntry> MetricEntry::read_json(std::string_view document) {
  return json::read_document<MetricEntry>(kSpec, document);
}

}  // namespace korvel
