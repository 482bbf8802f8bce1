// Settings stored in `dashboard_settings`, one text value per key.
//
// Keys carry no namespace at this level: callers that scope a setting build the key themselves.
// Every operation checks out its own connection; call from any thread. Failures are
// CoreError::pool (no connection) or CoreError::storage; an absent key is an answer, never an error.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/error/core_error.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The stored value of `key`, or nothing.
Result<std::optional<std::string>> get_setting(const sql::SqlPool& pool, const std::string& key);

// Stores `value` under `key` (inserted or replaced), updated_at = now.
Status set_setting(const sql::SqlPool& pool, const std::string& key, const std::string& value);

// Every stored setting, key to value.
Result<std::unordered_map<std::string, std::string>> list_settings(const sql::SqlPool& pool);

// Deletes `key`; true when a row was deleted.
Result<bool> delete_setting(const sql::SqlPool& pool, const std::string& key);

// Compare-and-set in one statement: with `expected`, writes `value` only while the stored value
// equals it; without, writes only when the key is unset. True when the value was written; false
// means another writer got there first (or the key holds something else). Never retries.
Result<bool> set_setting_if(const sql::SqlPool& pool, const std::string& key, const std::optional<std::string>& expected,
                            const std::string& value);

}  // namespace korvel::sql_common
