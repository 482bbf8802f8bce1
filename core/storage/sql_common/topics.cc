/*
 * Runs publish and subscribe over SQL: it stores topics and subscriptions, appends messages to a
 * topic's log, turns a publish into jobs and reports what waits per subscription. Statements come
 * from the sql builders, and the row readers here turn result rows into records by column
 * position. A publish reads the active subscriptions once, appends to the log if one of them or
 * the topic's declaration asks for it, then enqueues the fan-out jobs. Backlog figures are read by
 * separate queries and joined in memory by topic and subscription name. Nothing is kept between
 * calls; the shared state is in the database.
 */
#include "core/clock/saturating.h"
#include "core/storage/sql_common/topics.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/clock/clock.h"
#include "core/records/uuid.h"
#include "core/sql/statements/dead_letters_history.h"
#include "core/sql/statements/jobs_read.h"
#include "core/storage/sql_common/enqueue.h"
#include "core/storage/sql_common/frame.h"

namespace korvel::topics {

// The subscriptions decide which entries exist; the other three lists only fill in fields of
// entries found by key. A group left over from a deleted subscription therefore adds nothing, and
// a subscription with no jobs still gets its entry.
std::vector<BacklogEntry> merge_backlog_stats(const std::vector<Subscription>& subscriptions,
                                              const std::vector<SubscriptionStatusCount>& status_counts,
                                              const std::vector<SubscriptionOldestPending>& oldest_pending,
                                              const std::vector<SubscriptionDeadCount>& dead_counts) {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, BacklogEntry> entries;
  for (const Subscription& s : subscriptions) {
    BacklogEntry e;
    e.topic = s.topic;
    e.subscription_name = s.subscription_name;
    e.task_name = s.task_name;
    e.queue = s.queue;
    e.active = s.active;
    e.durable = s.durable;
    // emplace keeps the first entry if a key comes twice. The key is built from s and not from e,
    // because e is moved from in the same call.
    entries.emplace(Key{s.topic, s.subscription_name}, std::move(e));
  }
  for (const SubscriptionStatusCount& c : status_counts) {
    auto it = entries.find(Key{c.topic, c.subscription_name});
    if (it == entries.end()) continue;
    // Counts are assigned, not added up, so the input must hold one row per subscription and
    // status; with two Pending rows of 3 and 4 the entry would show the later one.
    if (c.status == JobStatus::Running) it->second.running = c.count;
    if (c.status == JobStatus::Pending) it->second.pending = c.count;
  }
  // Taken once, so that the ages of all entries are measured from the same instant.
  const int64_t now = clock::now_ms();
  for (const SubscriptionOldestPending& o : oldest_pending) {
    // Without a creation time the age stays unset, which differs from an age of 0.
    if (!o.min_created_at) continue;
    auto it = entries.find(Key{o.topic, o.subscription_name});
    if (it == entries.end()) continue;
    int64_t age = 0;
    // The subtraction overflows only at extreme stored times. A negative min_created_at means the
    // true age is above the int64 range, so it is capped at INT64_MAX; otherwise the result fell
    // below the range and counts as 0.
    if (__builtin_sub_overflow(now, *o.min_created_at, &age)) age = *o.min_created_at < 0 ? INT64_MAX : 0;
    // With now at 5000, a job created at 2000 gives 3000. One created at 6000, by a clock running
    // ahead, gives -1000, which is stored as 0.
    it->second.oldest_pending_age_ms = age > 0 ? age : 0;
  }
  for (const SubscriptionDeadCount& d : dead_counts) {
    auto it = entries.find(Key{d.topic, d.subscription_name});
    if (it != entries.end()) it->second.dead = d.count;
  }
  std::vector<BacklogEntry> out;
  out.reserve(entries.size());
  // Only the entries are moved out, as map keys are const; each entry carries its own copy of
  // topic and name, so the keys can be dropped.
  for (auto& [key, entry] : entries) out.push_back(std::move(entry));
  return out;
}

}  // namespace korvel::topics

