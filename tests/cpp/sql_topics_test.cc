// Golden texts and bind lists of the topic statements, in both dialects.
#include <gtest/gtest.h>

#include "core/sql/statements/topics.h"
#include "tests/cpp/sql_golden.h"

namespace korvel::sql {
namespace {

using namespace golden;  // NOLINT
// The table-driven tests hand the dialect to each builder as an argument. These two constants
// serve the tests that name a dialect themselves, the append floor and the sample loop.
constexpr Dialect kPg = Dialect::Postgres;
constexpr Dialect kLite = Dialect::Sqlite;

// Both whole-row subscription listings splice in this list, so a column added, dropped or moved in
// either select has to be matched here. It holds 13 columns, one more than the registration insert
// writes: `cursor` is absent from that insert and is set by its own update.
const std::string kSubColumns =
    R"("topic_subscriptions"."topic", "topic_subscriptions"."subscription_name", "topic_subscriptions"."task_name", )"
    R"("topic_subscriptions"."queue", "topic_subscriptions"."active", "topic_subscriptions"."durable", )"
    R"("topic_subscriptions"."owner_worker_id", "topic_subscriptions"."created_at", "topic_subscriptions"."priority", )"
    R"("topic_subscriptions"."max_retries", "topic_subscriptions"."timeout_ms", "topic_subscriptions"."mode", )"
    R"("topic_subscriptions"."cursor")";
// Shared by the delivery read and both log reads. The table prefix matters in the delivery read,
// where the joined `topic_deliveries` has a `topic` column too and a bare name would be ambiguous.
const std::string kMessageColumns =
    R"("topic_messages"."id", "topic_messages"."topic", "topic_messages"."payload", "topic_messages"."metadata", )"
    R"("topic_messages"."notes", "topic_messages"."created_at", "topic_messages"."expires_at")";
const std::string kTopicColumns =
    R"("topics"."name", "topics"."mode", "topics"."retention_ms", "topics"."created_at")";
// Numbering starts at $2 because ack and nack each bind one SET value first; an update setting two
// columns could not reuse this text. Both cases bind false to $5, so only a delivery not yet acked
// matches: a second ack changes no row, and a nack cannot reopen an acked delivery.
const std::string kDeliveryKey =
    R"(WHERE ((("topic_deliveries"."topic" = $2) AND (("topic_deliveries"."subscription_name" = $3) AND )"
    R"(("topic_deliveries"."message_id" = $4))) AND ("topic_deliveries"."acked" = $5)))";

// Builds the row for both registration cases. `active` is not set here, yet the expected inserts
// bind true for it. With `with_options` false the four optional fields stay empty, which the cases
// expect as DEFAULT in the insert and as typed nulls in the update.
TopicSubscriptionRow registration(bool with_options) {
  TopicSubscriptionRow s;
  s.topic = "t";
  s.subscription_name = "s";
  s.task_name = "task";
  s.queue = "q";
  s.durable = true;
  s.created_at = 10;
  s.mode = "fanout";
  if (with_options) {
    s.owner_worker_id = "w";
    // `priority` and `max_retries` have the same bind type, so their different values, 3 and 4,
    // are what would reveal the two being swapped.
    s.priority = 3;
    s.max_retries = 4;
    s.timeout_ms = 5000;
  }
  return s;
}

// On conflict, only the columns listed after DO UPDATE SET change. Declaring a topic again
// therefore keeps its `created_at`, and registering again keeps `created_at`, `active` and
// `cursor`, so a paused subscription stays paused. The lease case adds to `attempts` instead of
// overwriting it: the first lease stores 1, and a second one on the same key makes it 1 + 1 = 2.
TEST(SqlTopicsGolden, Upserts) {
  // The update half binds its values anew, so full registration needs 12 + 8 = 20 binds. An absent
  // option takes no placeholder in the insert, which shifts all later numbers: without options the
  // insert uses $1 to $8 and the update starts at $9, ending at $16. The update still binds a null
  // for each absent option, clearing what was stored. SQLite does not accept DEFAULT inside
  // VALUES, hence its separate texts with a shorter column list; the binds are the same in both
  // dialects.
  const std::vector<Case> cases = {
      {"declare", [](Dialect d) { return upsert_topics(d, {"t", "log", 1000, 7}); },
       R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, $3, $4) )"
       R"(ON CONFLICT ("name") DO UPDATE SET "mode" = $5, "retention_ms" = $6)",
       {t("t"), t("log"), i64(1000), i64(7), t("log"), i64(1000)}},
      // Without a retention the stored one is replaced by NULL; the insert leaves the column out.
      {"declare without retention", [](Dialect d) { return upsert_topics(d, {"t", "log", std::nullopt, 7}); },
       R"(INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at") VALUES ($1, $2, DEFAULT, $3) )"
       R"(ON CONFLICT ("name") DO UPDATE SET "mode" = $4, "retention_ms" = $5)",
       {t("t"), t("log"), i64(7), t("log"), null(BindType::Int64)},
       "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES (?, ?, ?) ON CONFLICT (`name`) DO UPDATE SET "
       "`mode` = ?, `retention_ms` = ?"},
      {"lease", [](Dialect d) { return upsert_topic_deliveries(d, {"t", "s", "m", false, 1, 130, 100}); },
       R"(INSERT INTO "topic_deliveries" ("topic", "subscription_name", "message_id", "acked", "attempts", )"
       R"("lease_expires_at", "delivered_at") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("topic", )"
       R"("subscription_name", "message_id") DO UPDATE SET "acked" = $8, "attempts" = ("topic_deliveries"."attempts" )"
       R"(+ $9), "lease_expires_at" = $10, "delivered_at" = $11)",
       {t("t"), t("s"), t("m"), b(false), i32(1), i64(130), i64(100), b(false), i32(1), i64(130), i64(100)}},
      {"register with every option", [](Dialect d) { return upsert_topic_subscriptions(d, registration(true)); },
       R"(INSERT INTO "topic_subscriptions" ("topic", "subscription_name", "task_name", "queue", "active", "durable", )"
       R"("owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms", "mode") VALUES ($1, $2, $3, $4, )"
       R"($5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT ("topic", "subscription_name") DO UPDATE SET )"
       R"("task_name" = $13, "queue" = $14, "durable" = $15, "owner_worker_id" = $16, "priority" = $17, )"
       R"("max_retries" = $18, "timeout_ms" = $19, "mode" = $20)",
       {t("t"), t("s"), t("task"), t("q"), b(true), b(true), t("w"), i64(10), i32(3), i32(4), i64(5000), t("fanout"),
        t("task"), t("q"), b(true), t("w"), i32(3), i32(4), i64(5000), t("fanout")}},
      {"register durable without options", [](Dialect d) { return upsert_topic_subscriptions(d, registration(false)); },
       R"(INSERT INTO "topic_subscriptions" ("topic", "subscription_name", "task_name", "queue", "active", "durable", )"
       R"("owner_worker_id", "created_at", "priority", "max_retries", "timeout_ms", "mode") VALUES ($1, $2, $3, $4, )"
       R"($5, $6, DEFAULT, $7, DEFAULT, DEFAULT, DEFAULT, $8) ON CONFLICT ("topic", "subscription_name") DO UPDATE )"
       R"(SET "task_name" = $9, "queue" = $10, "durable" = $11, "owner_worker_id" = $12, "priority" = $13, )"
       R"("max_retries" = $14, "timeout_ms" = $15, "mode" = $16)",
       {t("t"), t("s"), t("task"), t("q"), b(true), b(true), i64(10), t("fanout"), t("task"), t("q"), b(true),
        null(BindType::Text), null(BindType::Int32), null(BindType::Int32), null(BindType::Int64), t("fanout")},
       "INSERT INTO `topic_subscriptions` (`topic`, `subscription_name`, `task_name`, `queue`, `active`, `durable`, "
       "`created_at`, `mode`) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`topic`, `subscription_name`) DO UPDATE "
       "SET `task_name` = ?, `queue` = ?, `durable` = ?, `owner_worker_id` = ?, `priority` = ?, `max_retries` = ?, "
       "`timeout_ms` = ?, `mode` = ?"},
  };
  for (const Case& c : cases) check(c);
}

