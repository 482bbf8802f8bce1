// The sweep of topic messages nobody needs any more (purge_topic_messages in topic_log.h).
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "core/storage/sql_common/frame.h"
#include "core/storage/sql_common/topic_log.h"

namespace korvel::sql_common {
namespace {


// Id lists bound into one statement stay well under SQLite's limit of bound variables.
constexpr size_t kIdChunk = 10000;

// Appends the ids of one read to `ids`.
Status collect(sql::Connection& conn, const Result<sql::Statement>& stmt, std::vector<std::string>& ids) {
  // Nothing is appended unless the whole read succeeded. Ids already in the list are not filtered
  // out, so a caller that combines several reads must remove duplicates itself.
  KORVEL_ASSIGN_OR_RETURN(std::vector<std::string> found, query_texts(conn, stmt));
  ids.insert(ids.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

// Topic -> smallest cursor of its log subscriptions; absent when one of them has no cursor.
Result<std::map<std::string, std::optional<std::string>>> cursor_floors(sql::Connection& conn) {
  using Row = std::pair<std::string, std::optional<std::string>>;
  KORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                          query_all<Row>(conn, sql::select_topic_subscriptions_topic_cursor_by_mode(conn.dialect()),
                                         [](const sql::Row& r) -> Result<Row> {
                                           KORVEL_TRY(r.expect_columns(2));
                                           KORVEL_ASSIGN_OR_RETURN(std::string topic, r.text(0));
                                           KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> cursor, r.opt_text(1));
                                           return Row{std::move(topic), std::move(cursor)};
                                         }));
  std::map<std::string, std::optional<std::string>> floors;
  for (Row& row : rows) {
    // The first row of a topic sets its floor, even when that row has no cursor. An absent floor
    // is final, since the next line skips all later rows of the topic. Cursors "05" and "03" give
    // "03"; "05", none, "03" give an absent floor.
    auto [it, first] = floors.try_emplace(row.first, row.second);
    if (first || !it->second) continue;
    if (!row.second) {
      it->second.reset();
    } else if (*row.second < *it->second) {
      it->second = std::move(row.second);
    }
  }
  return floors;
}

using NamesByTopic = std::map<std::string, std::set<std::string>>;

Result<NamesByTopic> names_by_topic(sql::Connection& conn, const Result<sql::Statement>& stmt) {
  using Row = std::pair<std::string, std::string>;
  KORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, query_all<Row>(conn, stmt, [](const sql::Row& r) -> Result<Row> {
                            KORVEL_TRY(r.expect_columns(2));
                            KORVEL_ASSIGN_OR_RETURN(std::string topic, r.text(0));
                            KORVEL_ASSIGN_OR_RETURN(std::string name, r.text(1));
                            return Row{std::move(topic), std::move(name)};
                          }));
  NamesByTopic out;
  // Sets drop repeated names and keep them sorted. The purge relies on both: it uses the size as a
  // number of subscribers and compares two sets with std::includes, which needs sorted ranges.
  for (Row& row : rows) out[std::move(row.first)].insert(std::move(row.second));
  return out;
}

// Messages of `topic` (its oldest `room` ones) acknowledged by all `subscribers`.
Status collect_fully_acked(sql::Connection& conn, const std::string& topic, size_t subscribers, int64_t room,
                           std::vector<std::string>& ids) {
  std::vector<std::string> candidates;
  // `room` bounds the candidates, so this call can add no more than that many ids. They go into a
  // list of their own because `ids` already holds the finds of the earlier rules.
  KORVEL_TRY(collect(conn, sql::select_topic_messages_ids_by_topic_order_id_asc(conn.dialect(), topic, room), candidates));
  if (candidates.empty()) return {};
  std::map<std::string, int64_t> acked;
  for (size_t at = 0; at < candidates.size(); at += kIdChunk) {
    // The last chunk may be shorter: 25000 candidates are looked up as 10000, 10000 and 5000.
    std::span<const std::string> chunk(candidates.data() + at, std::min(kIdChunk, candidates.size() - at));
    using Row = std::pair<std::string, int64_t>;
    KORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> counts,
        query_all<Row>(conn,
                       sql::select_topic_deliveries_message_id_by_topic_message_id_acked_grouped(
                           conn.dialect(), topic, std::vector<std::string>(chunk.begin(), chunk.end()), true),
                       [](const sql::Row& r) -> Result<Row> {
                         KORVEL_TRY(r.expect_columns(2));
                         KORVEL_ASSIGN_OR_RETURN(std::string id, r.text(0));
                         KORVEL_ASSIGN_OR_RETURN(int64_t n, r.i64(1));
                         return Row{std::move(id), n};
                       }));
    // A message nobody has acknowledged gets no entry here, which the check below treats as not
    // finished.
    for (Row& row : counts) acked[std::move(row.first)] = row.second;
  }
  for (std::string& id : candidates) {
    auto it = acked.find(id);
    // A message has one delivery row per subscription, so its count of acknowledged rows is the
    // number of subscriptions done with it. With three subscribers, a count of 2 keeps the message
    // and 3 collects it.
    if (it != acked.end() && it->second == static_cast<int64_t>(subscribers)) ids.push_back(std::move(id));
  }
  return {};
}

