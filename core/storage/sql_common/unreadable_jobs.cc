/*
 * Passes each call on to the general unreadable-record helpers with the record kind fixed to
 * "job". The error maker and its test must use the same kind, or errors made here would no longer
 * be recognized.
 */
#include "core/storage/sql_common/unreadable_jobs.h"

#include "core/records/unreadable.h"

namespace korvel::sql_common {

namespace {

constexpr std::string_view kJob = "job";

}  // namespace

CoreError unreadable_job_error(std::string_view id, std::string_view reason) {
  return records::unreadable_record_error(kJob, id, reason);
}

bool is_unreadable_job_error(const CoreError& e) { return records::is_unreadable_record_error(e, kJob); }

void note_unreadable_job(std::string_view id, std::string_view reason) {
  records::note_unreadable_record(kJob, id, reason);
}

void note_unreadable_job(std::string_view id, const CoreError& e) { records::note_unreadable_record(kJob, id, e); }

}  // namespace korvel::sql_common
