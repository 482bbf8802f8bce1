// Representative renderings of the topic statements.
#include "core/sql/statements/topics.h"

namespace korvel::sql {
namespace {

// Shared argument for the subscription upsert sample. Only the fields assigned below are set, so
// the others keep what `TopicSubscriptionRow` gives them by default; a field added to the row type
// reaches the sample with that default until it is assigned here.
TopicSubscriptionRow subscription() {
  TopicSubscriptionRow s;
  // Topic and subscription name repeat the "orders" and "billing" literals used by the samples
  // below, so the rendered statements read as one consistent data set.
  s.topic = "orders";
  s.subscription_name = "billing";
  s.task_name = "bill";
  s.queue = "default";
  s.owner_worker_id = "w1";
  s.created_at = 100;
  s.priority = 5;
  s.mode = "log";
  return s;
}

}  // namespace

// Pairs each statement name with a callable that builds the statement for a given dialect.
// Building the list renders nothing: the work happens when an entry is called, and its arguments
// are made afresh on each call. The lambdas capture nothing, so they stay valid after this
// function returns. The name string is typed separately from the call, so renaming a statement
// function means changing both.
std::vector<StatementSample> topics_samples() {
  std::vector<StatementSample> s = {
      {"upsert_topics", [](Dialect d) { return one(upsert_topics(d, {"orders", "log", 1000, 100})); }},
      {"insert_into_topic_messages",
       [](Dialect d) {
         // The row is filled by position, so the order here has to follow the member order of the
         // row type. The fifth value is absent, which makes this the rendering without that
         // optional field.
         return one(insert_into_topic_messages(d, {"m1", "orders", Bytes{1}, "{}", std::nullopt, 100, 200}));
       }},
      {"delete_from_topic_messages_by_id",
       [](Dialect d) { return one(delete_from_topic_messages_by_id(d, {"m1", "m2"})); }},
      {"upsert_topic_deliveries",
       [](Dialect d) { return one(upsert_topic_deliveries(d, {"orders", "billing", "m1", false, 1, 130, 100})); }},
      {"update_topic_deliveries_set_acked",
       [](Dialect d) { return one(update_topic_deliveries_set_acked(d, true, "orders", "billing", "m1", false)); }},
      {"update_topic_deliveries_set_lease_expires_at",
       [](Dialect d) {
         // The value to store comes first and the values after it pick the delivery, as in the
         // acked sample above. Here 0 is the new value, not a key.
         return one(update_topic_deliveries_set_lease_expires_at(d, 0, "orders", "billing", "m1", false));
       }},
      {"delete_from_topic_deliveries_by_message_id",
       [](Dialect d) { return one(delete_from_topic_deliveries_by_message_id(d, {"m1"})); }},
      {"upsert_topic_subscriptions", [](Dialect d) { return one(upsert_topic_subscriptions(d, subscription())); }},
      {"update_topic_subscriptions_set_cursor",
       [](Dialect d) { return one(update_topic_subscriptions_set_cursor(d, "m1", "orders", "billing")); }},
      {"update_topic_subscriptions_set_active",
       [](Dialect d) { return one(update_topic_subscriptions_set_active(d, false, "orders", "billing")); }},
      {"delete_from_topic_subscriptions_by_owner_worker_id_created_at",
       [](Dialect d) { return one(delete_from_topic_subscriptions_by_owner_worker_id_created_at(d, {"w1"}, 40)); }},
      {"delete_from_topic_subscriptions_by_topic_subscription_name",
       [](Dialect d) { return one(delete_from_topic_subscriptions_by_topic_subscription_name(d, "orders", "billing")); }},
      {"select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode",
       [](Dialect d) {
         // Although the name mentions mode, the caller passes just topic and subscription name, so
         // mode is not something a caller can choose.
         return one(select_topic_subscriptions_subscription_name_by_topic_subscription_name_mode(d, "orders", "billing"));
       }},
      {"select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined",
       [](Dialect d) {
         // Subscription name comes before topic here, the reverse of the neighbouring calls. Both
         // are strings, so swapping them would still compile and would bind each to the wrong
         // place.
         return one(select_topic_messages_rows_by_topic_message_id_null_acked_lease_expires_at_order_id_asc_joined(
             d, "billing", "orders", 100, 10));
       }},
      {"select_topic_subscriptions_cursor_by_topic_subscription_name_mode",
       [](Dialect d) {
         // Takes the same two keys in the same order as the subscription name lookup above, topic
         // first.
         return one(select_topic_subscriptions_cursor_by_topic_subscription_name_mode(d, "orders", "billing"));
       }},
      {"select_topic_subscriptions_topic_subscription_name_cursor_by_mode",
       [](Dialect d) { return one(select_topic_subscriptions_topic_subscription_name_cursor_by_mode(d)); }},
      {"select_topic_subscriptions_topic_cursor_by_mode",
       [](Dialect d) { return one(select_topic_subscriptions_topic_cursor_by_mode(d)); }},
      {"select_topic_subscriptions_topic_subscription_name_by_mode",
       [](Dialect d) { return one(select_topic_subscriptions_topic_subscription_name_by_mode(d)); }},
      {"select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc",
       [](Dialect d) {
         // The topic is the sole value supplied; the active condition and the two sort columns
         // named in the statement are not parameters.
         return one(
             select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc(d, "orders"));
       }},
      {"select_topic_subscriptions_rows_all", [](Dialect d) { return one(select_topic_subscriptions_rows_all(d)); }},
      {"select_topics_rows_all", [](Dialect d) { return one(select_topics_rows_all(d)); }},
      {"select_topics_rows_by_name", [](Dialect d) { return one(select_topics_rows_by_name(d, "orders")); }},
      {"select_topic_messages_ids_by_expires_at_notnull_expires_at",
       [](Dialect d) { return one(select_topic_messages_ids_by_expires_at_notnull_expires_at(d, 100, 10000)); }},
      {"select_topic_messages_ids_by_topic_id",
       [](Dialect d) { return one(select_topic_messages_ids_by_topic_id(d, "orders", "m1", 10000)); }},
      {"select_topic_messages_ids_by_topic_order_id_asc",
       [](Dialect d) { return one(select_topic_messages_ids_by_topic_order_id_asc(d, "orders", 10000)); }},
      {"select_topic_deliveries_topic_subscription_name_all",
       [](Dialect d) { return one(select_topic_deliveries_topic_subscription_name_all(d)); }},
      {"select_topic_deliveries_message_id_by_topic_message_id_acked_grouped",
       [](Dialect d) {
         // Two ids are passed so that the sample shows a list with more than one element, as the
         // delete by id sample does.
         return one(select_topic_deliveries_message_id_by_topic_message_id_acked_grouped(d, "orders", {"m1", "m2"}));
       }},
      {"select_topic_log_floor", [](Dialect d) { return one(select_topic_log_floor(d, "orders")); }},
      {"select_topic_messages_by_filter",
       [](Dialect d) { return one(select_topic_messages_by_filter(d, "orders", "m1", 10)); }},
      {"select_topic_messages_count_min_created_at_by_filter",
       [](Dialect d) { return one(select_topic_messages_count_min_created_at_by_filter(d, "orders", "m1", 1)); }},
  };
  return s;
}

}  // namespace korvel::sql