// Nack writes a lease expiry of 0 rather than deleting the delivery row. The delivery read accepts
// unacked rows whose expiry is at or before the current time, so the message can be handed out
// again at once, and its attempt count survives.
TEST(SqlTopicsGolden, MessageAndDeliveryWrites) {
  // PostgreSQL binds an id list as one array, so the purge text is the same for any number of ids.
  // SQLite needs a placeholder per id: three ids give `IN (?, ?, ?)` and three binds, which is why
  // those cases carry a second bind list. An empty list must delete nothing: `= ANY` over an empty
  // array is false for every row, and SQLite gets the constant `1=0` with no binds.
  const std::vector<Case> cases = {
      {"publish bare",
       [](Dialect d) {
         // Metadata, notes and expiry are absent, so four of the seven fields are bound and the
         // rest fall to their column defaults.
         return insert_into_topic_messages(d, {"m", "t", Bytes{9}, std::nullopt, std::nullopt, 5, std::nullopt});
       },
       R"(INSERT INTO "topic_messages" ("id", "topic", "payload", "metadata", "notes", "created_at", "expires_at") )"
       R"(VALUES ($1, $2, $3, DEFAULT, DEFAULT, $4, DEFAULT))",
       {t("m"), t("t"), BindValue::blob({9}), i64(5)},
       "INSERT INTO `topic_messages` (`id`, `topic`, `payload`, `created_at`) VALUES (?, ?, ?, ?)"},
      {"ack", [](Dialect d) { return update_topic_deliveries_set_acked(d, true, "t", "s", "m", false); },
       R"(UPDATE "topic_deliveries" SET "acked" = $1 )" + kDeliveryKey, {b(true), t("t"), t("s"), t("m"), b(false)}},
      {"nack", [](Dialect d) { return update_topic_deliveries_set_lease_expires_at(d, 0, "t", "s", "m", false); },
       R"(UPDATE "topic_deliveries" SET "lease_expires_at" = $1 )" + kDeliveryKey,
       {i64(0), t("t"), t("s"), t("m"), b(false)}},
      {"purge messages", [](Dialect d) { return delete_from_topic_messages_by_id(d, {"a", "b", "c"}); },
       R"(DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1)))", {BindValue::text_list({"a", "b", "c"})},
       "DELETE FROM `topic_messages` WHERE (`topic_messages`.`id` IN (?, ?, ?))", BindList{t("a"), t("b"), t("c")}},
      {"purge no message", [](Dialect d) { return delete_from_topic_messages_by_id(d, {}); },
       R"(DELETE FROM "topic_messages" WHERE ("topic_messages"."id" = ANY($1)))", {BindValue::text_list({})},
       "DELETE FROM `topic_messages` WHERE (1=0)", BindList{}},
      {"purge deliveries", [](Dialect d) { return delete_from_topic_deliveries_by_message_id(d, {"a"}); },
       R"(DELETE FROM "topic_deliveries" WHERE ("topic_deliveries"."message_id" = ANY($1)))",
       {BindValue::text_list({"a"})}, "DELETE FROM `topic_deliveries` WHERE (`topic_deliveries`.`message_id` IN (?))",
       BindList{t("a")}},
  };
  for (const Case& c : cases) check(c);
}

