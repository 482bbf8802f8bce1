#include "core/sql/statements/topics.h"

namespace korvel::sql {
namespace {

namespace tp = schema::topics;
namespace tm = schema::topic_messages;
namespace td = schema::topic_deliveries;
namespace ts = schema::topic_subscriptions;
using T = BindType;

BindValue text(std::string s) { return BindValue::text(std::move(s)); }

std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// (("topic_subscriptions"."topic" = topic) AND ("topic_subscriptions"."subscription_name" = name))
Expr subscription_key(Slot topic, Slot name) {
  return and_(col_eq(ts::topic, topic, T::Text), col_eq(ts::subscription_name, name, T::Text));
}

// (((topic = $k) AND ((subscription_name = ..) AND (message_id = ..))) AND (acked = ..)): the
// message id is grouped with the subscription, as the delivery statements have always written it.
Expr unacked_delivery(Slot topic, Slot name, Slot message, Slot acked) {
  return and_(and_(col_eq(td::topic, topic, T::Text),
                   and_(col_eq(td::subscription_name, name, T::Text), col_eq(td::message_id, message, T::Text))),
              col_eq(td::acked, acked, T::Bool));
}

Select subscriptions_of_mode(std::vector<Expr> columns) {
  return Select(ts::table).columns(std::move(columns)).where(col_eq(ts::mode, 0, T::Text));
}

Select subscription_by_key_and_mode(Column column) {
  return Select(ts::table)
      .columns({col(column)})
      .where(all_of({col_eq(ts::topic, 0, T::Text), col_eq(ts::subscription_name, 1, T::Text),
                     col_eq(ts::mode, 2, T::Text)}))
      .limit(3);
}

// Message ids and cursors compare bytewise, so that reading after a cursor, moving it forward and
// purging up to the smallest one agree whatever the database's locale.
Expr message_id_bytes() { return bytewise(col(tm::id)); }

// The topic's messages, after the cursor when slot 1 holds one.
Expr messages_after_cursor() {
  return all_of({col_eq(tm::topic, 0, T::Text), Cond(gt(message_id_bytes(), text_param(1)), 1)});
}

}  // namespace

const std::vector<Expr>& topic_columns() {
  static const std::vector<Expr> list = cols({tp::name, tp::mode, tp::retention_ms, tp::created_at});
  return list;
}

const std::vector<Expr>& topic_message_columns() {
  static const std::vector<Expr> list =
      cols({tm::id, tm::topic, tm::payload, tm::metadata, tm::notes, tm::created_at, tm::expires_at});
  return list;
}

const std::vector<Expr>& topic_subscription_columns() {
  static const std::vector<Expr> list =
      cols({ts::topic, ts::subscription_name, ts::task_name, ts::queue, ts::active, ts::durable, ts::owner_worker_id,
            ts::created_at, ts::priority, ts::max_retries, ts::timeout_ms, ts::mode, ts::cursor});
  return list;
}

// ---- writes

Result<Statement> upsert_topics(Dialect d, TopicRow row) {
  static const CachedStatement stmt(Insert(tp::table)
                                        .field(tp::name, T::Text)
                                        .field(tp::mode, T::Text)
                                        .optional_field(tp::retention_ms, T::Int64)
                                        .field(tp::created_at, T::Int64)
                                        .on_conflict_do_update({tp::name}, {{tp::mode, text_param(1), std::nullopt},
                                                                            {tp::retention_ms, i64_param(4), std::nullopt}}));
  const BindValue retention = i64_or_null(row.retention_ms);
  return stmt.bind(d, Args::of(text(std::move(row.name)), text(std::move(row.mode)), i64_if(row.retention_ms),
                               BindValue::i64(row.created_at), retention));
}

Result<Statement> insert_into_topic_messages(Dialect d, TopicMessageRow row) {
  static const CachedStatement stmt(Insert(tm::table)
                                        .field(tm::id, T::Text)
                                        .field(tm::topic, T::Text)
                                        .field(tm::payload, T::Blob)
                                        .optional_field(tm::metadata, T::Text)
                                        .optional_field(tm::notes, T::Text)
                                        .field(tm::created_at, T::Int64)
                                        .optional_field(tm::expires_at, T::Int64));
  return stmt.bind(d, Args::of(text(std::move(row.id)), text(std::move(row.topic)),
                               BindValue::blob(std::move(row.payload)), text_if(row.metadata), text_if(row.notes),
                               BindValue::i64(row.created_at), i64_if(row.expires_at)));
}

namespace {

// Which cursors bound a topic's next id: those of the id form (the lower-case text of a version 7
// id) below the last millisecond of the id space. A cursor moved past the ids the topic can make
// ("skip to the end"), or one of another form, bounds nothing: the ids after it go on from the
// topic's last id and the other cursors, and only the reader who moved it there passes them.
#define KORVEL_HEX4 "[0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
constexpr const char* kPgCursorBounds =
    R"(("topic_subscriptions"."cursor" COLLATE "C" < 'ffffffff-ffff') AND ("topic_subscriptions"."cursor" ~ )"
    R"('^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'))";
constexpr const char* kLiteCursorBounds =
    "(`topic_subscriptions`.`cursor` < 'ffffffff-ffff') AND (`topic_subscriptions`.`cursor` GLOB '" KORVEL_HEX4
    KORVEL_HEX4 "-" KORVEL_HEX4 "-7[0-9a-f][0-9a-f][0-9a-f]-[89ab][0-9a-f][0-9a-f][0-9a-f]-" KORVEL_HEX4 KORVEL_HEX4
    KORVEL_HEX4 "')";
#undef KORVEL_HEX4

// The successor of the id `floor` (an expression of the statement, read only when the successor
// is taken): the same millisecond and the counter one up in the 42 bits after it (12 in the fourth
// group, 30 after the variant bits of the fifth), carrying into the millisecond; the last 8 digits
// are those of the candidate $1. Without a carry out of the 30 bits, only they are made again;
// with one, the 60 bits before them count one up. There is none after the last millisecond: NULL,
// which the NOT NULL columns refuse instead of wrapping round. Plain expressions rather than
// subqueries, whose plans the server would build at each append whether the successor is taken or
// not.
std::string successor_of(const std::string& floor) {
  const std::string low = "((('x' || substr(" + floor + ", 20, 4) || substr(" + floor +
                          ", 25, 4))::bit(32)::bigint & 1073741823) + 1)";
  const std::string high = "((('x' || substr(" + floor + ", 1, 8) || substr(" + floor + ", 10, 4) || substr(" + floor +
                           ", 16, 3))::bit(60)::bigint) + 1)";
  return "(CASE WHEN " + low + " < 1073741824 THEN substr(" + floor + ", 1, 19) || substr(to_hex(2147483648 | " + low +
         "), 1, 4) || '-' || substr(to_hex(2147483648 | " + low + "), 5, 4) || substr($1, 29, 8) ELSE regexp_replace(CASE WHEN " +
         high + " < 1152921504606846976 THEN lpad(to_hex(" + high +
         "), 15, '0') END || '80000000' || substr($1, 29, 8), '^(.{8})(.{4})(.{3})(.{4})', E'\\\\1-\\\\2-7\\\\3-\\\\4-') END)";
}

BindList message_binds(TopicMessageRow row) {
  return BindList{text(std::move(row.id)), text(std::move(row.topic)), BindValue::blob(std::move(row.payload)),
                  text_or_null(row.metadata), text_or_null(row.notes), BindValue::i64(row.created_at),
                  i64_or_null(row.expires_at), text("log")};
}

}  // namespace

Statement insert_into_topic_messages_above_floor(TopicMessageRow row) {
  // A plain VALUES row rather than an INSERT .. SELECT, which would copy its row through a
  // temporary table before inserting, because it reads the table it inserts into. The id is
  // NULL when the floor is not below ?1, and OR IGNORE passes over that row.
  static const auto lite = std::make_shared<const std::string>(
      std::string("INSERT OR IGNORE INTO `topic_messages` (`id`, `topic`, `payload`, `metadata`, `notes`, `created_at`, "
                  "`expires_at`) VALUES (CASE WHEN (NOT EXISTS (SELECT 1 FROM `topic_messages` WHERE "
                  "((`topic_messages`.`topic` = ?2) AND (`topic_messages`.`id` >= ?1)))) AND (NOT EXISTS (SELECT 1 FROM "
                  "`topic_subscriptions` WHERE (((`topic_subscriptions`.`topic` = ?2) AND (`topic_subscriptions`.`mode` = ?8)) "
                  "AND (`topic_subscriptions`.`cursor` >= ?1) AND ") +
      kLiteCursorBounds + "))) THEN ?1 END, ?2, ?3, ?4, ?5, ?6, ?7)");
  return Statement(lite, message_binds(std::move(row)));
}

Statement insert_into_topic_messages_next_id(TopicMessageRow row) {
  // The id comes from the topic's row in "topic_heads", upserted by the statement that inserts the
  // message: the appends to one topic take turns on that row, and one that waited for another
  // updates the row's last version (ON CONFLICT DO UPDATE reads it once the other committed),
  // whatever its own snapshot saw. The row's first value, and a floor below which no id is made
  // (messages and cursors the row has not seen: those written before the topic had a row),
  // is the candidate made from the snapshot: $1 when it is above the greater of the topic's last
  // id and the cursors that bound it, else the floor's successor; the row's new value is that
  // candidate when it is above the row's last id, else the last id's successor. Nothing of this
  // waits for the client: the row is held from the update to the commit of the statement's own
  // implicit transaction.
  // The last id is one probe of the topic's end in idx_topic_messages_topic_id, whatever the
  // table's statistics say: the topic is bounded on both sides rather than equal to $2, so the
  // order by the topic and the id stays one that only that index gives (an equality would drop the
  // topic from the order and let the planner walk the primary key down from the greatest id,
  // through every later message of the other topics).
  // The replacement is an escape string, read alike whatever standard_conforming_strings says.
  static const auto pg = std::make_shared<const std::string>(
      std::string(R"(WITH "head" AS (INSERT INTO "topic_heads" AS "h" ("topic", "last_id") SELECT $2, CASE WHEN )"
                  R"((a."floor" IS NULL) OR ($1 COLLATE "C" > a."floor") THEN $1 ELSE )") +
      successor_of(R"(a."floor")") +
      R"( END FROM (SELECT GREATEST((SELECT "topic_messages"."id" FROM "topic_messages" WHERE )"
      R"(("topic_messages"."topic" >= $2) AND ("topic_messages"."topic" <= $2) )"
      R"(ORDER BY "topic_messages"."topic" DESC, "topic_messages"."id" DESC LIMIT 1) COLLATE "C", )"
      R"((SELECT max("topic_subscriptions"."cursor" COLLATE "C") FROM "topic_subscriptions" WHERE )"
      R"((("topic_subscriptions"."topic" = $2) AND ("topic_subscriptions"."mode" = $8)) AND )" +
      kPgCursorBounds +
      R"()) AS "floor" OFFSET 0) AS a ON CONFLICT ("topic") DO UPDATE SET "last_id" = CASE WHEN )"
      R"(EXCLUDED."last_id" > "h"."last_id" THEN EXCLUDED."last_id" ELSE )" +
      successor_of(R"("h"."last_id")") +
      R"( END RETURNING "h"."last_id") INSERT INTO "topic_messages" ("id", "topic", "payload", "metadata", "notes", )"
      R"("created_at", "expires_at") SELECT "head"."last_id", $2, $3, $4, $5, $6, $7 FROM "head" )"
      R"(RETURNING "topic_messages"."id")");
  return Statement(pg, message_binds(std::move(row)));
}

Statement insert_into_topic_messages_after_head(TopicMessageRow row) {
  // The update waits for an append of the topic that holds the row, then makes the new value again
  // from the row's last version (READ COMMITTED reads it again once the other committed). The
  // cursors are read once, from the statement's snapshot, before it waits.
  static const auto pg = std::make_shared<const std::string>(
      std::string(R"(WITH "head" AS (UPDATE "topic_heads" AS "h" SET "last_id" = (SELECT CASE WHEN $1 COLLATE "C" > )"
                  R"(f."floor" THEN $1 ELSE )") +
      successor_of(R"(f."floor")") +
      R"( END FROM (SELECT GREATEST("h"."last_id", (SELECT max("topic_subscriptions"."cursor" COLLATE "C") FROM )"
      R"("topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $2) AND ("topic_subscriptions"."mode" = $8)) AND )" +
      kPgCursorBounds +
      R"()) AS "floor" OFFSET 0) AS f) WHERE "h"."topic" = $2 RETURNING "h"."last_id") INSERT INTO "topic_messages" ("id", )"
      R"("topic", "payload", "metadata", "notes", "created_at", "expires_at") SELECT "head"."last_id", $2, $3, $4, $5, $6, )"
      R"($7 FROM "head" RETURNING "topic_messages"."id")");
  return Statement(pg, message_binds(std::move(row)));
}

