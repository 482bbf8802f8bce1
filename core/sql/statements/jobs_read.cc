/*
 * Builds the SELECT statements that read `jobs`: claim candidates, lookups, counts, listings and
 * sweeps. The usual shape is a static statement described once with numbered slots, then bound on
 * each call to a dialect and an Args whose positions must match those slots; an optional condition
 * drops out when its slot is absent. Some claim and task-name reads are written as SQL text
 * instead, and there the order of the bind list must match the marker numbers. Nothing here runs a
 * query: the caller executes the returned Statement, and on PostgreSQL the row locks a read takes
 * last until the caller's transaction ends.
 */
#include "core/sql/statements/jobs_read.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

namespace korvel::sql {
namespace {

namespace j = schema::jobs;

// The LIMIT is a slot like the others, so a read of a single row has to bind this 1 in it.
BindValue one_row() { return BindValue::i64(1); }

// A read of one job by id (slot 0), LIMIT (slot 1).
Select by_id(const std::vector<Expr>& list) {
  // Returned unfinished, so that a caller can still add a row lock before the statement is cached.
  // No namespace condition is applied: a caller that cares about it has to compare the namespace
  // column itself.
  return Select(j::table).columns(list).where(filter_jobs_id_eq(0)).limit(1);
}

// Status counts, over the queue (slot 0) and the namespace (slot 1), each when given.
const CachedStatement& status_counts() {
  // One description serves four public functions, which differ only in the slots they fill. With
  // neither slot present the counts cover the whole table.
  static const CachedStatement stmt(
      Select(j::table)
          .columns(select_jobs_status_count_id())
          .where(all_of({Cond(filter_jobs_queue_eq(0), 0), jobs_namespace_when_given(1)}))
          .group_by({col(j::status)}));
  return stmt;
}

// Queue-and-status counts, over the namespace (slot 0) when given.
const CachedStatement& queue_status_counts() {
  // The namespace is slot 0 here but slot 1 in the status counts, so arguments for one do not fit
  // the other.
  static const CachedStatement stmt(Select(j::table)
                                        .columns(select_jobs_queue_status_count_id())
                                        .where(all_of({jobs_namespace_when_given(0)}))
                                        .group_by(cols_jobs_queue_status()));
  return stmt;
}

// Jobs among the ids (slot 0) in a status (slot 1), in the namespace (slot 2) when given; read by
// their ids only (see `filter_jobs_ids_status`).
Select by_ids_status(const std::vector<Expr>& list) {
  // The namespace test is spelled out instead of using jobs_namespace_when_given because its
  // column must be `unindexed` too; otherwise SQLite's planner could choose an index on the
  // namespace over the lookup by id.
  return Select(j::table).columns(list).where(
      all_of({filter_jobs_ids_status(0, 1), Cond(eq(unindexed(col(j::ns)), text_param(2)), 2)}));
}

Args ids_status_args(std::vector<std::string> ids, JobStatus status, std::optional<std::string> ns) {
  return Args::of(BindValue::text_list(std::move(ids)), job_status_value(status), text_if(ns));
}

}  // namespace

namespace {

// The due jobs of one queue in the caller's namespace (slots 0 to 3), in claim order, LIMIT $4.
Select claim_order(std::vector<Expr> list, std::vector<Cond> tasks, bool newest_first) {
  // Slot 5 is left for the task condition that the caller passes in, which is why the priority
  // band sits at 6 and the LIMIT at 4. The band condition appears only when slot 6 is bound.
  std::vector<Cond> conds = {filter_jobs_claimable(0, 1, 2), jobs_namespace_or_none(3),
                             Cond(eq(col(j::priority), i32_param(6)), 6)};
  for (Cond& c : tasks) conds.push_back(std::move(c));
  return Select(j::table)
      .columns(std::move(list))
      .where(all_of(std::move(conds)))
      .order_by(newest_first ? order_jobs_by_priority_desc_scheduled_at_desc_id_desc()
                             : order_jobs_by_priority_desc_scheduled_at_asc_id_asc())
      .limit(4);
}

Args claim_order_args(std::string queue, JobStatus status, int64_t now, std::optional<std::string> ns,
                      int64_t limit, std::optional<int32_t> band = std::nullopt) {
  // These five values fill slots 0 to 4 in order. A missing namespace still holds place 3, which
  // turns the namespace test into IS NULL instead of moving the LIMIT.
  Args args = Args::of(BindValue::text(std::move(queue)), job_status_value(status), BindValue::i64(now), text_if(ns),
                       BindValue::i64(limit));
  // Slot 5 is skipped on purpose: it belongs to the task names, which the caller sets separately
  // when a filter applies.
  if (band) args.set(6, BindValue::i32(*band));
  return args;
}

// SQLite's text of a read of `jobs` through `index`, whatever the planner's statistics say about
// how many rows it names. Statistics taken over a backlog of one status (every job pending) give
// each status as many rows as the table holds: the planner would rather scan the table than look
// up the few running jobs, or a chosen task's.
Statement through_index(Statement s, std::string_view index) {
  // Works on the finished SQLite text, so the search string must match the backtick quoting
  // exactly. For `idx_jobs_status` the result reads "FROM `jobs` INDEXED BY `idx_jobs_status`".
  // SQLite refuses to prepare a statement whose INDEXED BY index is absent or cannot be used, so
  // renaming or dropping the index breaks the read instead of slowing it down.
  std::string text(s.text());
  static constexpr std::string_view kFrom = " FROM `jobs`";
  const size_t at = text.find(kFrom);
  // Only the first occurrence gets the hint, and a text without it passes through unchanged. The
  // insertion adds no markers, so the original binds still fit.
  if (at != std::string::npos) text.insert(at + kFrom.size(), fmt::format(" INDEXED BY `{}`", index));
  return Statement(std::move(text), s.take_binds());
}

// "names" ("name"): every task name the jobs table holds, in the task index's order, then one
// NULL. Each step is one search of the task index for the next name: as many steps as names.
std::string task_names_cte(char q) {
  // The strict `>` steps over duplicates. With jobs of tasks "a", "a" and "b" the rows are "a",
  // "b", NULL: the last search finds nothing, min gives NULL, and the IS NOT NULL test then ends
  // the recursion. An empty table gives just the NULL row, so readers of "names" have to filter it
  // out.
  return fmt::format(
      "{0}names{0} ({0}name{0}) AS (SELECT min({0}jobs{0}.{0}task_name{0}) FROM {0}jobs{0} "
      "UNION ALL SELECT (SELECT min({0}jobs{0}.{0}task_name{0}) FROM {0}jobs{0} "
      "WHERE {0}jobs{0}.{0}task_name{0} > {0}names{0}.{0}name{0}) FROM {0}names{0} "
      "WHERE {0}names{0}.{0}name{0} IS NOT NULL)",
      q);
}

// The conditions and order of one task's due pending jobs that wait on no dependency in a queue,
// for the read through `idx_jobs_task_status` (task, status, queue, has_deps, then claim order),
// with `m` the marker and the positions of the queue (1), the due time (2), the LIMIT (3), the
// namespace and the band given. PostgreSQL's index holds the queue in the "C" collation and the read
// compares it so: no other index can serve that comparison, so the planner never reads a queue's
// claim index in its place (passing over the other tasks' jobs), whatever its statistics say of the
// share of the task's jobs.
std::string task_claim_read(char q, char m, std::string_view task, std::optional<int> ns_at,
                            std::optional<int> band_at, bool newest_first, std::string_view from) {
  auto c = [&](std::string_view column) { return fmt::format("{0}jobs{0}.{0}{1}{0}", q, column); };
  const std::string_view dir = newest_first ? "DESC" : "ASC";
  // The status is written into the text as the code for Pending rather than bound, so this read is
  // valid for pending jobs alone; select_jobs_claim_candidates checks that before coming here.
  // priority and scheduled_at are selected so that the outer merge can sort by them, although the
  // final result leaves them out.
  std::string out = fmt::format(
      "SELECT {}, {}, {}, {}, {} FROM {}jobs{}{} WHERE {} = {} AND {} = {}1 AND {} = {} AND {} = FALSE AND "
      "{} <= {}2 AND ",
      c("id"), c("expires_at"), c("has_deps"), c("priority"), c("scheduled_at"), q, q, from, c("task_name"), task,
      c("queue") + (q == '"' ? " COLLATE \"C\"" : ""), m, c("status"), job_status_code(JobStatus::Pending),
      c("has_deps"), c("scheduled_at"), m);
  // `= NULL` would match no row, so a caller without a namespace needs the IS NULL form, and then
  // no namespace value is in the bind list.
  out += ns_at ? fmt::format("{} = {}{}", c("namespace"), m, *ns_at) : fmt::format("{} IS NULL", c("namespace"));
  if (band_at) out += fmt::format(" AND {} = {}{}", c("priority"), m, *band_at);
  // The LIMIT applies to one task's read and reuses marker 3, which the outer merge uses as well.
  // One task may supply the whole result, so each read has to offer up to the full limit.
  out += fmt::format(" ORDER BY {} DESC, {} {}, {} {} LIMIT {}3", c("priority"), c("scheduled_at"), dir, c("id"), dir, m);
  return out;
}

// The claim order over the rows of "c" (the tasks' reads), LIMIT at position 3.
std::string merged_claim_order(char q, char m, bool newest_first) {
  const std::string_view dir = newest_first ? "DESC" : "ASC";
  // Joined task reads have no order between them, so they are sorted again. With a limit of 2,
  // tasks "a" and "b" may offer four jobs, and the best two by priority, time and id remain, even
  // if both belong to "b".
  return fmt::format(" ORDER BY {0}c{0}.{0}priority{0} DESC, {0}c{0}.{0}scheduled_at{0} {1}, {0}c{0}.{0}id{0} {1} LIMIT {2}3",
                     q, dir, m);
}

// The candidate read of chosen tasks through `idx_jobs_task_status`: each admitted task's first
// `limit` due jobs in claim order, one range of the index each, and the first `limit` of those in
// claim order. What a read visits is what it takes, however many jobs of other tasks wait ahead
// and whenever its tasks' jobs came due or returned to pending. PostgreSQL reads the tasks in one
// statement, each task's jobs locked FOR UPDATE SKIP LOCKED: the named ones ($4, an array), or,
// for every task but some, the names the jobs table holds ("names") but those. SQLite reads the
// named tasks, each in a subquery of its own (every task but some is turned into the admitted
// names by the caller).
Statement tasks_claim_read(Dialect d, std::string queue, int64_t now, std::optional<std::string> ns,
                           bool newest_first, int64_t limit, const TaskFilter& tasks, std::optional<int32_t> band) {
  // The first three positions are fixed because task_claim_read and merged_claim_order write
  // markers 1, 2 and 3 into the text. PostgreSQL then holds the name array at $4, which the source
  // below also refers to by number.
  BindList binds = {BindValue::text(std::move(queue)), BindValue::i64(now), BindValue::i64(limit)};
  if (d == Dialect::Postgres) binds.push_back(BindValue::text_list(tasks.names));
  std::optional<int> ns_at;
  std::optional<int> band_at;
  if (ns) {
    binds.push_back(BindValue::text(std::move(*ns)));
    // Markers count from 1, so the size after the push is the position of the value just added. On
    // PostgreSQL the namespace is $5 and the band $6, or the band is $5 without a namespace; on
    // SQLite they are ?4 and ?5, or the band is ?4.
    ns_at = static_cast<int>(binds.size());
  }
  if (band) {
    binds.push_back(BindValue::i32(*band));
    band_at = static_cast<int>(binds.size());
  }
  if (d == Dialect::Postgres) {
    const bool only = tasks.mode == TaskFilter::Mode::Only;
    // Both sources yield one name per row for the lateral read. The exclusion form has to drop the
    // NULL that ends "names" and needs the recursive CTE in front of the statement; the named form
    // needs neither.
    const std::string source =
        only ? "unnest($4::text[])"
             : "(SELECT \"names\".\"name\" FROM \"names\" WHERE \"names\".\"name\" IS NOT NULL AND "
               "\"names\".\"name\" != ALL($4))";
    std::string text = only ? std::string() : fmt::format("WITH RECURSIVE {} ", task_names_cte('"'));
    // LATERAL lets the inner read refer to "t"."name", so it runs once for each name with its own
    // ORDER BY and LIMIT. The lock clause sits inside that read, so jobs locked by another
    // transaction are passed over while the task's rows are being picked.
    text += fmt::format(
        "SELECT \"c\".\"id\", \"c\".\"expires_at\", \"c\".\"has_deps\" FROM {} AS \"t\" (\"name\") CROSS JOIN "
        "LATERAL ({} FOR UPDATE OF \"jobs\" SKIP LOCKED) AS \"c\"",
        source, task_claim_read('"', '$', "\"t\".\"name\"", ns_at, band_at, newest_first, ""));
    return Statement(text + merged_claim_order('"', '$', newest_first), std::move(binds));
  }
  std::string reads;
  // Names are bound last, one marker each, after the optional namespace and band. With a namespace
  // and no band, the first two names become ?5 and ?6.
  for (const std::string& name : tasks.names) {
    binds.push_back(BindValue::text(name));
    if (!reads.empty()) reads += " UNION ALL ";
    // SQLite accepts no ORDER BY or LIMIT on a single member of a UNION ALL, so each task's read
    // is wrapped in a subquery that keeps its own.
    reads += fmt::format("SELECT * FROM ({})",
                         task_claim_read('`', '?', fmt::format("?{}", binds.size()), ns_at, band_at,
                                         newest_first, " INDEXED BY `idx_jobs_task_status`"));
  }
  // With no names `reads` would be empty and "FROM ()" is not valid SQL, so the caller must send
  // at least one name on SQLite.
  return Statement(fmt::format("SELECT `c`.`id`, `c`.`expires_at`, `c`.`has_deps` FROM ({}) AS `c`", reads) +
                       merged_claim_order('`', '?', newest_first),
                   std::move(binds));
}

}  // namespace

// Picks between two ways of finding claimable jobs: one index range per task when a task filter
// can be served that way, or one walk in claim order with the task test applied beside it. Both
// return the jobs in the same claim order and accept the same optional band.
Result<Statement> select_jobs_claim_candidates(Dialect d, std::string queue, JobStatus status, int64_t now,
                                               std::optional<std::string> ns, bool newest_first,
                                               int64_t limit, const TaskFilter& tasks, std::optional<int32_t> band) {
  // A filter that reports it filters nothing is treated as Any, whatever its mode says, so it adds
  // no task condition and binds no names.
  const TaskFilter::Mode mode = tasks.filters() ? tasks.mode : TaskFilter::Mode::Any;
  // The per-task read needs the Pending status, because that code is fixed in its text. PostgreSQL
  // can serve both filter modes there. SQLite takes it for a non-empty list of admitted names
  // only; an exclusion list or an empty admitted list goes through the general statement below.
  const bool by_task = status == JobStatus::Pending && mode != TaskFilter::Mode::Any &&
                       (d == Dialect::Postgres || (mode == TaskFilter::Mode::Only && !tasks.names.empty()));
  if (by_task) {
    return tasks_claim_read(d, std::move(queue), now, std::move(ns), newest_first, limit, tasks, band);
  }
  // Otherwise the task conditions (slot 5) are present only with a filter of that mode; every task
  // but some is read beside the claim index's order ("+" keeps SQLite's planner off the task index).
  const Expr task = col(j::task_name);
  // The task condition changes the shape of the statement and not just a value, so each mode is
  // described separately, once per direction. It uses slot 5, the gap claim_order leaves between
  // the LIMIT and the band.
  auto describe = [&](bool newest, TaskFilter::Mode m) {
    std::vector<Cond> filter;
    if (m == TaskFilter::Mode::Only) filter.emplace_back(in_list(task, 5, BindType::TextList));
    if (m == TaskFilter::Mode::Except) filter.emplace_back(not_in_list(unindexed(task), 5, BindType::TextList));
    return CachedStatement(claim_order(job_candidate_columns(), std::move(filter), newest)
                               .lock(RowLock::ForUpdateSkipLocked));
  };
  static const std::array<CachedStatement, 6> stmts = {
      describe(false, TaskFilter::Mode::Any),  describe(true, TaskFilter::Mode::Any),
      describe(false, TaskFilter::Mode::Only), describe(true, TaskFilter::Mode::Only),
      describe(false, TaskFilter::Mode::Except), describe(true, TaskFilter::Mode::Except)};
  // The array holds pairs of oldest-first and newest-first per mode, so Only with newest first is
  // 1 * 2 + 1 = 3. This needs the modes numbered Any 0, Only 1, Except 2; reordering the enum or
  // the array alone would select the wrong statement.
  const CachedStatement& stmt = stmts[static_cast<size_t>(mode) * 2 + (newest_first ? 1 : 0)];
  Args args = claim_order_args(std::move(queue), status, now, std::move(ns), limit, band);
  // Bound only for a statement that has a slot 5 condition, so that values and markers agree.
  if (mode != TaskFilter::Mode::Any) args.set(5, BindValue::text_list(tasks.names));
  return stmt.bind(d, std::move(args));
}

namespace {

// "bands" (`p`, `n`): the first `kDueBandsRead` priorities of the queue's jobs in the status (?1,
// ?2) that wait on no dependency, highest first, one claim-index search each, `n` counting them;
// "due" (`p`, `s`): each band with the scheduled_at of its first job due at ?3 in the caller's
// namespace (?4 when it has one), NULL when none is due.
std::string due_bands_ctes(bool has_ns) {
  // With waiting-free jobs at priorities 9, 5, 5 and 1, and a cap above 3, "bands" is (9, 1), (5,
  // 2), (1, 3) and a closing (NULL, 4) that "due" drops. Bands are found without looking at due
  // time or namespace, so a band whose jobs are all in another namespace still uses up one of the
  // `kDueBandsRead` places and shows NULL.
  return fmt::format(
      "WITH RECURSIVE `bands` (`p`, `n`) AS (SELECT max(`jobs`.`priority`), 1 FROM `jobs` WHERE `jobs`.`queue` = ?1 "
      "AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE UNION ALL SELECT (SELECT max(`jobs`.`priority`) "
      "FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE AND "
      "`jobs`.`priority` < `bands`.`p`), `bands`.`n` + 1 FROM `bands` WHERE `bands`.`p` IS NOT NULL AND "
      "`bands`.`n` < {}), "
      "`due` (`p`, `s`) AS (SELECT `bands`.`p`, (SELECT `jobs`.`scheduled_at` FROM `jobs` WHERE `jobs`.`queue` = ?1 "
      "AND `jobs`.`status` = ?2 AND `jobs`.`has_deps` = FALSE AND `jobs`.`priority` = `bands`.`p` AND "
      "`jobs`.`scheduled_at` <= ?3 AND {} "
      "ORDER BY `jobs`.`scheduled_at` ASC LIMIT 1) FROM `bands` WHERE `bands`.`p` IS NOT NULL) ",
      kDueBandsRead, has_ns ? "`jobs`.`namespace` = ?4" : "`jobs`.`namespace` IS NULL");
}

// The order matches ?1 to ?4 in the texts. The namespace is left out, not bound as NULL, when
// there is none, because that text has no ?4.
BindList due_bands_binds(std::string queue, JobStatus status, int64_t now, std::optional<std::string> ns) {
  BindList binds = {BindValue::text(std::move(queue)), job_status_value(status), BindValue::i64(now)};
  if (ns) binds.push_back(BindValue::text(std::move(*ns)));
  return binds;
}

}  // namespace

// The text exists in SQLite's form only, hence no dialect parameter. Both variants are built on
// the first call and later statements share the string through the pointer, so a call costs just
// its binds.
Result<Statement> select_jobs_due_bands(std::string queue, JobStatus status, int64_t now,
                                        std::optional<std::string> ns) {
  static const std::array<std::shared_ptr<const std::string>, 2> texts = [] {
    std::array<std::shared_ptr<const std::string>, 2> out;
    for (bool has_ns : {false, true}) {
      out[has_ns ? 1 : 0] = std::make_shared<const std::string>(
          due_bands_ctes(has_ns) + "SELECT `due`.`p`, `due`.`s` FROM `due` ORDER BY `due`.`p` DESC");
    }
    return out;
  }();
  // The text is chosen in the same argument list that moves `ns`. A moved-from optional still
  // holds a value, so the choice is right whichever argument is evaluated first.
  return Statement(texts[ns ? 1 : 0], due_bands_binds(std::move(queue), status, now, std::move(ns)));
}

// Adds the claim head to the walk over keys by id, so one statement answers both. The top priority
// and its first due time follow the walk's own columns and repeat on every row; with no row in the
// walk there is no head either.
Result<Statement> select_jobs_claim_keys_by_id_with_head(std::string queue, JobStatus status, int64_t now,
                                                         std::optional<std::string> ns, int64_t limit) {
  static const std::array<std::shared_ptr<const std::string>, 2> texts = [] {
    // Just the text is wanted, so the limit of 0 is a throwaway value whose bind is discarded. The
    // splice relies on that text reading " FROM `jobs` " and carrying a single marker, so a change
    // to the keys read can break this one.
    const std::string walk(select_jobs_claim_keys_by_id(Dialect::Sqlite, 0)->text());
    const size_t from = walk.find(" FROM `jobs` ");
    const std::string top =
        "(SELECT max(`jobs`.`priority`) FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND "
        "`jobs`.`has_deps` = FALSE)";
    std::array<std::shared_ptr<const std::string>, 2> out;
    for (bool has_ns : {false, true}) {
      // The due time is looked up in the top band alone. If priority 9 has jobs due later and
      // priority 5 has one due now, the head is 9 with NULL, not 5.
      const std::string first_due = fmt::format(
          "(SELECT `jobs`.`scheduled_at` FROM `jobs` WHERE `jobs`.`queue` = ?1 AND `jobs`.`status` = ?2 AND "
          "`jobs`.`has_deps` = FALSE AND `jobs`.`priority` = {} AND `jobs`.`scheduled_at` <= ?3 AND {} ORDER BY `jobs`.`scheduled_at` ASC LIMIT 1)",
          top, has_ns ? "`jobs`.`namespace` = ?4" : "`jobs`.`namespace` IS NULL");
      std::string text = walk.substr(0, from) + ", " + top + ", " + first_due + walk.substr(from);
      // The head goes in before FROM, so the last "?" is still the walk's LIMIT. One character is
      // replaced, which needs the walk to write a bare "?": a numbered "?1" would turn into "?41".
      text.replace(text.rfind('?'), 1, has_ns ? "?5" : "?4");  // the walk's LIMIT, after the head's values
      out[has_ns ? 1 : 0] = std::make_shared<const std::string>(std::move(text));
    }
    return out;
  }();
  // Noted before `ns` is moved, and used afterwards to choose the text that fits the binds.
  const bool has_ns = ns.has_value();
  BindList binds = due_bands_binds(std::move(queue), status, now, std::move(ns));
  // Comes last so that it lands at ?5 after a namespace or at ?4 without one, as the text expects.
  binds.push_back(BindValue::i64(limit));
  return Statement(texts[has_ns ? 1 : 0], std::move(binds));
}

// Returns a constant 1 per matching job, so the number of rows is the number of matches capped at
// `limit`. The database can stop there, where a count would have to visit all the matches.
Result<Statement> select_jobs_marks_by_task_names_status(Dialect d, std::vector<std::string> names, JobStatus status,
                                                         int64_t limit) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns({fixed("1")})
                                        .where(and_(in_list(col(j::task_name), 0, BindType::TextList),
                                                    filter_jobs_status_eq(1)))
                                        .limit(2));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(names)), job_status_value(status), BindValue::i64(limit)));
}

