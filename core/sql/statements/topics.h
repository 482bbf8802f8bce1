// Statements over `topics`, `topic_messages`, `topic_deliveries` and `topic_subscriptions`.
//
// Message ids are time-ordered UUID texts compared as text, so id order is publishing order and a
// "log" subscription's `cursor` (the last acknowledged id) splits a topic into read and unread.
// Every comparison with a cursor, and the log read's order, is bytewise on both dialects
// (`bytewise`, expr.h), so a cursor splits the log the same way whatever the database's locale.
// The lease's and the purge's "oldest first" orders are the database's: generated ids are
// lower-case hex in fixed positions, which every collation orders as bytes.
// UPDATEs and DELETEs are run for their changed-row count; zero is an answer, never an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/bytes.h"
#include "core/records/topic.h"
#include "core/records/topic_records.h"
#include "core/sql/builder/builder.h"
#include "core/sql/statements/sample.h"

namespace korvel::sql {

namespace schema::topics {
inline constexpr Table table{"topics"};
inline constexpr Column name{table, "name"};
inline constexpr Column mode{table, "mode"};
inline constexpr Column retention_ms{table, "retention_ms"};
inline constexpr Column created_at{table, "created_at"};
}  // namespace schema::topics

namespace schema::topic_messages {
inline constexpr Table table{"topic_messages"};
inline constexpr Column id{table, "id"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column payload{table, "payload"};
inline constexpr Column metadata{table, "metadata"};
inline constexpr Column notes{table, "notes"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column expires_at{table, "expires_at"};
}  // namespace schema::topic_messages

namespace schema::topic_deliveries {
inline constexpr Table table{"topic_deliveries"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column message_id{table, "message_id"};
inline constexpr Column acked{table, "acked"};
inline constexpr Column attempts{table, "attempts"};
inline constexpr Column lease_expires_at{table, "lease_expires_at"};
inline constexpr Column delivered_at{table, "delivered_at"};
}  // namespace schema::topic_deliveries

namespace schema::topic_subscriptions {
inline constexpr Table table{"topic_subscriptions"};
inline constexpr Column topic{table, "topic"};
inline constexpr Column subscription_name{table, "subscription_name"};
inline constexpr Column task_name{table, "task_name"};
inline constexpr Column queue{table, "queue"};
inline constexpr Column active{table, "active"};
inline constexpr Column durable{table, "durable"};
inline constexpr Column owner_worker_id{table, "owner_worker_id"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr Column priority{table, "priority"};
inline constexpr Column max_retries{table, "max_retries"};
inline constexpr Column timeout_ms{table, "timeout_ms"};
inline constexpr Column mode{table, "mode"};
inline constexpr Column cursor{table, "cursor"};
}  // namespace schema::topic_subscriptions

// Select lists (qualified columns, table order): topics 4, topic_messages 7, topic_subscriptions 13.
const std::vector<Expr>& topic_columns();
const std::vector<Expr>& topic_message_columns();
const std::vector<Expr>& topic_subscription_columns();

// A row of the 13-column subscription list, in list order; also the registration record whose
// first twelve fields the subscription upsert writes (`cursor` is never inserted).
using TopicSubscriptionRow = SubEntry;

struct TopicRow {
  std::string name;
  std::string mode = "log";
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;
};

using TopicMessageRow = ::korvel::topics::TopicMessage;

// One lease of one message to one subscription.
struct TopicDeliveryRow {
  std::string topic;
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  int32_t attempts = 1;
  int64_t lease_expires_at = 0;
  int64_t delivered_at = 0;
};

// ---- writes

// Declare: INSERT INTO "topics" (...) VALUES (...) ON CONFLICT ("name") DO UPDATE SET "mode" = ..,
// "retention_ms" = .. (NULL without a retention; created_at is kept).
Result<Statement> upsert_topics(Dialect d, TopicRow row);
// Append: INSERT INTO "topic_messages" (7 columns); metadata, notes and expires_at optional.
Result<Statement> insert_into_topic_messages(Dialect d, TopicMessageRow row);
// SQLite only: the append of a row whose id must be above the topic's last id and above the
// bounding cursors of its "log" subscriptions (bytewise; a bounding cursor has the id form and lies
// below the last millisecond of the id space); it inserts nothing otherwise. INSERT OR IGNORE INTO
// `topic_messages` (7 columns) VALUES (CASE WHEN NOT EXISTS (a message of the topic at or above
// ?1) AND NOT EXISTS (a bounding cursor of the topic at or above ?1) THEN ?1 END, ?2 .. ?7), "log"
// bound as ?8: the markers are numbered so that one value serves every use.
Statement insert_into_topic_messages_above_floor(TopicMessageRow row);
// PostgreSQL only: the append that always lands, under the next id of the topic's row in
// "topic_heads", upserted by the same statement (WITH "head" AS (INSERT .. ON CONFLICT ("topic") DO
// UPDATE ..) INSERT INTO "topic_messages" ..): $1 when it is above the row's last id, the topic's
// last id and its bounding cursors (as above, with "cursor" COLLATE "C" and a regular expression
// for the id form), else the successor of the greatest of them, made in the statement: the same
// millisecond, the counter one up (carried into the millisecond), the last 8 digits of $1.
// RETURNING "id". Binds as insert_into_topic_messages_above_floor.
Statement insert_into_topic_messages_next_id(TopicMessageRow row);
// PostgreSQL only: the append of a topic that has its row in "topic_heads": the row's next id,
// as above from the row's last id and the bounding cursors (the topic's messages are not read), by
// an UPDATE .. RETURNING that the insert reads (WITH "head" AS (UPDATE ..) INSERT ..). It inserts
// nothing, and returns no row, when the topic has no row yet. Binds as
// insert_into_topic_messages_above_floor.
Statement insert_into_topic_messages_after_head(TopicMessageRow row);
// DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1)).
Result<Statement> delete_from_topic_messages_by_id(Dialect d, std::vector<std::string> ids);

// Lease: INSERT INTO "topic_deliveries" (...) ON CONFLICT ("topic", "subscription_name",
// "message_id") DO UPDATE SET "acked" = .., "attempts" = ("topic_deliveries"."attempts" +
// `attempts_increment`), "lease_expires_at" = .., "delivered_at" = .. (the row's values again).
Result<Statement> upsert_topic_deliveries(Dialect d, TopicDeliveryRow row, int32_t attempts_increment = 1);
// Acknowledge / release one delivery whose `acked` is still `expected_acked`.
Result<Statement> update_topic_deliveries_set_acked(Dialect d, bool acked, std::string topic,
                                                    std::string subscription_name, std::string message_id,
                                                    bool expected_acked);
Result<Statement> update_topic_deliveries_set_lease_expires_at(Dialect d, int64_t lease_expires_at,
                                                               std::string topic, std::string subscription_name,
                                                               std::string message_id, bool expected_acked);
// DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1)).
Result<Statement> delete_from_topic_deliveries_by_message_id(Dialect d, std::vector<std::string> message_ids);

// Register: INSERT INTO "topic_subscriptions" (12 columns) ... ON CONFLICT ("topic",
// "subscription_name") DO UPDATE SET task_name, queue, durable, owner_worker_id, priority,
// max_retries, timeout_ms, mode (absent values as NULL; active, created_at and cursor are kept).
Result<Statement> upsert_topic_subscriptions(Dialect d, const TopicSubscriptionRow& row);
// Advance a cursor forward only: WHERE ((((topic) AND (subscription_name)) AND (mode)) AND
// ((cursor IS NULL) OR (cursor < new))), the new cursor bound twice.
Result<Statement> update_topic_subscriptions_set_cursor(Dialect d, std::string cursor, std::string topic,
                                                        std::string subscription_name, std::string mode = "log");
Result<Statement> update_topic_subscriptions_set_active(Dialect d, bool active, std::string topic,
                                                        std::string subscription_name);
// Sweep of ephemeral subscriptions: not durable, with an owner that is not among `live_workers`,
// created before `cutoff`. A durable subscription is never swept, whatever its owner:
// DELETE FROM "topic_subscriptions" WHERE (((("topic_subscriptions"."owner_worker_id" IS NOT NULL)
// AND ("topic_subscriptions"."owner_worker_id" != ALL($1))) AND ("topic_subscriptions"."created_at"
// < $2)) AND ("topic_subscriptions"."durable" = $3)), $3 bound false.
Result<Statement> delete_from_topic_subscriptions_by_owner_worker_id_created_at(Dialect d,
                                                                                std::vector<std::string> live_workers,
                                                                                int64_t cutoff);
Result<Statement> delete_from_topic_subscriptions_by_topic_subscription_name(Dialect d, std::string topic,
                                                                             std::string subscription_name);

// ---- reads

// Subscription check of a lease: the name of the (topic, name, mode) subscription, LIMIT 1.
Result<Statement> select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode(
    Dialect d, std::string topic, std::string subscription_name, std::string mode = "log");
// Deliverable messages of a lease: the topic's messages that `subscription_name` never leased, or
// whose delivery is unacknowledged with a lease ended at or before `now`; id ascending, `limit`.
Result<Statement> select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined(
    Dialect d, std::string subscription_name, std::string topic, int64_t now, int64_t limit);
// Cursor lookup of a (topic, name, mode) subscription, LIMIT 1.
Result<Statement> select_topic_subscriptions_cursor_by_topic_subscription_name_mode(Dialect d, std::string topic,
                                                                                    std::string subscription_name,
                                                                                    std::string mode = "log");
// (topic, subscription_name, cursor) / (topic, cursor) / (topic, subscription_name) of every
// subscription of `mode`.
Result<Statement> select_topic_subscriptions_topic_subscription_name_cursor_by_mode(Dialect d,
                                                                                    std::string mode = "log");
Result<Statement> select_topic_subscriptions_topic_cursor_by_mode(Dialect d, std::string mode = "log");
Result<Statement> select_topic_subscriptions_topic_subscription_name_by_mode(Dialect d, std::string mode = "log");
// The topic's subscriptions with `active`, created_at then subscription_name ascending.
Result<Statement> select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc(
    Dialect d, std::string topic, bool active = true);
// Every subscription, in the database's order.
Result<Statement> select_topic_subscriptions_rows_all(Dialect d);
Result<Statement> select_topics_rows_all(Dialect d);
Result<Statement> select_topics_rows_by_name(Dialect d, std::string name);
// Purge candidates: expired messages; a topic's messages at or before `max_id`; a topic's oldest
// messages; each at most `limit` ids.
Result<Statement> select_topic_messages_ids_by_expires_at_notnull_expires_at(Dialect d, int64_t now, int64_t limit);
Result<Statement> select_topic_messages_ids_by_topic_id(Dialect d, std::string topic, std::string max_id,
                                                        int64_t limit);
Result<Statement> select_topic_messages_ids_by_topic_order_id_asc(Dialect d, std::string topic, int64_t limit);
// SELECT DISTINCT (topic, subscription_name) of every delivery row.
Result<Statement> select_topic_deliveries_topic_subscription_name_all(Dialect d);
// (message_id, COUNT(*)) of the deliveries of `message_ids` in `topic` whose acked is `acked`.
Result<Statement> select_topic_deliveries_message_id_by_topic_message_id_acked_grouped(
    Dialect d, std::string topic, std::vector<std::string> message_ids, bool acked = true);

// The floor of a topic's next message id, always one row: the greatest bounding cursor (bytewise,
// as above) of the topic's "log" subscriptions and the topic's last message id, each NULL when
// there is none. The last id is found through the (topic, id) index in the database's order,
// which is byte order for generated ids.
Statement select_topic_log_floor(Dialect d, std::string topic);

// The log read: the topic's messages after `cursor` (all without one), id ascending, `limit`.
Result<Statement> select_topic_messages_by_filter(Dialect d, std::string topic, std::optional<std::string> cursor,
                                                  int64_t limit);
// The lag of a log subscription: COUNT(*), min(created_at) of the topic's messages after `cursor`.
Result<Statement> select_topic_messages_count_min_created_at_by_filter(Dialect d, std::string topic,
                                                                       std::optional<std::string> cursor,
                                                                       int64_t limit);

// Every statement of this family with representative values.
std::vector<StatementSample> topics_samples();

}  // namespace korvel::sql