// A cursor bounds the next id only when it has the id form and lies below the id space's last
// millisecond.
const std::string kPgCursorBounds =
    R"(("topic_subscriptions"."cursor" COLLATE "C" < 'ffffffff-ffff') AND ("topic_subscriptions"."cursor" ~ )"
    R"('^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'))";
// SQLite has no built-in regular expression match, so GLOB spells out every hex digit of the same
// version 7 UUID form. Both patterns are case-sensitive and reject upper-case digits. The upper
// bound works on the leading text: an id starting `ffffffff-fffe-7` sorts below `ffffffff-ffff`
// and counts, while one starting `ffffffff-ffff-7` is longer than the bound it begins with, sorts
// above it and is ignored. A NULL cursor makes the condition NULL, so that subscription is
// skipped. Change this together with the PostgreSQL text.
const std::string kLiteCursorBounds =
    "(`topic_subscriptions`.`cursor` < 'ffffffff-ffff') AND (`topic_subscriptions`.`cursor` GLOB "
    "'[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-7[0-9a-f][0-9a-f]"
    "[0-9a-f]-[89ab][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
    "[0-9a-f][0-9a-f][0-9a-f]')";

// The floor has two parts because messages can be purged while cursors remain. Log reads fetch ids
// strictly above the cursor, so a message stored at or below a cursor would never reach that
// subscription, even if the topic's table were empty. The builder takes no dialect and yields
// SQLite text only.
TEST(SqlTopicsGolden, AppendAboveTheFloor) {
  // Unlike the bare publish, absent fields are bound as typed nulls here. The column list and
  // numbering thus stay fixed, with the mode at ?8 whichever fields are set.
  const Statement s = insert_into_topic_messages_above_floor({"m", "t", Bytes{9}, std::nullopt, "n", 5, std::nullopt});
  // The check and the insert are one statement, so no other write can slip between them. The CASE
  // has no ELSE: if a message or a usable log cursor is at or above ?1, the id becomes NULL, and
  // OR IGNORE skips the row instead of failing when the column is NOT NULL. An id equal to the
  // newest one is refused too, since the test is `>=`.
  EXPECT_EQ(s.text(),
            "INSERT OR IGNORE INTO `topic_messages` (`id`, `topic`, `payload`, `metadata`, `notes`, `created_at`, "
            "`expires_at`) VALUES (CASE WHEN (NOT EXISTS (SELECT 1 FROM `topic_messages` WHERE "
            "((`topic_messages`.`topic` = ?2) AND (`topic_messages`.`id` >= ?1)))) AND (NOT EXISTS (SELECT 1 FROM "
            "`topic_subscriptions` WHERE (((`topic_subscriptions`.`topic` = ?2) AND (`topic_subscriptions`.`mode` = ?8)) "
            "AND (`topic_subscriptions`.`cursor` >= ?1) AND " +
                kLiteCursorBounds + "))) THEN ?1 END, ?2, ?3, ?4, ?5, ?6, ?7)");
  // Numbered placeholders let the id and the topic appear three times each while being bound once.
  // Seven row values come first, then the mode `log`, which the builder supplies itself.
  EXPECT_EQ(s.binds(), (BindList{t("m"), t("t"), BindValue::blob({9}), BindValue::null(BindType::Text), t("n"), i64(5),
                                 BindValue::null(BindType::Int64), t("log")}));
}