Result<Statement> select_jobs_task_names(Dialect d) {
  // Index 0 holds the PostgreSQL text and index 1 the SQLite text, which differ in their quotes
  // alone. The final lookup has to use the same rule.
  static const std::array<std::shared_ptr<const std::string>, 2> texts = [] {
    std::array<std::shared_ptr<const std::string>, 2> out;
    for (Dialect dialect : {Dialect::Postgres, Dialect::Sqlite}) {
      const char q = dialect == Dialect::Sqlite ? '`' : '"';
      out[dialect == Dialect::Sqlite ? 1 : 0] = std::make_shared<const std::string>(
          fmt::format("WITH RECURSIVE {1} SELECT {0}names{0}.{0}name{0} FROM {0}names{0} "
                      "WHERE {0}names{0}.{0}name{0} IS NOT NULL",
                      q, task_names_cte(q)));
    }
    return out;
  }();
  return Statement(texts[d == Dialect::Sqlite ? 1 : 0], {});
}

namespace {

// The head of one queue's oldest-first claim order (see select_jobs_claim_head), reading `list`.
Select claim_head(std::vector<Expr> list) {
  return Select(j::table)
      .columns(std::move(list))
      .where(all_of({filter_jobs_claimable(0, 1, 2), jobs_namespace_or_none(3)}))
      .order_by({desc(j::priority), asc(j::scheduled_at)})
      .limit(4);
}

Args claim_head_args(std::string queue, JobStatus status, int64_t now, std::optional<std::string> ns) {
  return Args::of(BindValue::text(std::move(queue)), job_status_value(status), BindValue::i64(now), text_if(ns),
                  one_row());
}

}  // namespace

