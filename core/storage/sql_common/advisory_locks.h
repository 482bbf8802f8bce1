// The advisory locks that keep concurrent debounced enqueues of one key, concurrent leasers of one
// topic subscription, and concurrent appends to one topic's log, apart on PostgreSQL.
//
// Two enqueuers of a key with no pending job yet would both find nothing to slide and both insert;
// row locks cannot help where there is no row. Each debounced enqueue therefore first takes the
// transaction-scoped advisory lock of its (namespace, key), which the server releases at COMMIT or
// ROLLBACK. Other software on the same database must not use this key space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.h"
#include "core/sql/connection.h"

namespace korvel::sql_common {

// The FNV-1a 64-bit hash of "korvel:debounce:", the namespace (empty when absent), the byte 0x1F
// and the key, as the signed 64-bit advisory lock key.
int64_t debounce_lock_key(const std::optional<std::string>& ns, std::string_view key);

// Waits for and takes the advisory lock of (`ns`, `key`) inside the connection's open
// transaction ("SELECT pg_advisory_xact_lock($1)"). A storage error when the statement fails.
Status lock_debounce_key(sql::Connection& conn, const std::optional<std::string>& ns, const std::string& key);

// The same for the leases of one subscription of a topic (space "korvel:lease:", the topic, 0x1F,
// the subscription name): two leasers of one subscription take turns, so the second sees the first's
// deliveries and never leases the same message.
int64_t topic_lease_lock_key(std::string_view topic, std::string_view subscription_name);
Status lock_topic_lease(sql::Connection& conn, const std::string& topic, const std::string& subscription_name);

}  // namespace korvel::sql_common