namespace korvel::sql_common {
namespace {

// The mode text written for a declared topic and compared with when rows are read back; changing
// it would make stored log rows read as not log.
constexpr const char* kLogMode = "log";

Result<topics::DeclaredTopic> read_topic(const sql::Row& r) {
  // The reads below go by position, so a statement that gains or loses a column fails here and
  // does not fill the wrong fields.
  KORVEL_TRY(r.expect_columns(4));
  topics::DeclaredTopic t;
  KORVEL_ASSIGN_OR_RETURN(t.name, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(std::string mode, r.text(1));
  // Any other mode text reads as not log and raises no error.
  t.log = mode == kLogMode;
  KORVEL_ASSIGN_OR_RETURN(t.retention_ms, r.opt_i64(2));
  KORVEL_ASSIGN_OR_RETURN(t.created_at, r.i64(3));
  return t;
}

// Maps a subscription to the row that is written. The cursor is not copied, so registering again
// cannot move a log reader's position.
sql::TopicSubscriptionRow registration_row(const topics::Subscription& s) {
  sql::TopicSubscriptionRow row;
  row.topic = s.topic;
  row.subscription_name = s.subscription_name;
  row.task_name = s.task_name;
  row.queue = s.queue;
  row.active = s.active;
  row.durable = s.durable;
  row.owner_worker_id = s.owner_worker_id;
  row.created_at = s.created_at;
  row.priority = s.priority;
  row.max_retries = s.max_retries;
  row.timeout_ms = s.timeout_ms;
  row.mode = std::string(topic_mode_text(s.log ? TopicMode::Log : TopicMode::Fanout));
  return row;
}

// Takes a connection, not the pool, so that topic_backlog_stats can run this read on the
// connection it already holds.
Result<std::vector<topics::Subscription>> all_subscriptions(sql::Connection& conn) {
  return query_all<topics::Subscription>(conn, sql::select_topic_subscriptions_rows_all(conn.dialect()), read_subscription);
}

// The greatest of the topic's last message id and its log subscriptions' cursors ("" for none), from
// the one row of sql::select_topic_log_floor: the next id must be above it.
Result<std::string> read_append_floor(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(2));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> cursor, r.opt_text(0));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> last, r.opt_text(1));
  // std::max compares the texts byte by byte. UUIDv7 text begins with its timestamp, so among ids
  // in one letter case the greater text is the later id.
  return std::max(cursor.value_or(""), last.value_or(""));
}

}  // namespace