Result<Statement> select_jobs_claim_head(Dialect d, std::string queue, JobStatus status, int64_t now,
                                         std::optional<std::string> ns) {
  static const CachedStatement stmt(claim_head({col(j::priority), col(j::scheduled_at)}));
  return stmt.bind(d, claim_head_args(std::move(queue), status, now, std::move(ns)));
}

// Reads the whole table in id order up to the limit, with no condition, so jobs of all queues and
// statuses appear. select_jobs_claim_keys_by_id_with_head cuts this statement's SQLite text apart.
Result<Statement> select_jobs_claim_keys_by_id(Dialect d, int64_t limit) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns({col(j::id), col(j::queue), col(j::status), col(j::priority), col(j::scheduled_at), col(j::ns),
                    col(j::expires_at), col(j::has_deps), col(j::task_name)})
          .order_by({asc(j::id)})
          .limit(0));
  return stmt.bind(d, Args::of(BindValue::i64(limit)));
}

// Oldest match first. A caller without a namespace gets jobs that have none, not those of every
// namespace, so equal debounce keys in different namespaces stay apart.
Result<Statement> select_jobs_debounce_matches(Dialect d, std::string debounce_key, JobStatus status,
                                               std::optional<std::string> ns, int64_t limit) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns(job_summary_columns())
          .where(all_of({filter_jobs_debounce_key_status(0, 1), jobs_namespace_or_none(2)}))
          .order_by(order_jobs_by_created_at_asc_id_asc())
          .limit(3)
          .lock(RowLock::ForUpdate));
  return stmt.bind(d, Args::of(BindValue::text(std::move(debounce_key)), job_status_value(status), text_if(ns),
                               BindValue::i64(limit)));
}