Statement select_topic_log_floor(Dialect d, std::string topic) {
  static const auto pg = std::make_shared<const std::string>(
      std::string(R"(SELECT (SELECT max("topic_subscriptions"."cursor" COLLATE "C") FROM "topic_subscriptions" WHERE )"
                  R"((("topic_subscriptions"."topic" = $1) AND ("topic_subscriptions"."mode" = $2)) AND )") +
      kPgCursorBounds +
      R"(), (SELECT "topic_messages"."id" FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) ORDER BY )"
      R"("topic_messages"."id" DESC LIMIT 1))");
  static const auto lite = std::make_shared<const std::string>(
      std::string("SELECT (SELECT max(`topic_subscriptions`.`cursor`) FROM `topic_subscriptions` WHERE "
                  "((`topic_subscriptions`.`topic` = ?1) AND (`topic_subscriptions`.`mode` = ?2)) AND ") +
      kLiteCursorBounds +
      "), (SELECT `topic_messages`.`id` FROM `topic_messages` WHERE (`topic_messages`.`topic` = ?1) ORDER BY "
      "`topic_messages`.`id` DESC LIMIT 1)");
  return Statement(d == Dialect::Postgres ? pg : lite, BindList{text(std::move(topic)), text("log")});
}

Result<Statement> delete_from_topic_messages_by_id(Dialect d, std::vector<std::string> ids) {
  static const CachedStatement stmt(Delete(tm::table).where(in_list(col(tm::id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids))));
}

