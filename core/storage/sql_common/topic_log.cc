/*
 * Consumes the stored messages of a topic by cursor or by lease, and measures how far
 * subscriptions are behind. The cursor path works on the subscription row alone, while leasing
 * writes one delivery row per message that acknowledging and releasing later update. Leasing is
 * split in two: an outer call that checks its input and opens the transaction, and a body that can
 * also join a transaction already open. Updates report success through the number of rows they
 * changed, so a call that matches nothing is a plain false.
 */
#include "core/clock/saturating.h"
#include "core/storage/sql_common/topic_log.h"

#include <utility>

#include "core/clock/clock.h"
#include "core/storage/sql_common/advisory_locks.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::sql_common {
namespace {


// Whether (topic, subscription_name) is a log subscription.
Result<bool> is_log_subscription(sql::Connection& conn, const std::string& topic,
                                 const std::string& subscription_name) {
  // Only the presence of a row matters; the name it carries is dropped. An unknown topic and a
  // subscription in another mode both come back as no row.
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<std::string> found,
      query_one<std::string>(
          conn, sql::select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode(conn.dialect(), topic,
                                                                                                 subscription_name),
          [](const sql::Row& r) { return r.text(0); }));
  return found.has_value();
}

}  // namespace

Result<std::vector<topics::TopicMessage>> read_topic_messages(const sql::SqlPool& pool, const std::string& topic,
                                                              const std::string& subscription_name, int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so such a value must not reach the
  // statement.
  if (limit < 1) return std::vector<topics::TopicMessage>();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Outer optional: the subscription exists; inner: its cursor.
  KORVEL_ASSIGN_OR_RETURN(
      std::optional<std::optional<std::string>> cursor,
      query_one<std::optional<std::string>>(
          *conn, sql::select_topic_subscriptions_cursor_by_topic_subscription_name_mode(conn.dialect(), topic,
                                                                                        subscription_name),
          [](const sql::Row& r) { return r.opt_text(0); }));
  // Only a missing subscription ends the read here. One that exists with a null cursor goes on
  // with an empty `*cursor`, which selects from the first message.
  if (!cursor) return std::vector<topics::TopicMessage>();
  return query_all<topics::TopicMessage>(*conn, sql::select_topic_messages_by_filter(conn.dialect(), topic, *cursor, limit),
                                         read_topic_message);
}

Result<bool> ack_topic_cursor(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                              const std::string& cursor) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // No read comes before this update: the forward-only test is part of the statement, so two
  // consumers racing cannot move the cursor back. With "b" stored, acknowledging "a" changes no
  // row and gives false.
  KORVEL_ASSIGN_OR_RETURN(
      int64_t n, execute(*conn, sql::update_topic_subscriptions_set_cursor(conn.dialect(), cursor, topic, subscription_name)));
  return n > 0;
}

Result<std::vector<topics::TopicMessage>> lease_topic_messages(const sql::SqlPool& pool, const std::string& topic,
                                                               const std::string& subscription_name, int64_t limit,
                                                               int64_t visibility_ms, int64_t now) {
  if (limit < 1) return std::vector<topics::TopicMessage>();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Checked before the transaction starts, so a call for an unknown subscription never takes the
  // write lock.
  KORVEL_ASSIGN_OR_RETURN(bool log, is_log_subscription(*conn, topic, subscription_name));
  if (!log) return std::vector<topics::TopicMessage>();
  // Immediate, not deferred: the candidate read must run under the write lock, or a commit by
  // another connection between the read and the first upsert would make SQLite refuse the upgrade.
  return in_transaction(*conn, sql::TxnKind::Write, [&] {
    return lease_topic_messages_txn(*conn, topic, subscription_name, limit, visibility_ms, now);
  });
}