Result<Statement> select_jobs_rows_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(by_id(job_full_columns()));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), one_row()));
}

// FOR SHARE lets other readers take the same lock but holds back updates and deletes of the row
// until the transaction ends.
Result<Statement> select_jobs_rows_by_id_for_share(Dialect d, std::string id) {
  static const CachedStatement stmt(by_id(job_full_columns()).lock(RowLock::ForShare));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), one_row()));
}

// Without a namespace the job is found in whichever one it lives; with one, a job elsewhere gives
// no row, the same as an unknown id or a different status.
Result<Statement> select_jobs_rows_by_id_status(Dialect d, std::string id, JobStatus status,
                                                std::optional<std::string> ns) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns(job_full_columns())
                                        .where(all_of({filter_jobs_id_status(0, 1), jobs_namespace_when_given(2)}))
                                        .limit(3));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), job_status_value(status), text_if(ns), one_row()));
}

// A job expiring at exactly `now` is not yet taken. Skipping locked rows lets concurrent sweeps
// work on different jobs, and since there is no ORDER BY, which expired jobs fill the limit is up
// to the database.
Result<Statement> select_jobs_rows_by_status_expires_at_notnull_expires_at(Dialect d, JobStatus status, int64_t now,
                                                                           int64_t limit) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns(job_full_columns())
          .where(all_of({filter_jobs_status_eq(0), filter_jobs_expires_at_not_null(), filter_jobs_expires_at_lt(1)}))
          .limit(2)
          .lock(RowLock::ForUpdateSkipLocked));
  return stmt.bind(d, Args::of(job_status_value(status), BindValue::i64(now), BindValue::i64(limit)));
}