Result<Statement> upsert_topic_deliveries(Dialect d, TopicDeliveryRow row, int32_t attempts_increment) {
  static const CachedStatement stmt(
      Insert(td::table)
          .field(td::topic, T::Text)
          .field(td::subscription_name, T::Text)
          .field(td::message_id, T::Text)
          .field(td::acked, T::Bool)
          .field(td::attempts, T::Int32)
          .field(td::lease_expires_at, T::Int64)
          .field(td::delivered_at, T::Int64)
          .on_conflict_do_update({td::topic, td::subscription_name, td::message_id},
                                 {{td::acked, bool_param(3), std::nullopt},
                                  {td::attempts, plus(col(td::attempts), i32_param(7)), std::nullopt},
                                  {td::lease_expires_at, i64_param(5), std::nullopt},
                                  {td::delivered_at, i64_param(6), std::nullopt}}));
  return stmt.bind(d, Args::of(text(std::move(row.topic)), text(std::move(row.subscription_name)),
                               text(std::move(row.message_id)), BindValue::boolean(row.acked),
                               BindValue::i32(row.attempts), BindValue::i64(row.lease_expires_at),
                               BindValue::i64(row.delivered_at), BindValue::i32(attempts_increment)));
}

Result<Statement> update_topic_deliveries_set_acked(Dialect d, bool acked, std::string topic,
                                                    std::string subscription_name, std::string message_id,
                                                    bool expected_acked) {
  static const CachedStatement stmt(Update(td::table).set(td::acked, bool_param(0)).where(unacked_delivery(1, 2, 3, 4)));
  return stmt.bind(d, Args::of(BindValue::boolean(acked), text(std::move(topic)), text(std::move(subscription_name)),
                               text(std::move(message_id)), BindValue::boolean(expected_acked)));
}

