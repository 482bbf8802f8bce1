// Statements over `periodic_tasks` and `dashboard_settings`.
#pragma once

#include <string>

#include "core/sql/builder/builder.h"

namespace korvel::sql {

namespace schema::dashboard_settings {
inline constexpr Table table{"dashboard_settings"};
inline constexpr Column key{table, "key"};
inline constexpr Column value{table, "value"};
inline constexpr Column updated_at{table, "updated_at"};
}  // namespace schema::dashboard_settings

// Set a value: INSERT ... VALUES ($1, $2, $3) ON CONFLICT ("key") DO UPDATE SET "value" = $4,
// "updated_at" = $5 (value and time bound a second time).
Result<Statement> upsert_dashboard_settings(Dialect d, std::string key, std::string value, int64_t updated_at);

// Set a value only if the key is unset: INSERT ... VALUES ($1, $2, $3) ON CONFLICT DO NOTHING.
Result<Statement> upsert_dashboard_settings_2(Dialect d, std::string key, std::string value, int64_t updated_at);

}  // namespace korvel::sql