Result<Statement> select_jobs_summary_by_status_queue(Dialect d, JobStatus status, std::string queue, int64_t limit) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns(job_summary_columns())
                                        .where(and_(filter_jobs_status_eq(0), filter_jobs_queue_eq(1)))
                                        .limit(2)
                                        .lock(RowLock::ForUpdateSkipLocked));
  return stmt.bind(d, Args::of(job_status_value(status), BindValue::text(std::move(queue)), BindValue::i64(limit)));
}

Result<Statement> select_jobs_summary_by_status_task_name(Dialect d, JobStatus status, std::string task_name,
                                                          int64_t limit) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns(job_summary_columns())
                                        .where(and_(filter_jobs_status_eq(0), filter_jobs_task_name_eq(1)))
                                        .limit(2)
                                        .lock(RowLock::ForUpdateSkipLocked));
  return stmt.bind(d, Args::of(job_status_value(status), BindValue::text(std::move(task_name)),
                               BindValue::i64(limit)));
}

// Has no LIMIT and takes no lock, so the result can be as large as the backlog. The cutoff is
// strict, and jobs without a completion time are left out.
Result<Statement> select_jobs_summary_by_statuses_completed_before(Dialect d, std::vector<JobStatus> statuses,
                                                                   int64_t cutoff) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns(job_summary_columns())
                                        .where(all_of({filter_jobs_status_in(0), is_not_null(col(j::completed_at)),
                                                       lt(col(j::completed_at), i64_param(1))})));
  return stmt.bind(d, Args::of(job_statuses_value(statuses), BindValue::i64(cutoff)));
}