Result<Statement> update_topic_deliveries_set_lease_expires_at(Dialect d, int64_t lease_expires_at,
                                                               std::string topic, std::string subscription_name,
                                                               std::string message_id, bool expected_acked) {
  static const CachedStatement stmt(
      Update(td::table).set(td::lease_expires_at, i64_param(0)).where(unacked_delivery(1, 2, 3, 4)));
  return stmt.bind(d, Args::of(BindValue::i64(lease_expires_at), text(std::move(topic)),
                               text(std::move(subscription_name)), text(std::move(message_id)),
                               BindValue::boolean(expected_acked)));
}

Result<Statement> delete_from_topic_deliveries_by_message_id(Dialect d, std::vector<std::string> message_ids) {
  static const CachedStatement stmt(Delete(td::table).where(in_list(col(td::message_id), 0, T::TextList)));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(message_ids))));
}

Result<Statement> upsert_topic_subscriptions(Dialect d, const TopicSubscriptionRow& row) {
  // Slots 0-11: the inserted row; 12-15: the optional values again, NULL when absent, for the
  // SET list, which assigns every column.
  static const CachedStatement stmt(Insert(ts::table)
                                        .field(ts::topic, T::Text)
                                        .field(ts::subscription_name, T::Text)
                                        .field(ts::task_name, T::Text)
                                        .field(ts::queue, T::Text)
                                        .field(ts::active, T::Bool)
                                        .field(ts::durable, T::Bool)
                                        .optional_field(ts::owner_worker_id, T::Text)
                                        .field(ts::created_at, T::Int64)
                                        .optional_field(ts::priority, T::Int32)
                                        .optional_field(ts::max_retries, T::Int32)
                                        .optional_field(ts::timeout_ms, T::Int64)
                                        .field(ts::mode, T::Text)
                                        .on_conflict_do_update({ts::topic, ts::subscription_name},
                                                               {{ts::task_name, text_param(2), std::nullopt},
                                                                {ts::queue, text_param(3), std::nullopt},
                                                                {ts::durable, bool_param(5), std::nullopt},
                                                                {ts::owner_worker_id, text_param(12), std::nullopt},
                                                                {ts::priority, i32_param(13), std::nullopt},
                                                                {ts::max_retries, i32_param(14), std::nullopt},
                                                                {ts::timeout_ms, i64_param(15), std::nullopt},
                                                                {ts::mode, text_param(11), std::nullopt}}));
  return stmt.bind(d, Args::of(text(row.topic), text(row.subscription_name), text(row.task_name), text(row.queue),
                               BindValue::boolean(row.active), BindValue::boolean(row.durable),
                               text_if(row.owner_worker_id), BindValue::i64(row.created_at), i32_if(row.priority),
                               i32_if(row.max_retries), i64_if(row.timeout_ms), text(row.mode),
                               text_or_null(row.owner_worker_id), i32_or_null(row.priority),
                               i32_or_null(row.max_retries), i64_or_null(row.timeout_ms)));
}