// Runs `make(chunk)` for each chunk of `ids`; the total of changed rows.
template <class Make>
Result<int64_t> delete_in_chunks(sql::Connection& conn, const std::vector<std::string>& ids, Make make) {
  int64_t total = 0;
  for (size_t at = 0; at < ids.size(); at += kIdChunk) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdChunk)));
    // An error ends the loop and the running total is lost, though the chunks before it have
    // already been executed.
    KORVEL_ASSIGN_OR_RETURN(int64_t n, execute(conn, make(std::move(chunk))));
    total += n;
  }
  return total;
}

}  // namespace

Result<int64_t> purge_topic_messages(const sql::SqlPool& pool, int64_t now, int64_t limit) {
  if (limit < 1) return int64_t{0};
  KORVEL_ASSIGN_OR_RETURN(sql::PooledConnection conn, pool.checkout());
  KORVEL_ASSIGN_OR_RETURN(auto floors, cursor_floors(*conn));
  // Worked out afresh at each use, because `ids` grows between the rules. With a limit of 100 and
  // 60 expired messages, the later rules share 40. Duplicates take up room too, so a sweep may
  // delete fewer than the limit but not more.
  auto room = [&](const std::vector<std::string>& ids) { return limit - static_cast<int64_t>(ids.size()); };

  std::vector<std::string> ids;
  KORVEL_TRY(collect(*conn, sql::select_topic_messages_ids_by_expires_at_notnull_expires_at(conn.dialect(), now, limit), ids));

  for (const auto& [topic, floor] : floors) {
    if (room(ids) <= 0) break;
    // A log subscription without a cursor has confirmed nothing by cursor, so this rule takes
    // nothing from its topic. The acknowledgement rule below may still do so.
    if (!floor) continue;
    KORVEL_TRY(collect(*conn, sql::select_topic_messages_ids_by_topic_id(conn.dialect(), topic, *floor, room(ids)), ids));
  }

  if (room(ids) > 0) {
    // Built from delivery rows, so it names the subscriptions that have leased, whatever their
    // mode is now.
    KORVEL_ASSIGN_OR_RETURN(NamesByTopic delivered,
                            names_by_topic(*conn, sql::select_topic_deliveries_topic_subscription_name_all(conn.dialect())));
    // Without any delivery row no message can be fully acknowledged, and the second query is
    // saved.
    if (!delivered.empty()) {
      KORVEL_ASSIGN_OR_RETURN(
          NamesByTopic log_subscriptions,
          names_by_topic(*conn, sql::select_topic_subscriptions_topic_subscription_name_by_mode(conn.dialect())));
      for (const auto& [topic, subscribers] : delivered) {
        if (room(ids) <= 0) break;
        auto subs = log_subscriptions.find(topic);
        // If a and b have leased and the log subscriptions are a and c, then c is missing and the
        // topic is skipped. A topic with no log subscription left passes this test and is judged
        // only by those that leased from it.
        if (subs != log_subscriptions.end() &&
            !std::includes(subscribers.begin(), subscribers.end(), subs->second.begin(), subs->second.end())) {
          continue;  // a log subscription that never leased still needs every message
        }
        KORVEL_TRY(collect_fully_acked(*conn, topic, subscribers.size(), room(ids), ids));
      }
    }
  }

  if (ids.empty()) return int64_t{0};
  // Nothing has been deleted while collecting, so a message that is both expired and behind the
  // floor is listed twice. std::unique drops only neighbouring repeats, hence the sort first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  KORVEL_ASSIGN_OR_RETURN(int64_t deleted, delete_in_chunks(*conn, ids, [&](std::vector<std::string> chunk) {
                            return sql::delete_from_topic_messages_by_id(conn.dialect(), std::move(chunk));
                          }));
  // Matches on the message id alone, which removes the rows of every subscription. Their number is
  // ignored, since one message can have several and the caller is told about messages.
  KORVEL_TRY(delete_in_chunks(*conn, ids, [&](std::vector<std::string> chunk) {
    return sql::delete_from_topic_deliveries_by_message_id(conn.dialect(), std::move(chunk));
  }));
  return deleted;
}

}  // namespace korvel::sql_common