Result<Statement> select_jobs_namespace_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(by_id({col(j::ns)}));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), one_row()));
}

Result<Statement> select_jobs_cancel_requested_namespace_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(by_id(cols_jobs_cancel_requested_namespace()));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), one_row()));
}

Result<Statement> select_jobs_status_retry_count_namespace_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(by_id(cols_jobs_status_retry_count_namespace()));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), one_row()));
}

// Compiled for PostgreSQL alone, which is why it takes no dialect. The row stays locked after the
// read, so a decision based on its status and retry count still holds when the caller writes.
Result<Statement> select_jobs_status_retry_count_namespace_by_id_for_update(std::string id) {
  static const Template stmt =
      Template::compile(by_id(cols_jobs_status_retry_count_namespace()).lock(RowLock::ForUpdate), Dialect::Postgres);
  return stmt.bind(Args::of(BindValue::text(std::move(id)), one_row()));
}

Result<Statement> select_jobs_count_by_queue_status(Dialect d, std::string queue, JobStatus status) {
  static const CachedStatement stmt(
      Select(j::table).columns({count_star()}).where(and_(filter_jobs_queue_eq(0), filter_jobs_status_eq(1))));
  return stmt.bind(d, Args::of(BindValue::text(std::move(queue)), job_status_value(status)));
}