Result<topics::Subscription> read_subscription(const sql::Row& r) {
  // The positions below must match the select's column list. owner_worker_id, priority,
  // max_retries, timeout_ms and cursor may be NULL; a NULL stays an empty optional and is not
  // turned into a default.
  KORVEL_TRY(r.expect_columns(13));
  topics::Subscription s;
  KORVEL_ASSIGN_OR_RETURN(s.topic, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(s.subscription_name, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(s.task_name, r.text(2));
  KORVEL_ASSIGN_OR_RETURN(s.queue, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(s.active, r.boolean(4));
  KORVEL_ASSIGN_OR_RETURN(s.durable, r.boolean(5));
  KORVEL_ASSIGN_OR_RETURN(s.owner_worker_id, r.opt_text(6));
  KORVEL_ASSIGN_OR_RETURN(s.created_at, r.i64(7));
  KORVEL_ASSIGN_OR_RETURN(s.priority, r.opt_i32(8));
  KORVEL_ASSIGN_OR_RETURN(s.max_retries, r.opt_i32(9));
  KORVEL_ASSIGN_OR_RETURN(s.timeout_ms, r.opt_i64(10));
  KORVEL_ASSIGN_OR_RETURN(std::string mode, r.text(11));
  s.log = mode == kLogMode;
  KORVEL_ASSIGN_OR_RETURN(s.cursor, r.opt_text(12));
  return s;
}

Result<topics::TopicMessage> read_topic_message(const sql::Row& r) {
  KORVEL_TRY(r.expect_columns(7));
  topics::TopicMessage m;
  KORVEL_ASSIGN_OR_RETURN(m.id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(m.topic, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(m.payload, r.bytes(2));
  KORVEL_ASSIGN_OR_RETURN(m.metadata, r.opt_text(3));
  KORVEL_ASSIGN_OR_RETURN(m.notes, r.opt_text(4));
  KORVEL_ASSIGN_OR_RETURN(m.created_at, r.i64(5));
  KORVEL_ASSIGN_OR_RETURN(m.expires_at, r.opt_i64(6));
  return m;
}

// ---- Declared topics ----------------------------------------------------------------------------

Status declare_topic(const sql::SqlPool& pool, const std::string& name, TopicMode mode,
                     std::optional<int64_t> retention_ms) {
  if (mode != TopicMode::Log) {
    // The mode's variant name, as every backend writes it.
    return CoreError::config("only \"log\" topics are declarable, got Fanout");
  }
  // Zero is accepted, and an absent retention skips the check.
  if (retention_ms && *retention_ms < 0) return CoreError::config("topic retention_ms must be non-negative");
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  sql::TopicRow row;
  row.name = name;
  row.mode = kLogMode;
  row.retention_ms = retention_ms;
  // Sent with every declaration, but it counts only when the topic is new, since the stored time
  // is kept on a re-declaration.
  row.created_at = clock::now_ms();
  KORVEL_TRY(execute(*conn, sql::upsert_topics(conn.dialect(), std::move(row))));
  return {};
}

Result<std::optional<topics::DeclaredTopic>> get_declared_topic(const sql::SqlPool& pool, const std::string& name) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_one<topics::DeclaredTopic>(*conn, sql::select_topics_rows_by_name(conn.dialect(), name), read_topic);
}

Result<std::vector<topics::DeclaredTopic>> list_declared_topics(const sql::SqlPool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return query_all<topics::DeclaredTopic>(*conn, sql::select_topics_rows_all(conn.dialect()), read_topic);
}

Result<topics::TopicMessage> append_topic_message(const sql::SqlPool& pool, const std::string& topic, Bytes payload,
                                                  std::optional<std::string> metadata,
                                                  std::optional<std::string> notes,
                                                  std::optional<int64_t> expires_at) {
  topics::TopicMessage m;
  // This id is provisional: both database branches may replace it, so callers must use the id in
  // the returned message.
  m.id = records::new_uuid_v7();
  m.topic = topic;
  m.payload = std::move(payload);
  m.metadata = std::move(metadata);
  m.notes = std::move(notes);
  m.created_at = clock::now_ms();
  m.expires_at = expires_at;
  // The id is settled inside the inserting write, after every earlier append of the topic
  // committed, above its last id and the cursors that bound it: a cursor reader who has read up to
  // some id never sees a message commit below it.
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // A null pointer selects the SQLite branch, which returns on every path; the code after it can
  // rely on PostgreSQL.
  sql::PgConnection* pg = conn->postgres();
  if (pg == nullptr) {
    // SQLite's write lock orders the appends. The id made now lands when it is above the floor,
    // read by the inserting statement itself; an append of another connection may have committed
    // a greater one, and then the id is made above the floor read inside a write transaction.
    KORVEL_ASSIGN_OR_RETURN(int64_t inserted,
                            conn->execute(sql::insert_into_topic_messages_above_floor(m)));
    // One row inserted means the provisional id was above the floor and m is already what was
    // stored. Otherwise nothing was written, and the same m is tried again below with a new id.
    if (inserted == 1) return m;
    // Reading the floor and inserting must share this write transaction. If they were apart,
    // another connection could commit a greater id in between, and this message would land below
    // it.
    KORVEL_TRY(in_transaction(*conn, sql::TxnKind::Write, [&]() -> Status {
      KORVEL_ASSIGN_OR_RETURN(
          std::optional<std::string> floor,
          query_one<std::string>(*conn, sql::select_topic_log_floor(conn.dialect(), topic), read_append_floor));
      std::optional<std::string> id = records::new_uuid_v7_after(floor.value_or(""));
      // Returning an error from the lambda leaves before the insert, so no message is stored under
      // an id that breaks the order.
      if (!id) {
        return CoreError::config(fmt::format("topic {:?} has no message id left after {}", topic, floor.value_or("")));
      }
      m.id = std::move(*id);
      // Renewed together with the id, since the first attempt may have been made some time before
      // the write lock was obtained.
      m.created_at = clock::now_ms();
      // The plain insert is enough here, because the id was already made above the floor within
      // this transaction.
      KORVEL_TRY(execute(*conn, sql::insert_into_topic_messages(conn.dialect(), m)));
      return {};
    }));
    return m;
  }
  // PostgreSQL's appends to one topic take turns on the topic's row of last ids, held only inside
  // the server: one statement, in an implicit transaction of its own, takes the next id from the
  // row and inserts the message (other topics do not wait). The first append of a topic makes the
  // row, above the messages and cursors the topic already has.
  auto read_id = [](const sql::Row& r) -> Result<std::string> {
    KORVEL_TRY(r.expect_columns(1));
    return r.text(0);
  };
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> id,
                          query_one<std::string>(*conn, sql::insert_into_topic_messages_after_head(m), read_id));
  // No id back means the topic has no row of last ids yet, so the statement that can make one
  // runs. Later appends are normally done after the first statement.
  if (!id) {
    KORVEL_ASSIGN_OR_RETURN(id, query_one<std::string>(*conn, sql::insert_into_topic_messages_next_id(m), read_id));
  }
  // Reported as a storage failure, because returning m now would hand out the provisional id for a
  // message not known to be stored.
  if (!id) {
    SqlError e;
    e.message = "the append to a topic's log returned no id";
    return CoreError::storage(std::move(e));
  }
  // The server may have chosen another id than the one sent, so the returned one is what the
  // caller gets.
  m.id = std::move(*id);
  return m;
}

// ---- Subscriptions ------------------------------------------------------------------------------

Status register_subscription(const sql::SqlPool& pool, const topics::Subscription& values) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_TRY(execute(*conn, sql::upsert_topic_subscriptions(conn.dialect(), registration_row(values))));
  return {};
}

Result<bool> unsubscribe(const sql::SqlPool& pool, const std::string& topic, const std::string& subscription_name) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t n,
      execute(*conn, sql::delete_from_topic_subscriptions_by_topic_subscription_name(conn.dialect(), topic, subscription_name)));
  // The count of affected rows is the answer: 0 means no such subscription, which is a normal
  // result and not an error.
  return n > 0;
}