// Reads the same two limits that the guarded append tests: the highest usable cursor of the
// topic's log subscriptions and its newest message id. As scalar subqueries they come back in a
// single row, and either one is NULL when nothing qualifies, such as for a topic with no messages.
TEST(SqlTopicsGolden, AppendFloor) {
  const Statement pg = select_topic_log_floor(kPg, "t");
  // COLLATE "C" makes PostgreSQL compare cursors byte by byte whatever the database locale, which
  // matches SQLite's default text comparison.
  EXPECT_EQ(pg.text(),
            R"(SELECT (SELECT max("topic_subscriptions"."cursor" COLLATE "C") FROM "topic_subscriptions" WHERE )"
            R"((("topic_subscriptions"."topic" = $1) AND ("topic_subscriptions"."mode" = $2)) AND )" +
                kPgCursorBounds +
                R"(), (SELECT "topic_messages"."id" FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) ORDER BY )"
                R"("topic_messages"."id" DESC LIMIT 1))");
  // Both subqueries refer to $1, so the topic is bound once.
  EXPECT_EQ(pg.binds(), (BindList{t("t"), t("log")}));
  EXPECT_EQ(select_topic_log_floor(kLite, "t").text(),
            "SELECT (SELECT max(`topic_subscriptions`.`cursor`) FROM `topic_subscriptions` WHERE "
            "((`topic_subscriptions`.`topic` = ?1) AND (`topic_subscriptions`.`mode` = ?2)) AND " +
                kLiteCursorBounds +
                "), (SELECT `topic_messages`.`id` FROM `topic_messages` WHERE (`topic_messages`.`topic` = ?1) ORDER BY "
                "`topic_messages`.`id` DESC LIMIT 1)");
}

