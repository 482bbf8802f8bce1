/*
 * Maps a task log line to and from its Redis JSON document through one field table.
 */
#include "core/records/task_log.h"

#include "core/json/document.h"

namespace korvel {
namespace {

// The namespace is optional here, not or_default, so an array must hold all eight values.
constexpr json::FieldSpec kFields[] = {
    json::field<&LogEntry::id>("id"),
    json::field<&LogEntry::job_id>("job_id"),
    json::field<&LogEntry::task_name>("task_name"),
    json::field<&LogEntry::level>("level"),
    json::field<&LogEntry::message>("message"),
    json::field<&LogEntry::extra>("extra").optional(),
    json::field<&LogEntry::logged_at>("logged_at"),
    json::field<&LogEntry::ns>("namespace").optional(),
};

constexpr json::RecordSpec kSpec{"LogEntry", kFields};

}  // namespace

// Earlier content of the buffer stays in front of the document.
void LogEntry::write_json(std::string& out) const { json::write_document(kSpec, this, out); }

Result<LogEntry> LogEntry::read_json(std::string_view document) {
  return json::read_document<LogEntry>(kSpec, document);
}

}  // namespace korvel
