/*
 * Opens a store in a fixed order: the URL is parsed, one connection is opened and must answer a
 * PING, that connection goes into a new pool, and the index steps run on a connection checked out
 * from it. The store is returned only when all of this has succeeded. Failures to open or ping are
 * turned into configuration errors; errors from parsing and from the index steps are passed on as
 * they are.
 */
#include "core/storage/redis_backend/connect.h"

#include <fmt/format.h>

#include "core/records/job.h"
#include "core/redis/pipeline.h"
#include "core/redis/url.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

// The texts of the open's own failures: configuration errors, shown without the URL.
CoreError as_config(const CoreError& e, std::string_view what) {
  // Only a Redis error carries the bare text that `what` can be put in front of; any other kind is
  // rendered whole and `what` is dropped.
  const RedisError* r = e.redis_error();
  return CoreError::config(r != nullptr ? (what.empty() ? r->text : fmt::format("{}{}", what, r->text))
                                        : e.to_string());
}

}  // namespace

Status backfill_namespace_index(const redis::Store& b, redis::Connection& conn) {
  const std::string flag = key(b, {"jobs", "by_ns", "backfilled"});
  KORVEL_ASSIGN_OR_RETURN(redis::Reply got, conn.query(redis::Command("GET").arg(flag)));
  KORVEL_ASSIGN_OR_RETURN(std::optional<std::string> done, got.view().optional_bytes());
  if (done) return {};

  const std::string all = key(b, {"jobs", "all"});
  uint64_t cursor = 0;
  // ZSCAN hands out a new cursor with each page and 0 after the last, so the loop tests the cursor
  // at the end; a page may be empty while the scan is still going on.
  do {
    KORVEL_ASSIGN_OR_RETURN(redis::Reply page,
                            conn.query(redis::Command("ZSCAN").arg(all).arg(cursor).arg("COUNT").arg(500)));
    KORVEL_ASSIGN_OR_RETURN(auto scanned, page.view().scan_page());
    cursor = scanned.first;
    redis::Pipeline adds;
    // A page lists member and score in turn, so the ids sit at the even positions.
    for (size_t i = 0; i < scanned.second.size(); i += 2) {
      const std::string& id = scanned.second[i];
      KORVEL_ASSIGN_OR_RETURN(std::optional<Job> job, pass_over_unreadable(id, load_job(conn, b, id)));
      if (!job) continue;
      // ZSCAN may return a member more than once; SADD makes the repeat harmless, as it does when
      // an interrupted backfill starts over.
      adds.add(redis::Command("SADD").arg(key(b, {"jobs", "by_ns", namespace_segment(job->ns)})).arg(id), true);
    }
    if (!adds.empty()) KORVEL_TRY(adds.run(conn));
  } while (cursor != 0);
  // Written last: any earlier return leaves the flag absent, so a partly filled index is never
  // marked as done.
  KORVEL_TRY(conn.query(redis::Command("SET").arg(flag).arg("1")));
  return {};
}

Result<redis::Store> connect(std::string_view db_url, std::string prefix) {
  KORVEL_ASSIGN_OR_RETURN(redis::ConnectSettings settings, redis::parse_url(db_url));
  Result<redis::Connection> first = redis::Connection::open(settings, redis::kPooledTimeouts);
  if (!first.ok()) return as_config(first.error(), "");
  Result<redis::Reply> pong = first->query(redis::Command("PING"));
  if (pong.ok()) {
    Result<std::string> text = pong->view().text();
    // A reply that does not read as text is stored back into `pong`, so it takes the same
    // ping-failure path as a failed command.
    if (!text.ok()) pong = std::move(text).error();
  }
  if (!pong.ok()) return as_config(pong.error(), "Redis ping failed: ");

  redis::Store b{std::move(prefix), redis::Pool::make(std::move(settings), redis::kPooledTimeouts),
                 std::make_shared<std::atomic<bool>>(false)};
  // Handed over before the checkout below, so that the pool already holds an idle connection for
  // the index steps.
  b.pool->put(std::move(first).value(), false);
  KORVEL_ASSIGN_OR_RETURN(redis::PooledConnection conn, pool_get(b));
  KORVEL_TRY(backfill_namespace_index(b, *conn));
  KORVEL_TRY(advance_archived_by_created(*conn, b, kOpenBackfillBudget));
  return b;
}

}  // namespace korvel::storage::redis_backend