// The cursor update only moves forward. The new value is bound twice, as the SET value and as the
// bound to compare with: moving to m9 succeeds from NULL or m3, but matches no row when the cursor
// is already m9. A replayed or late commit therefore cannot rewind a subscription.
TEST(SqlTopicsGolden, SubscriptionWrites) {
  // Works for both sweep cases because the PostgreSQL worker list is a single bind whatever its
  // length, leaving $2 and $3 in place. Its closing parentheses match ones opened in the cases.
  const std::string sweep_tail =
      R"( AND ("topic_subscriptions"."created_at" < $2)) AND ("topic_subscriptions"."durable" = $3)))";
  // The sweep removes subscriptions whose owner is not among the listed workers and which were
  // created before the cutoff; one created at exactly 40 stays. With no workers listed, the owner
  // test is true for every row (`1=1` in SQLite, `!= ALL` of an empty array in PostgreSQL). The IS
  // NOT NULL test is then all that keeps subscriptions without an owner from being swept.
  const std::vector<Case> cases = {
      {"cursor", [](Dialect d) { return update_topic_subscriptions_set_cursor(d, "m9", "t", "s"); },
       R"(UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE (((("topic_subscriptions"."topic" = $2) AND )"
       R"(("topic_subscriptions"."subscription_name" = $3)) AND ("topic_subscriptions"."mode" = $4)) AND )"
       R"((("topic_subscriptions"."cursor" IS NULL) OR ("topic_subscriptions"."cursor" COLLATE "C" < $5))))",
       {t("m9"), t("t"), t("s"), t("log"), t("m9")}},
      {"pause", [](Dialect d) { return update_topic_subscriptions_set_active(d, false, "t", "s"); },
       R"(UPDATE "topic_subscriptions" SET "active" = $1 WHERE (("topic_subscriptions"."topic" = $2) AND )"
       R"(("topic_subscriptions"."subscription_name" = $3)))",
       {b(false), t("t"), t("s")}},
      {"unsubscribe", [](Dialect d) { return delete_from_topic_subscriptions_by_topic_subscription_name(d, "t", "s"); },
       R"(DELETE FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $1) AND )"
       R"(("topic_subscriptions"."subscription_name" = $2)))",
       {t("t"), t("s")}},
      // The ephemeral sweep never removes a durable subscription.
      {"ephemeral sweep",
       [](Dialect d) { return delete_from_topic_subscriptions_by_owner_worker_id_created_at(d, {"w1", "w2"}, 40); },
       R"(DELETE FROM "topic_subscriptions" WHERE (((("topic_subscriptions"."owner_worker_id" IS NOT NULL) AND )"
       R"(("topic_subscriptions"."owner_worker_id" != ALL($1))))" + sweep_tail,
       {BindValue::text_list({"w1", "w2"}), i64(40), b(false)},
       "DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
       "(`topic_subscriptions`.`owner_worker_id` NOT IN (?, ?))) AND (`topic_subscriptions`.`created_at` < ?)) AND "
       "(`topic_subscriptions`.`durable` = ?))",
       BindList{t("w1"), t("w2"), i64(40), b(false)}},
      {"ephemeral sweep, no live worker",
       [](Dialect d) { return delete_from_topic_subscriptions_by_owner_worker_id_created_at(d, {}, 40); },
       R"(DELETE FROM "topic_subscriptions" WHERE (((("topic_subscriptions"."owner_worker_id" IS NOT NULL) AND )"
       R"(("topic_subscriptions"."owner_worker_id" != ALL($1))))" + sweep_tail,
       {BindValue::text_list({}), i64(40), b(false)},
       "DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND (1=1)) "
       "AND (`topic_subscriptions`.`created_at` < ?)) AND (`topic_subscriptions`.`durable` = ?))",
       BindList{i64(40), b(false)}},
  };
  for (const Case& c : cases) check(c);
}

