// Next fire times of periodic tasks.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/core_error.h"

namespace korvel::periodic {

// The first fire time of the cron expression (syntax in core/periodic/cron.h) strictly after
// `after_ms` (ms since the UNIX epoch; negative values are floored to the second below), read in
// UTC. The result is a whole second in ms. An `after_ms` outside the date library's calendar
// (years -32767 to 32767) is replaced by the current wall clock.
// Failure, CoreError::config: "invalid cron expression '<expr>': <reason>", or
// "no next run time for '<expr>'" when the expression never fires after that time.
Result<int64_t> next_run_utc(std::string_view expr, int64_t after_ms);

// The same with the fields read in the wall-clock time of the IANA zone `zone` (what happens in
// daylight-saving changes is in core/periodic/cron.h). The zone is checked before the expression:
// a name not in the time-zone database fails with CoreError::config "invalid timezone '<zone>'".
Result<int64_t> next_run_in_timezone(std::string_view expr, int64_t after_ms, std::string_view zone);

}  // namespace korvel::periodic