Result<bool> set_subscription_active(const sql::SqlPool& pool, const std::string& topic,
                                     const std::string& subscription_name, bool active) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(
      int64_t n,
      execute(*conn, sql::update_topic_subscriptions_set_active(conn.dialect(), active, topic, subscription_name)));
  // Tells whether the subscription was found, not whether its state changed.
  return n > 0;
}

Result<std::vector<topics::Subscription>> list_subscriptions(const sql::SqlPool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return all_subscriptions(*conn);
}

Result<std::vector<topics::Subscription>> topic_subscriptions(const sql::SqlPool& pool, const std::string& topic) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // The true argument keeps only active subscriptions, so paused ones get neither jobs nor a say
  // in whether a publish appends to the log.
  return query_all<topics::Subscription>(
      *conn,
      sql::select_topic_subscriptions_rows_by_topic_active_order_created_at_asc_subscription_name_asc(conn.dialect(), topic,
                                                                                                       true),
      read_subscription);
}

Result<int64_t> reap_ephemeral_subscriptions(const sql::SqlPool& pool, const std::vector<std::string>& live_workers) {
  // The grace period protects a subscription whose worker is not yet in the caller's list of live
  // workers. With now at 1000000 the cutoff is 940000, so one created at 970000 is left alone.
  const int64_t cutoff = clock::now_ms() - kEphemeralSubscriptionGraceMs;
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  return execute(*conn,
                 sql::delete_from_topic_subscriptions_by_owner_worker_id_created_at(conn.dialect(), live_workers, cutoff));
}

Result<std::vector<topics::BacklogEntry>> topic_backlog_stats(const sql::SqlPool& pool) {
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  // Each read is a statement of its own, so jobs may change state between them and the figures are
  // not one snapshot; a job that starts running in between can be counted twice or missed.
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> subscriptions, all_subscriptions(*conn));

  // Rows of jobs whose topic column is NULL cannot belong to a subscription and are dropped.
  constexpr std::array<JobStatus, 2> kWaiting{JobStatus::Pending, JobStatus::Running};
  KORVEL_ASSIGN_OR_RETURN(
      auto counts,
      (query_all<std::optional<topics::SubscriptionStatusCount>>(
          *conn, sql::select_jobs_count_by_subscription_status(conn.dialect(), kWaiting),
          [](const sql::Row& r) -> Result<std::optional<topics::SubscriptionStatusCount>> {
            KORVEL_TRY(r.expect_columns(4));
            KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> topic, r.opt_text(0));
            // The row reader must return a value for each row, so a row to skip becomes an empty
            // optional, which present removes later. The topic is tested first, before the columns
            // that must not be NULL are read.
            if (!topic) return std::optional<topics::SubscriptionStatusCount>();
            topics::SubscriptionStatusCount c;
            c.topic = std::move(*topic);
            KORVEL_ASSIGN_OR_RETURN(c.subscription_name, r.text(1));
            KORVEL_ASSIGN_OR_RETURN(int64_t code, r.i64(2));
            std::optional<JobStatus> status = job_status_from_code(code);
            // A status code the engine does not know drops this one group and does not fail the
            // whole report.
            if (!status) return std::optional<topics::SubscriptionStatusCount>();
            c.status = *status;
            KORVEL_ASSIGN_OR_RETURN(c.count, r.i64(3));
            return std::optional<topics::SubscriptionStatusCount>(std::move(c));
          })));
  KORVEL_ASSIGN_OR_RETURN(
      auto oldest,
      (query_all<std::optional<topics::SubscriptionOldestPending>>(
          *conn, sql::select_jobs_min_created_at_by_subscription(conn.dialect(), JobStatus::Pending),
          [](const sql::Row& r) -> Result<std::optional<topics::SubscriptionOldestPending>> {
            KORVEL_TRY(r.expect_columns(3));
            KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> topic, r.opt_text(0));
            if (!topic) return std::optional<topics::SubscriptionOldestPending>();
            topics::SubscriptionOldestPending o;
            o.topic = std::move(*topic);
            KORVEL_ASSIGN_OR_RETURN(o.subscription_name, r.text(1));
            // Optional because the merge step accepts a group without a time and then leaves the
            // age unset.
            KORVEL_ASSIGN_OR_RETURN(o.min_created_at, r.opt_i64(2));
            return std::optional<topics::SubscriptionOldestPending>(std::move(o));
          })));
  KORVEL_ASSIGN_OR_RETURN(
      auto dead,
      (query_all<std::optional<topics::SubscriptionDeadCount>>(
          *conn, sql::select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(conn.dialect()),
          [](const sql::Row& r) -> Result<std::optional<topics::SubscriptionDeadCount>> {
            KORVEL_TRY(r.expect_columns(3));
            KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> topic, r.opt_text(0));
            if (!topic) return std::optional<topics::SubscriptionDeadCount>();
            topics::SubscriptionDeadCount d;
            d.topic = std::move(*topic);
            KORVEL_ASSIGN_OR_RETURN(d.subscription_name, r.text(1));
            KORVEL_ASSIGN_OR_RETURN(d.count, r.i64(2));
            return std::optional<topics::SubscriptionDeadCount>(std::move(d));
          })));

  // Unwraps a vector of optionals into a vector of the values it holds, in the same order. It
  // takes the rows by value, so callers move them in and the elements can be moved on.
  auto present = [](auto rows) {
    std::vector<typename decltype(rows)::value_type::value_type> out;
    for (auto& row : rows) {
      if (row) out.push_back(std::move(*row));
    }
    return out;
  };
  return topics::merge_backlog_stats(subscriptions, present(std::move(counts)), present(std::move(oldest)),
                                     present(std::move(dead)));
}