// A message is deliverable if the subscription has no delivery row for it, or has an unacked one
// whose lease has run out. With a lease expiring at 130, a read at 100 skips the message and a
// read at 130 returns it. The subscription name is matched in the ON clause; in WHERE it would
// discard the unmatched rows, and messages never leased would not be found.
TEST(SqlTopicsGolden, LeaseAndLogReads) {
  // Topic and subscription name are the conflict key of the registration upsert, so at most one
  // row can match. The limit is a bind as well, which is why the cases end with `i64(1)`.
  const std::string key_mode =
      R"( FROM "topic_subscriptions" WHERE ((("topic_subscriptions"."topic" = $1) AND )"
      R"(("topic_subscriptions"."subscription_name" = $2)) AND ("topic_subscriptions"."mode" = $3)) LIMIT $4)";
  // Without a cursor the id condition disappears and the limit moves from $3 to $2. With one, the
  // comparison is strict, so m3 itself is not read again. In the lag query the limit applies to
  // the single aggregate row, not to the messages counted.
  const std::vector<Case> cases = {
      {"subscription check",
       [](Dialect d) {
         // The mode is not a parameter: the builder binds `log`, so a fanout subscription of the
         // same name gives no row.
         return select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode(d, "t", "s");
       },
       R"(SELECT "topic_subscriptions"."subscription_name")" + key_mode, {t("t"), t("s"), t("log"), i64(1)}},
      {"deliverable messages",
       [](Dialect d) {
         // The subscription comes before the topic here, the reverse of the neighbouring builders,
         // following the bind order: the join condition takes $1 and the WHERE clause $2. Both are
         // strings, so swapping them would still compile.
         return select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined(
             d, "s", "t", 100, 5);
       },
       "SELECT " + kMessageColumns +
           R"( FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = )"
           R"("topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND )"
           R"(("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = $2) AND )"
           R"((("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND )"
           R"(("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."id" ASC LIMIT $5)",
       {t("s"), t("t"), b(false), i64(100), i64(5)}},
      {"cursor lookup",
       [](Dialect d) { return select_topic_subscriptions_cursor_by_topic_subscription_name_mode(d, "t", "s"); },
       R"(SELECT "topic_subscriptions"."cursor")" + key_mode, {t("t"), t("s"), t("log"), i64(1)}},
      {"log read from the start", [](Dialect d) { return select_topic_messages_by_filter(d, "t", std::nullopt, 10); },
       "SELECT " + kMessageColumns +
           R"( FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) ORDER BY "topic_messages"."id" COLLATE "C" ASC )"
           R"(LIMIT $2)",
       {t("t"), i64(10)}},
      {"log read after cursor", [](Dialect d) { return select_topic_messages_by_filter(d, "t", "m3", 10); },
       "SELECT " + kMessageColumns +
           R"( FROM "topic_messages" WHERE (("topic_messages"."topic" = $1) AND ("topic_messages"."id" COLLATE "C" > $2)) )"
           R"(ORDER BY "topic_messages"."id" COLLATE "C" ASC LIMIT $3)",
       {t("t"), t("m3"), i64(10)}},
      {"log lag", [](Dialect d) { return select_topic_messages_count_min_created_at_by_filter(d, "t", "m3", 1); },
       R"(SELECT COUNT(*), min("topic_messages"."created_at") FROM "topic_messages" WHERE )"
       R"((("topic_messages"."topic" = $1) AND ("topic_messages"."id" COLLATE "C" > $2)) LIMIT $3)",
       {t("t"), t("m3"), i64(1)}},
      {"log subscriptions with cursors",
       [](Dialect d) { return select_topic_subscriptions_topic_subscription_name_cursor_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."subscription_name", )"
       R"("topic_subscriptions"."cursor" FROM "topic_subscriptions" WHERE ("topic_subscriptions"."mode" = $1))",
       {t("log")}},
  };
  for (const Case& c : cases) check(c);
}