Result<Statement> update_topic_subscriptions_set_cursor(Dialect d, std::string cursor, std::string topic,
                                                        std::string subscription_name, std::string mode) {
  static const CachedStatement stmt(
      Update(ts::table)
          .set(ts::cursor, text_param(0))
          .where(all_of({col_eq(ts::topic, 1, T::Text), col_eq(ts::subscription_name, 2, T::Text),
                         col_eq(ts::mode, 3, T::Text),
                         or_(is_null(col(ts::cursor)), lt(bytewise(col(ts::cursor)), text_param(0)))})));
  return stmt.bind(d, Args::of(text(std::move(cursor)), text(std::move(topic)), text(std::move(subscription_name)),
                               text(std::move(mode))));
}

Result<Statement> update_topic_subscriptions_set_active(Dialect d, bool active, std::string topic,
                                                        std::string subscription_name) {
  static const CachedStatement stmt(Update(ts::table).set(ts::active, bool_param(0)).where(subscription_key(1, 2)));
  return stmt.bind(d, Args::of(BindValue::boolean(active), text(std::move(topic)), text(std::move(subscription_name))));
}

Result<Statement> delete_from_topic_subscriptions_by_owner_worker_id_created_at(Dialect d,
                                                                                std::vector<std::string> live_workers,
                                                                                int64_t cutoff) {
  static const CachedStatement stmt(
      Delete(ts::table)
          .where(all_of({is_not_null(col(ts::owner_worker_id)), not_in_list(col(ts::owner_worker_id), 0, T::TextList),
                         lt(col(ts::created_at), i64_param(1)), col_eq(ts::durable, 2, T::Bool)})));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(live_workers)), BindValue::i64(cutoff),
                               BindValue::boolean(false)));
}