// ---- Publishing ---------------------------------------------------------------------------------

Result<std::optional<topics::TopicMessage>> publish_to_log(const sql::SqlPool& pool, const TopicPublishRequest& request,
                                                           const std::vector<topics::Subscription>& active) {
  std::optional<int64_t> expires_at = request.expires_at;
  bool append = false;
  // One log subscription among the active ones is enough. The declaration is then not looked up,
  // so its retention plays no part in the expiry.
  for (const topics::Subscription& s : active) append = append || s.log;
  if (!append) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<topics::DeclaredTopic> declared, get_declared_topic(pool, request.topic));
    // A topic that is not declared as a log, with no active log subscription, gives an empty
    // optional: a success with nothing appended.
    if (!declared || !declared->log) return std::optional<topics::TopicMessage>();
    append = true;
    // An expiry in the request wins over the retention. With now at 1000000 and a retention of
    // 60000 the message expires at 1060000; a huge retention is held at the int64 limit and does
    // not wrap into the past.
    if (!expires_at && declared->retention_ms) expires_at = saturating_add(clock::now_ms(), *declared->retention_ms);
  }
  KORVEL_ASSIGN_OR_RETURN(topics::TopicMessage m, append_topic_message(pool, request.topic, request.payload,
                                                                        request.metadata, request.notes, expires_at));
  return std::optional<topics::TopicMessage>(std::move(m));
}

Result<Published> publish(const sql::SqlPool& pool, const TopicPublishRequest& request) {
  // The same list drives the log step and the fan-out, so a subscription added or paused meanwhile
  // cannot affect one and not the other.
  KORVEL_ASSIGN_OR_RETURN(std::vector<topics::Subscription> active, topic_subscriptions(pool, request.topic));
  Published out;
  KORVEL_ASSIGN_OR_RETURN(out.message, publish_to_log(pool, request, active));
  std::vector<NewJob> requests = records::fanout_jobs(request, active);
  // A topic without active fanout subscriptions ends here, with the log message if one was
  // appended and no jobs.
  if (requests.empty()) return out;
  if (request.idempotency_key) {
    KORVEL_ASSIGN_OR_RETURN(std::vector<UniqueEnqueued> stored, enqueue_unique_batch(pool, std::move(requests)));
    // Only the job is kept from each result, so the caller is not told which jobs already existed.
    for (UniqueEnqueued& u : stored) out.jobs.push_back(std::move(u.job));
  } else {
    KORVEL_ASSIGN_OR_RETURN(out.jobs, enqueue_batch(pool, std::move(requests)));
  }
  return out;
}

}  // namespace korvel::sql_common
