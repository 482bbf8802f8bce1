// Stored jobs that cannot be read (core/records/unreadable.h: the records of kind "job"): a document
// or row the decoder refuses, a value of another type found under a job's key, or a row whose
// status number is none the engine knows. Such a job is never guessed at: the operation that asks
// for it by id fails with an error naming it, and the walks over many jobs (claims, expiry, sweeps,
// listings) pass it over and log it, once and then rarely, so one bad job never stops the rest.
#pragma once

#include <string_view>

#include "core/error/core_error.h"

namespace korvel::sql_common {

// `CoreError::Json` "stored job <id> cannot be read: <reason>".
CoreError unreadable_job_error(std::string_view id, std::string_view reason);

// Whether `e` was made by `unreadable_job_error`.
bool is_unreadable_job_error(const CoreError& e);

// Logs "job <id> cannot be read and is passed over: <reason>" as a warning the first time this
// process passes the job over, and again only when an hour has gone by since its last line. The
// memory of logged jobs is bounded; when full it starts afresh.
void note_unreadable_job(std::string_view id, std::string_view reason);

// `note_unreadable_job` with the reason of an error from `unreadable_job_error` (the error's text
// otherwise).
void note_unreadable_job(std::string_view id, const CoreError& e);

}  // namespace korvel::sql_common