Result<Statement> delete_from_topic_subscriptions_by_topic_subscription_name(Dialect d, std::string topic,
                                                                             std::string subscription_name) {
  static const CachedStatement stmt(Delete(ts::table).where(subscription_key(0, 1)));
  return stmt.bind(d, Args::of(text(std::move(topic)), text(std::move(subscription_name))));
}

// ---- reads

Result<Statement> select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode(
    Dialect d, std::string topic, std::string subscription_name, std::string mode) {
  static const CachedStatement stmt(subscription_by_key_and_mode(ts::subscription_name));
  return stmt.bind(d, Args::of(text(std::move(topic)), text(std::move(subscription_name)), text(std::move(mode)),
                               BindValue::i64(1)));
}

Result<Statement> select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined(
    Dialect d, std::string subscription_name, std::string topic, int64_t now, int64_t limit) {
  static const CachedStatement stmt(
      Select(LeftJoin{tm::table, td::table,
                      all_of({eq(col(td::topic), col(tm::topic)), col_eq(td::subscription_name, 0, T::Text),
                              eq(col(td::message_id), col(tm::id))})})
          .columns(topic_message_columns())
          .where(and_(col_eq(tm::topic, 1, T::Text),
                      or_(is_null(col(td::message_id)),
                          and_(col_eq(td::acked, 2, T::Bool), le(col(td::lease_expires_at), i64_param(3))))))
          .order_by({asc(tm::id)})
          .limit(4));
  return stmt.bind(d, Args::of(text(std::move(subscription_name)), text(std::move(topic)), BindValue::boolean(false),
                               BindValue::i64(now), BindValue::i64(limit)));
}

Result<Statement> select_topic_subscriptions_cursor_by_topic_subscription_name_mode(Dialect d, std::string topic,
                                                                                    std::string subscription_name,
                                                                                    std::string mode) {
  static const CachedStatement stmt(subscription_by_key_and_mode(ts::cursor));
  return stmt.bind(d, Args::of(text(std::move(topic)), text(std::move(subscription_name)), text(std::move(mode)),
                               BindValue::i64(1)));
}

Result<Statement> select_topic_subscriptions_topic_subscription_name_cursor_by_mode(Dialect d, std::string mode) {
  static const CachedStatement stmt(subscriptions_of_mode(cols({ts::topic, ts::subscription_name, ts::cursor})));
  return stmt.bind(d, Args::of(text(std::move(mode))));
}

Result<Statement> select_topic_subscriptions_topic_cursor_by_mode(Dialect d, std::string mode) {
  static const CachedStatement stmt(subscriptions_of_mode(cols({ts::topic, ts::cursor})));
  return stmt.bind(d, Args::of(text(std::move(mode))));
}

Result<Statement> select_topic_subscriptions_topic_subscription_name_by_mode(Dialect d, std::string mode) {
  static const CachedStatement stmt(subscriptions_of_mode(cols({ts::topic, ts::subscription_name})));
  return stmt.bind(d, Args::of(text(std::move(mode))));
}

Result<Statement> select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc(
    Dialect d, std::string topic, bool active) {
  static const CachedStatement stmt(
      Select(ts::table)
          .columns(topic_subscription_columns())
          .where(and_(col_eq(ts::topic, 0, T::Text), col_eq(ts::active, 1, T::Bool)))
          .order_by({asc(ts::created_at), asc(ts::subscription_name)}));
  return stmt.bind(d, Args::of(text(std::move(topic)), BindValue::boolean(active)));
}