// Reads the candidates first and then writes a delivery row for each, so it needs the caller's
// transaction to hold both steps together. It checks neither the limit nor the subscription's
// mode; a direct caller must have done so.
Result<std::vector<topics::TopicMessage>> lease_topic_messages_txn(sql::Connection& conn,
                                                                   const std::string& topic,
                                                                   const std::string& subscription_name, int64_t limit,
                                                                   int64_t visibility_ms, int64_t now) {
  // SQLite's write transaction already keeps other leasers out; PostgreSQL's leasers take turns.
  if (conn.dialect() == sql::Dialect::Postgres) KORVEL_TRY(sql_common::lock_topic_lease(conn, topic, subscription_name));
  KORVEL_ASSIGN_OR_RETURN(
      std::vector<topics::TopicMessage> messages,
      query_all<topics::TopicMessage>(
          conn,
          sql::select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined(
              conn.dialect(), subscription_name, topic, now, limit),
          read_topic_message));
  // Now 1000 with a visibility of 30000 gives 31000. A huge visibility stops at the largest value;
  // wrapping round would put the end in the past and make the message leasable again at once.
  const int64_t lease_expires_at = saturating_add(now, visibility_ms);
  for (const topics::TopicMessage& m : messages) {
    sql::TopicDeliveryRow row;
    row.topic = topic;
    row.subscription_name = subscription_name;
    row.message_id = m.id;
    row.acked = false;
    // This is the count for a first lease. When the row already exists the upsert raises the
    // stored count instead, so a message leased for the third time stands at 3.
    row.attempts = 1;
    row.lease_expires_at = lease_expires_at;
    row.delivered_at = now;
    // A failing upsert returns in the middle of the loop; the rows already written are undone only
    // by the rollback of the surrounding transaction.
    KORVEL_TRY(execute(conn, sql::upsert_topic_deliveries(conn.dialect(), std::move(row), 1)));
  }
  return messages;
}

Result<bool> ack_message(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The last argument restricts the update to rows not yet acknowledged, so a second
  // acknowledgement of one message changes nothing and returns false.
  KORVEL_ASSIGN_OR_RETURN(int64_t n, execute(*conn, sql::update_topic_deliveries_set_acked(
                                                        conn.dialect(), true, topic, subscription_name, message_id, false)));
  return n > 0;
}

Result<bool> nack_message(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // A lease end of 0 lies at or before any present time, so the next lease call picks the message
  // up. Rows already acknowledged are left out, so a late release cannot bring a finished message
  // back.
  KORVEL_ASSIGN_OR_RETURN(int64_t n, execute(*conn, sql::update_topic_deliveries_set_lease_expires_at(
                                                        conn.dialect(), 0, topic, subscription_name, message_id, false)));
  return n > 0;
}

Result<std::vector<topics::LogStats>> topic_log_stats(const sql::SqlPool& pool) {
  // One reading of the clock serves all entries, so their ages can be compared with each other.
  const int64_t now = clock::now_ms();
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The whole list is read before the lag queries start. No transaction joins them, so a lag can
  // count messages stored after the list was read.
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::LogStats> entries,
                          query_all<topics::LogStats>(
                              *conn, sql::select_topic_subscriptions_topic_subscription_name_cursor_by_mode(conn.dialect()),
                              [](const sql::Row& r) -> Result<topics::LogStats> {
                                KORVEL_TRY(r.expect_columns(3));
                                topics::LogStats s;
                                KORVEL_ASSIGN_OR_RETURN(s.topic, r.text(0));
                                KORVEL_ASSIGN_OR_RETURN(s.subscription_name, r.text(1));
                                KORVEL_ASSIGN_OR_RETURN(s.cursor, r.opt_text(2));
                                return s;
                              }));
  struct Lag {
    int64_t count = 0;
    // Absent when no message lies after the cursor, because MIN over no rows is null.
    std::optional<int64_t> oldest;
  };
  for (topics::LogStats& s : entries) {
    KORVEL_ASSIGN_OR_RETURN(
        std::optional<Lag> lag,
        query_one<Lag>(*conn, sql::select_topic_messages_count_min_created_at_by_filter(conn.dialect(), s.topic, s.cursor, 1),
                       [](const sql::Row& r) -> Result<Lag> {
                         KORVEL_TRY(r.expect_columns(2));
                         Lag l;
                         KORVEL_ASSIGN_OR_RETURN(l.count, r.i64(0));
                         KORVEL_ASSIGN_OR_RETURN(l.oldest, r.opt_i64(1));
                         return l;
                       }));
    if (!lag) continue;
    s.lag = lag->count;
    if (lag->oldest) {
      int64_t age = 0;
      // The subtraction overflows only for extreme timestamps: a far negative one counts as the
      // greatest age, a far positive one as 0. In the normal case, now 1000 and oldest 400 give
      // 600, while oldest 1500 gives -500, which the next line raises to 0.
      if (__builtin_sub_overflow(now, *lag->oldest, &age)) age = *lag->oldest < 0 ? INT64_MAX : 0;
      s.oldest_unacked_age_ms = age > 0 ? age : 0;
    }
  }
  return entries;
}

}  // namespace korvel::sql_common