// The purge reads select ids under a limit, and the deletes by id take such lists, so a purge can
// go in batches. "read by all" includes its bound, unlike the log read: a cursor at m5 means m5
// has been read, so it may go as well. Messages without an expiry are excluded from the expired
// read.
TEST(SqlTopicsGolden, ListingsAndPurgeReads) {
  // Ack counts group only acked deliveries, so a message nobody has acked is missing from the
  // result rather than listed with 0. For two ids PostgreSQL binds three values and SQLite four.
  const std::vector<Case> cases = {
      {"active subscriptions",
       [](Dialect d) {
         // The name breaks ties between subscriptions created at the same time, keeping the order
         // stable. Registering again leaves `created_at` alone, so a subscription also keeps its
         // place.
         return select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc(d, "t");
       },
       "SELECT " + kSubColumns +
           R"( FROM "topic_subscriptions" WHERE (("topic_subscriptions"."topic" = $1) AND )"
           R"(("topic_subscriptions"."active" = $2)) ORDER BY "topic_subscriptions"."created_at" ASC, )"
           R"("topic_subscriptions"."subscription_name" ASC)",
       {t("t"), b(true)}},
      {"all subscriptions", [](Dialect d) { return select_topic_subscriptions_rows_all(d); },
       "SELECT " + kSubColumns + R"( FROM "topic_subscriptions")", {}},
      {"all topics", [](Dialect d) { return select_topics_rows_all(d); }, "SELECT " + kTopicColumns + R"( FROM "topics")",
       {}},
      {"topic by name", [](Dialect d) { return select_topics_rows_by_name(d, "t"); },
       "SELECT " + kTopicColumns + R"( FROM "topics" WHERE ("topics"."name" = $1) LIMIT $2)", {t("t"), i64(1)}},
      {"log cursors", [](Dialect d) { return select_topic_subscriptions_topic_cursor_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."cursor" FROM "topic_subscriptions" WHERE )"
       R"(("topic_subscriptions"."mode" = $1))",
       {t("log")}},
      {"expired", [](Dialect d) { return select_topic_messages_ids_by_expires_at_notnull_expires_at(d, 100, 10000); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE (("topic_messages"."expires_at" IS NOT NULL) AND )"
       R"(("topic_messages"."expires_at" <= $1)) LIMIT $2)",
       {i64(100), i64(10000)}},
      {"read by all", [](Dialect d) { return select_topic_messages_ids_by_topic_id(d, "t", "m5", 7); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE (("topic_messages"."topic" = $1) AND )"
       R"(("topic_messages"."id" COLLATE "C" <= $2)) LIMIT $3)",
       {t("t"), t("m5"), i64(7)}},
      {"delivery pairs", [](Dialect d) { return select_topic_deliveries_topic_subscription_name_all(d); },
       R"(SELECT DISTINCT "topic_deliveries"."topic", "topic_deliveries"."subscription_name" FROM "topic_deliveries")",
       {}},
      {"log subscriptions", [](Dialect d) { return select_topic_subscriptions_topic_subscription_name_by_mode(d); },
       R"(SELECT "topic_subscriptions"."topic", "topic_subscriptions"."subscription_name" FROM "topic_subscriptions" )"
       R"(WHERE ("topic_subscriptions"."mode" = $1))",
       {t("log")}},
      {"oldest", [](Dialect d) { return select_topic_messages_ids_by_topic_order_id_asc(d, "t", 7); },
       R"(SELECT "topic_messages"."id" FROM "topic_messages" WHERE ("topic_messages"."topic" = $1) ORDER BY )"
       R"("topic_messages"."id" ASC LIMIT $2)",
       {t("t"), i64(7)}},
      {"ack counts",
       [](Dialect d) { return select_topic_deliveries_message_id_by_topic_message_id_acked_grouped(d, "t", {"a", "b"}); },
       R"(SELECT "topic_deliveries"."message_id", COUNT(*) FROM "topic_deliveries" WHERE )"
       R"(((("topic_deliveries"."topic" = $1) AND ("topic_deliveries"."message_id" = ANY($2))) AND )"
       R"(("topic_deliveries"."acked" = $3)) GROUP BY "topic_deliveries"."message_id")",
       {t("t"), BindValue::text_list({"a", "b"}), b(true)},
       "SELECT `topic_deliveries`.`message_id`, COUNT(*) FROM `topic_deliveries` WHERE (((`topic_deliveries`.`topic` "
       "= ?) AND (`topic_deliveries`.`message_id` IN (?, ?))) AND (`topic_deliveries`.`acked` = ?)) GROUP BY "
       "`topic_deliveries`.`message_id`",
       BindList{t("t"), t("a"), t("b"), b(true)}},
  };
  for (const Case& c : cases) check(c);
}

// Checks only that each sample renders to something non-empty; the exact texts are the golden
// tests' job. A sample added to `topics_samples()` is covered without a change here.
TEST(SqlTopicsSamples, EverySampleRendersInBothDialects) {
  for (const StatementSample& s : topics_samples()) {
    // Puts the sample's name into any failure message. The dialect is not part of the trace.
    SCOPED_TRACE(s.name);
    for (Dialect d : {kPg, kLite}) {
      auto r = s.render(d);
      // Must be an ASSERT, since the next line dereferences the result. A failure ends the whole
      // test, leaving the remaining samples unrendered.
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_FALSE(r->empty());
    }
  }
}

}  // namespace
}  // namespace korvel::sql
