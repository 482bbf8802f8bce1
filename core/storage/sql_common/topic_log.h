// Consuming a topic's message log on SQLite, for subscriptions in mode "log", and purging it.
//
// Two ways to consume, oldest message (smallest id) first:
// - by cursor: read the messages after the subscription's cursor, then move the cursor forward;
// - by lease: take up to n messages for a visibility time, each tracked by one `topic_deliveries`
//   row per (topic, subscription, message), then acknowledge it (never handed to that
//   subscription again) or release it (leasable again at once). A lease that runs out without an
//   acknowledgement makes the message leasable again with no action.
//
// An unknown topic, an unknown subscription, or one in mode "fanout" gives empty lists and false
// results, never an error; the `active` flag plays no part here. Failures: CoreError::pool (no
// connection), CoreError::storage (SQL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.h"
#include "core/records/topic_records.h"
#include "core/sql/connection.h"
#include "core/sql/connection.h"
#include "core/storage/sql_common/topics.h"

namespace korvel::sql_common {

inline constexpr int64_t kTopicPurgeLimit = 10000;

// Up to `limit` messages after the subscription's cursor (from the first without one). Does not
// move the cursor; expired messages not yet purged are still returned. A limit below 1 returns
// nothing without a checkout.
Result<std::vector<topics::TopicMessage>> read_topic_messages(const sql::SqlPool& pool, const std::string& topic,
                                                              const std::string& subscription_name, int64_t limit);

// Moves the cursor to `cursor` when it lies after the stored one (bytewise) or none is stored;
// whether it moved. The id is not checked against the stored messages.
Result<bool> ack_topic_cursor(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor);

// Leases up to `limit` messages the subscription never leased, or whose lease is unacknowledged
// and ended at or before `now`, until now + visibility_ms (saturating); the cursor plays no part.
// Each leased message's delivery row counts one more attempt. The read and its writes run in one
// "BEGIN IMMEDIATE" transaction, so concurrent leases of one subscription (threads or processes)
// get disjoint messages; a failure rolls every lease of the call back. A limit below 1 returns
// nothing without a checkout.
Result<std::vector<topics::TopicMessage>> lease_topic_messages(const sql::SqlPool& pool, const std::string& topic,
                                                               const std::string& subscription_name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now);
// The body of lease_topic_messages, run inside the caller's open transaction on `conn`.
Result<std::vector<topics::TopicMessage>> lease_topic_messages_txn(sql::Connection& conn,
                                                                   const std::string& topic,
                                                                   const std::string& subscription_name, int64_t limit,
                                                                   int64_t visibility_ms, int64_t now);

// Acknowledges a leased, unacknowledged message (also after its lease ran out); whether it did.
Result<bool> ack_message(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id);
// Releases the lease of an unacknowledged message so it can be leased again at once (attempts
// unchanged); whether it did.
Result<bool> nack_message(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id);

// One entry per log subscription, in the database's order. A subscription that consumes only by
// lease keeps no cursor, so its lag counts every stored message of its topic.
Result<std::vector<topics::LogStats>> topic_log_stats(const sql::SqlPool& pool);

// Deletes, in one sweep of at most `limit` messages (kTopicPurgeLimit from the maintenance pass),
// together with their delivery rows:
// 1. messages whose expires_at is at or before `now`, in any topic;
// 2. messages at or before the smallest cursor of their topic's log subscriptions, for topics
//    whose log subscriptions all have a cursor;
// 3. messages acknowledged by every subscription that ever leased from their topic, for topics
//    where every current log subscription has leased at least once.
// Returns the number of messages deleted; a limit below 1 returns 0 without a checkout. The
// statements run in autocommit: a failure returns its error at once, and what the sweep left is
// found by the next one.
Result<int64_t> purge_topic_messages(const sql::SqlPool& pool, int64_t now, int64_t limit);

}  // namespace korvel::sql_common
