/*
 * Reads and writes periodic tasks as JSON documents through one field table. Both read paths use
 * the same reader and differ only in the kind of error they return.
 */
#include "core/records/periodic.h"

#include "core/json/document.h"

namespace korvel {
namespace {

using P = PeriodicEntry;

// The last row uses or_default rather than optional, which is what lets an array end one value
// early; the optional rows before it still need their array positions.
constexpr json::FieldSpec kFields[] = {
    json::field<&P::name>("name"),
    json::field<&P::task_name>("task_name"),
    json::field<&P::cron_expr>("cron_expr"),
    json::field<&P::args>("args").optional(),
    json::field<&P::kwargs>("kwargs").optional(),
    json::field<&P::queue>("queue"),
    json::field<&P::enabled>("enabled"),
    json::field<&P::last_run>("last_run").optional(),
    json::field<&P::next_run>("next_run"),
    json::field<&P::timezone>("timezone").optional(),
    json::field<&P::ns>("namespace").or_default(json::absent),
};

constexpr json::RecordSpec kSpec{"PeriodicEntry", kFields};

}  // namespace

std::string PeriodicEntry::write_json() const { return json::write_document(kSpec, *this); }

Result<PeriodicEntry> PeriodicEntry::read_json(std::string_view document) {
  return json::read_document<PeriodicEntry>(kSpec, document);
}

Result<PeriodicEntry> PeriodicEntry::decode(std::string_view bytes) {
  auto entry = read_json(bytes);
  if (entry.ok()) return entry;
  // json_error() may give null, so the text falls back to that of the whole error.
  const JsonError* why = entry.error().json_error();
  return CoreError::redis(RedisError{"malformed periodic task document: " +
                                     (why ? why->to_string() : entry.error().to_string())});
}

}  // namespace korvel