Result<Statement> select_topic_subscriptions_rows_all(Dialect d) {
  static const CachedStatement stmt(Select(ts::table).columns(topic_subscription_columns()));
  return stmt.bind(d, Args());
}

Result<Statement> select_topics_rows_all(Dialect d) {
  static const CachedStatement stmt(Select(tp::table).columns(topic_columns()));
  return stmt.bind(d, Args());
}

Result<Statement> select_topics_rows_by_name(Dialect d, std::string name) {
  static const CachedStatement stmt(
      Select(tp::table).columns(topic_columns()).where(col_eq(tp::name, 0, T::Text)).limit(1));
  return stmt.bind(d, Args::of(text(std::move(name)), BindValue::i64(1)));
}

Result<Statement> select_topic_messages_ids_by_expires_at_notnull_expires_at(Dialect d, int64_t now, int64_t limit) {
  static const CachedStatement stmt(
      Select(tm::table)
          .columns({col(tm::id)})
          .where(and_(is_not_null(col(tm::expires_at)), le(col(tm::expires_at), i64_param(0))))
          .limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(now), BindValue::i64(limit)));
}

Result<Statement> select_topic_messages_ids_by_topic_id(Dialect d, std::string topic, std::string max_id,
                                                        int64_t limit) {
  static const CachedStatement stmt(Select(tm::table)
                                        .columns({col(tm::id)})
                                        .where(and_(col_eq(tm::topic, 0, T::Text), le(message_id_bytes(), text_param(1))))
                                        .limit(2));
  return stmt.bind(d, Args::of(text(std::move(topic)), text(std::move(max_id)), BindValue::i64(limit)));
}

Result<Statement> select_topic_messages_ids_by_topic_order_id_asc(Dialect d, std::string topic, int64_t limit) {
  static const CachedStatement stmt(Select(tm::table)
                                        .columns({col(tm::id)})
                                        .where(col_eq(tm::topic, 0, T::Text))
                                        .order_by({asc(tm::id)})
                                        .limit(1));
  return stmt.bind(d, Args::of(text(std::move(topic)), BindValue::i64(limit)));
}

Result<Statement> select_topic_deliveries_topic_subscription_name_all(Dialect d) {
  static const CachedStatement stmt(Select(td::table).distinct().columns(cols({td::topic, td::subscription_name})));
  return stmt.bind(d, Args());
}

Result<Statement> select_topic_deliveries_message_id_by_topic_message_id_acked_grouped(
    Dialect d, std::string topic, std::vector<std::string> message_ids, bool acked) {
  static const CachedStatement stmt(
      Select(td::table)
          .columns({col(td::message_id), count_star()})
          .where(all_of({col_eq(td::topic, 0, T::Text), in_list(col(td::message_id), 1, T::TextList),
                         col_eq(td::acked, 2, T::Bool)}))
          .group_by({col(td::message_id)}));
  return stmt.bind(d, Args::of(text(std::move(topic)), BindValue::text_list(std::move(message_ids)),
                               BindValue::boolean(acked)));
}

Result<Statement> select_topic_messages_by_filter(Dialect d, std::string topic, std::optional<std::string> cursor,
                                                  int64_t limit) {
  static const CachedStatement stmt(Select(tm::table)
                                        .columns(topic_message_columns())
                                        .where(messages_after_cursor())
                                        .order_by({asc(message_id_bytes())})
                                        .limit(2));
  return stmt.bind(d, Args::of(text(std::move(topic)), text_if(cursor), BindValue::i64(limit)));
}

Result<Statement> select_topic_messages_count_min_created_at_by_filter(Dialect d, std::string topic,
                                                                       std::optional<std::string> cursor,
                                                                       int64_t limit) {
  static const CachedStatement stmt(Select(tm::table)
                                        .columns({count_star(), min(col(tm::created_at))})
                                        .where(messages_after_cursor())
                                        .limit(2));
  return stmt.bind(d, Args::of(text(std::move(topic)), text_if(cursor), BindValue::i64(limit)));
}

}  // namespace korvel::sql