// Counts the listed jobs that are NOT in `status`, despite the name. With ids "a" Pending, "b"
// Running and "c" absent from the table, asking with Pending gives 1: an id without a row is not
// counted, so 0 does not show that all of them exist.
Result<Statement> select_jobs_count_by_id_status(Dialect d, std::vector<std::string> ids, JobStatus status) {
  static const CachedStatement stmt(
      Select(j::table).columns({count_star()}).where(and_(filter_jobs_id_in(0), filter_jobs_status_ne(1))));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids)), job_status_value(status)));
}

// One row per topic and subscription with its oldest created_at in the status. A subscription with
// no such job yields no row, not a zero.
Result<Statement> select_jobs_min_created_at_by_subscription(Dialect d, JobStatus status) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns({col(j::topic), col(j::subscription_name), min(col(j::created_at))})
          .where(and_(filter_jobs_subscription_name_not_null(), filter_jobs_status_eq(0)))
          .group_by(cols_jobs_topic_subscription_name()));
  return stmt.bind(d, Args::of(job_status_value(status)));
}

Result<Statement> select_jobs_count_by_subscription_status(Dialect d, std::span<const JobStatus> statuses) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns({col(j::topic), col(j::subscription_name), col(j::status), count_jobs_id()})
          .where(and_(filter_jobs_subscription_name_not_null(), filter_jobs_status_in(0)))
          .group_by(cols_jobs_topic_subscription_name_status()));
  return stmt.bind(d, Args::of(job_statuses_value(statuses)));
}

Result<Statement> select_jobs_status_count_id_all_grouped(Dialect d) { return status_counts().bind(d, Args()); }

Result<Statement> select_jobs_status_count_id_by_queue_grouped(Dialect d, std::string queue) {
  return status_counts().bind(d, Args::of(BindValue::text(std::move(queue))));
}

Result<Statement> select_jobs_status_count_id_by_namespace_grouped(Dialect d, std::string ns) {
  // Sets slot 1 directly and leaves slot 0 absent. Passing the namespace through Args::of would
  // put it in slot 0 and compare it with the queue.
  return status_counts().bind(d, Args().set(1, BindValue::text(std::move(ns))));
}

Result<Statement> select_jobs_status_count_id_by_queue_namespace_grouped(Dialect d, std::string queue,
                                                                         std::string ns) {
  return status_counts().bind(d, Args::of(BindValue::text(std::move(queue)), BindValue::text(std::move(ns))));
}

Result<Statement> select_jobs_queue_status_count_id_all_grouped(Dialect d) {
  return queue_status_counts().bind(d, Args());
}

Result<Statement> select_jobs_queue_status_count_id_by_namespace_grouped(Dialect d, std::string ns) {
  return queue_status_counts().bind(d, Args::of(BindValue::text(std::move(ns))));
}

