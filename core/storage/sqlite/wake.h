// The wake-up of an in-process scheduler after jobs finished that other jobs wait for.
#pragma once

#include <string>
#include <vector>

#include "core/storage/handle.h"

namespace korvel::sqlite {

// Does nothing unless `storage` is SQLite and a scheduler of this process listens on it. Then, on
// one pooled connection, looks chunk by chunk (450 ids, in list order) for a dependency edge whose
// `depends_on_job_id` is one of `finished_ids`; at the first hit it sets the wake-now flag and
// signals the notification once, and stops. Never fails: a failing checkout or look-up is logged
// at warning level (target "korvel_core::storage::sqlite") and the call returns without a wake.
void signal_dependents_wake(const storage::Storage& storage, const std::vector<std::string>& finished_ids);

}  // namespace korvel::sqlite
