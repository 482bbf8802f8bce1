// Stored records that cannot be read: a document or row the decoder refuses, or a value of another
// type found under a record's key. Such a record is never guessed at: the operation that asks for
// it by id fails with an error naming it, and the walks over many records (claims, expiry, sweeps,
// listings, purges, retention) pass it over and log it, once and then rarely, so one bad record
// never stops the rest. It is left as stored. A record is named by its kind ("job", "dead letter",
// "workflow run" ...) and its id.
#pragma once

#include <string_view>

#include "core/error/core_error.h"

namespace korvel::records {

// `CoreError::Json` "stored <kind> <id> cannot be read: <reason>".
CoreError unreadable_record_error(std::string_view kind, std::string_view id, std::string_view reason);

// Whether `e` was made by `unreadable_record_error`; with a kind, of that kind only.
bool is_unreadable_record_error(const CoreError& e);
bool is_unreadable_record_error(const CoreError& e, std::string_view kind);

// Logs "<kind> <id> cannot be read and is passed over: <reason>" as a warning the first time this
// process passes the record over with warnings reaching a log sink, and again only when an hour has
// gone by since its last line. The memory of logged records is bounded; when full it starts afresh.
void note_unreadable_record(std::string_view kind, std::string_view id, std::string_view reason);

// `note_unreadable_record` with the reason of an error from `unreadable_record_error` (the error's
// text otherwise).
void note_unreadable_record(std::string_view kind, std::string_view id, const CoreError& e);

}  // namespace korvel::records