// The status is fixed to Running, and without a namespace jobs of all namespaces are covered.
// There is no LIMIT, and nothing is locked.
Result<Statement> select_jobs_running_timed_out(Dialect d, int64_t now, std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns(job_summary_columns())
          .where(all_of({filter_jobs_running_timed_out(0, 1), jobs_namespace_when_given(2)})));
  // A failed bind returns its error here, before the text is touched. The index hint is in
  // SQLite's syntax and searches for backticks, so the PostgreSQL statement must go out as it is.
  KORVEL_ASSIGN_OR_RETURN(Statement read,
                          stmt.bind(d, Args::of(job_status_value(JobStatus::Running), BindValue::i64(now), text_if(ns))));
  if (d == Dialect::Sqlite) return through_index(std::move(read), "idx_jobs_status");
  return read;
}

Result<Statement> select_jobs_page(Dialect d, const JobListFilter& filter, int64_t limit, int64_t offset) {
  static const CachedStatement stmt(Select(j::table)
                                        .columns(job_summary_columns())
                                        .where(all_of(job_list_conditions()))
                                        .order_by(order_jobs_by_created_at_desc())
                                        .limit(8)
                                        .offset(9));
  // The filters fill slots 0 to 7, so the LIMIT and OFFSET follow at 8 and 9. The keyset page uses
  // those same two slots for its cursor, so the arguments of the two pages cannot be exchanged.
  Args args = job_list_args(filter);
  args.set(8, BindValue::i64(limit));
  args.set(9, BindValue::i64(offset));
  return stmt.bind(d, std::move(args));
}

Result<Statement> select_jobs_page_after(Dialect d, JobListFilter filter, std::optional<JobCursor> cursor,
                                         int64_t limit) {
  static const CachedStatement stmt = [] {
    std::vector<Cond> conds = job_list_conditions();
    // The whole cursor condition depends on slot 8 alone, so slots 8 and 9 must be set together or
    // not at all.
    conds.emplace_back(keyset_jobs_created_at_id_before(8, 9), 8);
    return CachedStatement(Select(j::table)
                               .columns(job_summary_columns())
                               .where(all_of(std::move(conds)))
                               .order_by(order_jobs_by_created_at_desc_id_desc())
                               .limit(10));
  }();
  Args args = job_list_args(filter);
  // Without a cursor the condition drops out and the read starts at the newest job. The next page
  // is asked for with the created_at and id of the last row received.
  if (cursor) {
    args.set(8, BindValue::i64(cursor->created_at));
    args.set(9, BindValue::text(std::move(cursor->id)));
  }
  args.set(10, BindValue::i64(limit));
  return stmt.bind(d, std::move(args));
}

Result<Statement> select_jobs_summary_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                    std::optional<std::string> ns) {
  static const CachedStatement stmt(by_ids_status(job_summary_columns()));
  return stmt.bind(d, ids_status_args(std::move(ids), status, std::move(ns)));
}

Result<Statement> select_jobs_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                 std::optional<std::string> ns) {
  static const CachedStatement stmt(by_ids_status(job_full_columns()));
  return stmt.bind(d, ids_status_args(std::move(ids), status, std::move(ns)));
}

Result<Statement> select_jobs_rows_by_ids_status_for_update(Dialect d, std::vector<std::string> ids, JobStatus status,
                                                            std::optional<std::string> ns) {
  // Locking in id order means two of these calls with overlapping ids reach the shared rows in the
  // same sequence, so one waits for the other instead of the two deadlocking.
  static const CachedStatement stmt(
      by_ids_status(job_full_columns()).order_by({asc(j::id)}).lock(RowLock::ForUpdate));
  return stmt.bind(d, ids_status_args(std::move(ids), status, std::move(ns)));
}

Result<Statement> select_jobs_rows_by_unique_key_live(Dialect d, std::string unique_key,
                                                      std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns(job_full_columns())
          .where(all_of({filter_jobs_unique_key_live(0, 1), jobs_namespace_or_none(2)}))
          .limit(3));
  // These two statuses define a live job for this lookup: a job in another status no longer holds
  // its unique key here. A caller without a namespace is matched against jobs without one.
  static constexpr JobStatus kLive[] = {JobStatus::Pending, JobStatus::Running};
  return stmt.bind(d, Args::of(BindValue::text(std::move(unique_key)), job_statuses_value(kLive), text_if(ns),
                               one_row()));
}

// A missing namespace means jobs whose namespace is NULL here, while in
// select_jobs_count_by_task_name_status it means jobs of every namespace. The two counts are
// therefore not comparable without one.
Result<Statement> select_jobs_count_by_status_namespace(Dialect d, JobStatus status, std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Select(j::table).columns({count_star()}).where(all_of({filter_jobs_status_eq(0), jobs_namespace_or_none(1)})));
  return stmt.bind(d, Args::of(job_status_value(status), text_if(ns)));
}

Result<Statement> select_jobs_count_by_task_name_status(Dialect d, std::string task_name, JobStatus status,
                                                        std::optional<std::string> ns) {
  static const CachedStatement stmt(
      Select(j::table)
          .columns({count_star()})
          .where(all_of({filter_jobs_task_name_status(0, 1), jobs_namespace_when_given(2)})));
  return stmt.bind(d, Args::of(BindValue::text(std::move(task_name)), job_status_value(status), text_if(ns)));
}

}  // namespace korvel::sql
