/*
 * Builds the statements that write, page, count and purge dead letters, job errors and job
 * dependencies, and decodes the rows they return. Builders keep their query description in a
 * function-local static, constructed on the first call, and later calls just bind new values to it
 * for the requested dialect. The numbers in a description are slots, positions in the bound Args,
 * so the two must be changed together; this includes the numbers given to limit and offset. An
 * absent optional value is stored as NULL by an insert, drops a condition wrapped in Cond, or
 * switches namespace_scope to IS NULL. The row readers decode by position, which ties them to the
 * shared column lists.
 */
#include "core/sql/statements/dead_letters_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "core/sql/statements/row_read.h"

namespace korvel::sql {
namespace {

namespace dl = schema::dead_letter;
namespace je = schema::job_errors;
namespace dep = schema::job_dependencies;
using T = BindType;

// Keeps the order of the given columns; the select lists built from it are read back by index, so
// that order is part of their contract.
std::vector<Expr> cols(std::initializer_list<Column> cs) {
  std::vector<Expr> out;
  out.reserve(cs.size());
  for (const Column& c : cs) out.push_back(col(c));
  return out;
}

// Equal to the bound namespace, or IS NULL without one.
Expr namespace_scope(Slot s) { return choose(s, col_eq(dl::ns, s, T::Text), is_null(col(dl::ns))); }

// ((result_ttl_ms IS NULL) AND (failed_at < $1)).
Expr ttl_unset_expired() { return and_(is_null(col(dl::result_ttl_ms)), lt(col(dl::failed_at), i64_param(0))); }

// ((result_ttl_ms IS NOT NULL) AND ((failed_at + result_ttl_ms) < $1)).
Expr ttl_set_expired() {
  // The sum is the moment the entry expires, and the comparison is strict: failed_at 1000 with a
  // TTL of 60000 gives 61000, which is not yet expired at 61000 but is at 61001. Testing for NULL
  // here and for its opposite in ttl_unset_expired keeps the two predicates disjoint, so no entry
  // is found by both purges.
  return and_(is_not_null(col(dl::result_ttl_ms)),
              lt(plus(col(dl::failed_at), col(dl::result_ttl_ms)), i64_param(0)));
}

// The order must match dead_letter_row_values value for value, since binding goes by position and
// two neighbouring text columns swapped in one place would be stored in each other's column. The
// trailing true marks a column whose value may be absent; those are the ones filled there through
// text_if, i64_if or the routing.
const std::vector<InsertField>& dead_letter_insert_fields() {
  static const std::vector<InsertField> fields = {
      {dl::id, T::Text},
      {dl::original_job_id, T::Text},
      {dl::queue, T::Text},
      {dl::task_name, T::Text},
      {dl::payload, T::Blob},
      {dl::error, T::Text, true},
      {dl::retry_count, T::Int32},
      {dl::failed_at, T::Int64},
      {dl::metadata, T::Text, true},
      {dl::notes, T::Text, true},
      {dl::priority, T::Int32},
      {dl::max_retries, T::Int32},
      {dl::timeout_ms, T::Int64},
      {dl::result_ttl_ms, T::Int64, true},
      {dl::ns, T::Text, true},
      {dl::dlq_retry_count, T::Int32},
      {dl::topic, T::Text, true},
      {dl::subscription_name, T::Text, true},
      {dl::shed, T::Bool},
      {dl::origin_job_id, T::Text, true},
      {dl::job_metadata, T::Text, true},
      {dl::enqueued_by, T::Text, true},
  };
  return fields;
}

// The dead-letter row's values, one per insert field, absent where the entry holds none.
Args dead_letter_row_values(const DeadLetterInsertRow& row) {
  // The row holds a pointer to the entry, and it is dereferenced without a test, so the caller
  // must set it and keep the entry alive during the call.
  const DeadJobEntry& e = *row.entry;
  // Topic and subscription name come from the routing and not from the entry. They are written
  // together or both left absent.
  const std::optional<JobRouting>& r = row.routing;
  return Args::of(BindValue::text(e.id), BindValue::text(e.original_job_id), BindValue::text(e.queue),
                  BindValue::text(e.task_name), BindValue::blob(e.payload), text_if(e.error),
                  BindValue::i32(e.retry_count), BindValue::i64(e.failed_at), text_if(e.metadata), text_if(e.notes),
                  BindValue::i32(e.priority), BindValue::i32(e.max_retries), BindValue::i64(e.timeout_ms),
                  i64_if(e.result_ttl_ms), text_if(e.ns), BindValue::i32(e.dlq_retry_count),
                  r ? std::optional(BindValue::text(r->topic)) : std::nullopt,
                  r ? std::optional(BindValue::text(r->subscription)) : std::nullopt, BindValue::boolean(e.shed),
                  text_if(e.origin_job_id), text_if(e.job_metadata), text_if(e.enqueued_by));
}

// Reads a blob that must be present. A failed column read is passed on unchanged, while a NULL
// becomes a storage error naming the column index, so a bad row is reported and not turned into an
// empty payload.
template <class Row>
Result<Bytes> required_bytes(const Row& r, int c) {
  KORVEL_ASSIGN_OR_RETURN(std::optional<Bytes> b, r.opt_bytes(c));
  if (b) return std::move(*b);
  SqlError e;
  e.message = fmt::format("NULL in required column {}", c);
  return CoreError::storage(std::move(e));
}

// The summary and the retry row share their fields' names; the retry list adds payload after
// task_name and job_metadata and enqueued_by at the end.
template <class Out, class Row>
Result<Out> read_dead_letter(const Row& r) {
  // The output type selects the layout at compile time: DeadJobEntry means the retry list, another
  // type the summary list.
  constexpr bool kRetry = std::is_same_v<Out, DeadJobEntry>;
  // Checked before any column is read, so a select list that grew or shrank without this reader
  // fails here. The counts are the lengths of dead_letter_retry_columns (19) and
  // dead_letter_summary_columns (16). A mere reordering passes this check, so the reads below must
  // follow the list order by hand.
  KORVEL_TRY(r.expect_columns(kRetry ? 19 : 16));
  Out o;
  // A running index lets both layouts share the reads below: error is column 4 in a summary row
  // and column 5 in a retry row, where payload comes first.
  int c = 0;
  KORVEL_ASSIGN_OR_RETURN(o.id, r.text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.original_job_id, r.text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.queue, r.text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.task_name, r.text(c++));
  // A compile-time branch, so the summary type needs no payload member.
  if constexpr (kRetry) {
    KORVEL_ASSIGN_OR_RETURN(o.payload, required_bytes(r, c++));
  }
  KORVEL_ASSIGN_OR_RETURN(o.error, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.retry_count, r.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(o.failed_at, r.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(o.metadata, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.notes, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.priority, r.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(o.max_retries, r.i32(c++));
  KORVEL_ASSIGN_OR_RETURN(o.timeout_ms, r.i64(c++));
  KORVEL_ASSIGN_OR_RETURN(o.result_ttl_ms, r.opt_i64(c++));
  KORVEL_ASSIGN_OR_RETURN(o.ns, r.opt_text(c++));
  KORVEL_ASSIGN_OR_RETURN(o.dlq_retry_count, r.i32(c++));
  // Index 15 in a summary row and 16 in a retry row. Neither list selects topic, subscription_name
  // or shed, so a decoded DeadJobEntry keeps its default shed value; select_dead_letter_shed_by_id
  // reads the stored one.
  KORVEL_ASSIGN_OR_RETURN(o.origin_job_id, r.opt_text(c++));
  if constexpr (kRetry) {
    KORVEL_ASSIGN_OR_RETURN(o.job_metadata, r.opt_text(c++));
    KORVEL_ASSIGN_OR_RETURN(o.enqueued_by, r.opt_text(c++));
  }
  return o;
}

// Fixed indexes are enough here because there is a single layout, the five columns of
// job_error_columns in that order. The first column that can't be read ends the decoding with its
// error.
template <class Row>
Result<JobError> read_error(const Row& r) {
  KORVEL_TRY(r.expect_columns(5));
  JobError e;
  KORVEL_ASSIGN_OR_RETURN(e.id, r.text(0));
  KORVEL_ASSIGN_OR_RETURN(e.job_id, r.text(1));
  KORVEL_ASSIGN_OR_RETURN(e.attempt, r.i32(2));
  KORVEL_ASSIGN_OR_RETURN(e.error, r.text(3));
  KORVEL_ASSIGN_OR_RETURN(e.failed_at, r.i64(4));
  return e;
}

// Binds the whole list as one value in slot 0. It therefore fits only statements whose sole slot
// is that list, such as the deletes by id below.
Result<Statement> one_id_list(const CachedStatement& stmt, Dialect d, std::vector<std::string> ids) {
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids))));
}

}  // namespace

// Column list of the pages and of the due-for-retry scan. It leaves out payload, so listing many
// entries does not load their blobs. A change here needs the same change in read_dead_letter and
// its column count.
const std::vector<Expr>& dead_letter_summary_columns() {
  static const std::vector<Expr> list =
      cols({dl::id, dl::original_job_id, dl::queue, dl::task_name, dl::error, dl::retry_count, dl::failed_at,
            dl::metadata, dl::notes, dl::priority, dl::max_retries, dl::timeout_ms, dl::result_ttl_ms, dl::ns,
            dl::dlq_retry_count, dl::origin_job_id});
  return list;
}

// The summary columns plus payload, job_metadata and enqueued_by. Payload sits in the middle,
// after task_name, and not at the end, which is why the reader can't use fixed indexes for both
// lists.
const std::vector<Expr>& dead_letter_retry_columns() {
  static const std::vector<Expr> list =
      cols({dl::id, dl::original_job_id, dl::queue, dl::task_name, dl::payload, dl::error, dl::retry_count,
            dl::failed_at, dl::metadata, dl::notes, dl::priority, dl::max_retries, dl::timeout_ms,
            dl::result_ttl_ms, dl::ns, dl::dlq_retry_count, dl::origin_job_id, dl::job_metadata, dl::enqueued_by});
  return list;
}

// Read back by read_error at indexes 0 to 4.
const std::vector<Expr>& job_error_columns() {
  static const std::vector<Expr> list = cols({je::id, je::job_id, je::attempt, je::error, je::failed_at});
  return list;
}

// --- Writes -------------------------------------------------------------------------------------

Result<Statement> insert_into_job_errors(Dialect d, const JobError& row) {
  // Fields take slots in the order they are declared, so the values bound below have to follow the
  // same sequence.
  static const CachedStatement stmt(Insert(je::table)
                                        .field(je::id, T::Text)
                                        .field(je::job_id, T::Text)
                                        .field(je::attempt, T::Int32)
                                        .field(je::error, T::Text)
                                        .field(je::failed_at, T::Int64));
  return stmt.bind(d, Args::of(BindValue::text(row.id), BindValue::text(row.job_id), BindValue::i32(row.attempt),
                               BindValue::text(row.error), BindValue::i64(row.failed_at)));
}

Result<Statement> insert_into_dead_letter(Dialect d, const DeadLetterInsertRow& row) {
  // The field list and the values are kept in two helpers above; a new column has to be added to
  // both at the same position.
  static const CachedStatement stmt(Insert(dl::table).row(dead_letter_insert_fields()));
  return stmt.bind(d, dead_letter_row_values(row));
}

// Stores one edge of the dependency graph: job_id is the waiting job and depends_on_job_id the one
// it waits for. The three arguments are all strings, so the compiler won't notice a swapped pair.
Result<Statement> insert_into_job_dependencies(Dialect d, std::string id, std::string job_id,
                                               std::string depends_on_job_id) {
  static const CachedStatement stmt(Insert(dep::table)
                                        .field(dep::id, T::Text)
                                        .field(dep::job_id, T::Text)
                                        .field(dep::depends_on_job_id, T::Text));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), BindValue::text(std::move(job_id)),
                               BindValue::text(std::move(depends_on_job_id))));
}

Result<std::vector<Statement>> insert_into_job_dependencies_batch(Dialect d, std::vector<JobDependencyRow> rows) {
  // The same three columns as the single insert, but marked multi_row so that one statement can
  // carry several rows.
  static const CachedStatement stmt(Insert(dep::table)
                                        .field(dep::id, T::Text)
                                        .field(dep::job_id, T::Text)
                                        .field(dep::depends_on_job_id, T::Text)
                                        .multi_row());
  std::vector<Args> args;
  args.reserve(rows.size());
  // The rows were taken by value, so their strings can be moved out; after this loop they hold
  // nothing useful.
  for (JobDependencyRow& r : rows) {
    args.push_back(Args::of(BindValue::text(std::move(r.id)), BindValue::text(std::move(r.job_id)),
                            BindValue::text(std::move(r.depends_on_job_id))));
  }
  // Returns a vector because a batch may be split over several statements. The caller has to run
  // all of them to store all the edges.
  return stmt.bind_batch(d, std::move(args));
}

Result<Statement> delete_from_job_errors_by_id(Dialect d, std::vector<std::string> ids) {
  // Deletes individual error records by their own id, the kind of id that
  // select_job_errors_ids_by_failed_at returns.
  static const CachedStatement stmt(Delete(je::table).where(in_list(col(je::id), 0, T::TextList)));
  return one_id_list(stmt, d, std::move(ids));
}

Result<Statement> delete_from_job_errors_by_job_id(Dialect d, std::vector<std::string> job_ids) {
  // Matches on the owning job instead of the error's id, so all recorded attempts of the listed
  // jobs go.
  static const CachedStatement stmt(Delete(je::table).where(in_list(col(je::job_id), 0, T::TextList)));
  return one_id_list(stmt, d, std::move(job_ids));
}

Result<Statement> delete_from_dead_letter_by_ids(Dialect d, std::vector<std::string> ids) {
  // Takes ids such as those returned by the expiry and oldest-first selects below, which allows a
  // purge to work in bounded batches: select up to a limit, then delete those ids.
  static const CachedStatement stmt(Delete(dl::table).where(in_list(col(dl::id), 0, T::TextList)));
  return one_id_list(stmt, d, std::move(ids));
}

Result<Statement> delete_from_dead_letter_by_id(Dialect d, std::string id) {
  static const CachedStatement stmt(Delete(dl::table).where(col_eq(dl::id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id))));
}

// Deletes by entry id or by task name, optionally narrowed to a namespace. One description serves
// both keys, because a Cond whose slot is unset is left out of the WHERE clause.
Result<Statement> delete_from_dead_letter_by_filter(Dialect d, DeadLetterKey key, std::string value,
                                                    std::optional<std::string> ns) {
  static const CachedStatement stmt(Delete(dl::table).where(all_of({
      Cond(col_eq(dl::id, 0, T::Text), 0),
      Cond(col_eq(dl::task_name, 1, T::Text), 1),
      Cond(col_eq(dl::ns, 2, T::Text), 2),
  })));
  Args args;
  // Fills exactly one of slots 0 and 1. With TaskName, "task" and namespace "ns", slot 0 stays
  // unset and the condition is task_name = "task" AND namespace = "ns". Setting both slots would
  // demand a match on both columns.
  args.set(key == DeadLetterKey::Id ? 0 : 1, BindValue::text(std::move(value)));
  // Without a namespace the delete reaches entries of all namespaces. This differs from
  // namespace_scope, where absence means entries that have none.
  args.set(2, text_if(ns));
  return stmt.bind(d, std::move(args));
}

Result<Statement> delete_from_job_dependencies_by_job_id_depends_on_job_id(Dialect d,
                                                                          std::vector<std::string> job_ids) {
  // Both lists read slot 0, so one bound list removes the edges in which a job waits as well as
  // those in which others wait for it. Clearing just one side would leave edges pointing at the
  // listed jobs.
  static const CachedStatement stmt(Delete(dep::table).where(
      or_(in_list(col(dep::job_id), 0, T::TextList), in_list(col(dep::depends_on_job_id), 0, T::TextList))));
  return one_id_list(stmt, d, std::move(job_ids));
}

// --- Dead-letter reads ----------------------------------------------------------------------------

Result<Statement> select_dead_letter_page(Dialect d, std::optional<std::string> ns, int64_t limit, int64_t offset) {
  // Newest failures first. The 1 and 2 given to limit and offset are slots, not row counts.
  // Entries with an equal failed_at have no defined order between them, so an offset page may
  // split such a group differently from one run to the next; select_dead_letter_page_after adds
  // the id as a tiebreaker.
  static const CachedStatement stmt(Select(dl::table)
                                        .columns(dead_letter_summary_columns())
                                        .where(all_of({Cond(col_eq(dl::ns, 0, T::Text), 0)}))
                                        .order_by({desc(dl::failed_at)})
                                        .limit(1)
                                        .offset(2));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::i64(limit), BindValue::i64(offset)));
}

Result<Statement> select_dead_letter_page_by_task(Dialect d, std::string task_name, std::optional<std::string> ns,
                                                  int64_t limit, int64_t offset) {
  // The task condition is unconditional, while the namespace one disappears when none is given.
  // The extra leading value moves limit and offset to slots 2 and 3.
  static const CachedStatement stmt(
      Select(dl::table)
          .columns(dead_letter_summary_columns())
          .where(all_of({col_eq(dl::task_name, 0, T::Text), Cond(col_eq(dl::ns, 1, T::Text), 1)}))
          .order_by({desc(dl::failed_at)})
          .limit(2)
          .offset(3));
  // A negative offset is raised to 0, so -5 gives the first page; PostgreSQL would otherwise
  // reject the statement.
  return stmt.bind(d, Args::of(BindValue::text(std::move(task_name)), text_if(ns), BindValue::i64(limit),
                               BindValue::i64(std::max<int64_t>(offset, 0))));
}

Result<Statement> select_dead_letter_page_after(Dialect d, std::optional<records::KeysetCursor> cursor,
                                                DeadLetterPageFilter filter, int64_t limit) {
  // Continues after the last entry seen instead of counting an offset, so rows added or removed
  // ahead of the cursor don't shift the page. For cursor (5, "a") it takes entries with failed_at
  // below 5, and those at exactly 5 whose id sorts before "a". The comparison and the ORDER BY
  // must agree in columns, direction and the bytewise treatment of the id; if they differed, pages
  // could skip or repeat entries.
  static const CachedStatement stmt(
      Select(dl::table)
          .columns(dead_letter_summary_columns())
          .where(all_of({
              Cond(or_(lt(col(dl::failed_at), i64_param(0)),
                       and_(eq(col(dl::failed_at), i64_param(0)), lt(bytewise(col(dl::id)), text_param(1)))),
                   0),
              Cond(col_eq(dl::ns, 2, T::Text), 2),
              Cond(col_eq(dl::queue, 3, T::Text), 3),
              Cond(col_eq(dl::task_name, 4, T::Text), 4),
          }))
          .order_by({desc(dl::failed_at), desc(bytewise(col(dl::id)))})
          .limit(5));
  Args args;
  // The cursor's two halves are set together. The condition is tied to slot 0 alone but also uses
  // slot 1, so setting just the first would leave the tiebreaker without a value. With no cursor
  // the condition drops out and the newest page is returned.
  if (cursor) {
    args.set(0, BindValue::i64(cursor->value));
    args.set(1, BindValue::text(std::move(cursor->id)));
  }
  // These filters are independent of each other and of the cursor. They should stay the same from
  // page to page, since the cursor records a position but not the filter it was taken under.
  args.set(2, text_if(filter.ns));
  args.set(3, text_if(filter.queue));
  args.set(4, text_if(filter.task_name));
  args.set(5, BindValue::i64(limit));
  return stmt.bind(d, std::move(args));
}

Result<Statement> select_dead_letter_due_for_retry(Dialect d, int64_t cutoff, int32_t max_retries,
                                                   std::vector<std::string> queues, std::optional<std::string> ns,
                                                   int64_t limit) {
  // Picks entries for an automatic retry, oldest failure first. The cutoff is inclusive and the
  // retry limit exclusive: with cutoff 5 and max_retries 1, an entry that failed at 5 with
  // dlq_retry_count 0 qualifies, and one with count 1 does not. Rows have the summary layout, so
  // the payload must be read separately, for example with select_dead_letter_rows_by_id.
  static const CachedStatement stmt(Select(dl::table)
                                        .columns(dead_letter_summary_columns())
                                        .where(all_of({
                                            le(col(dl::failed_at), i64_param(0)),
                                            lt(col(dl::dlq_retry_count), i32_param(1)),
                                            in_list(col(dl::queue), 2, T::TextList),
                                            col_eq(dl::shed, 3, T::Bool),
                                            namespace_scope(4),
                                        }))
                                        .order_by({asc(dl::failed_at)})
                                        .limit(5));
  // The fixed false fills the shed slot, which keeps shed entries out of the result. An absent
  // namespace limits the scan to entries without one.
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i32(max_retries),
                               BindValue::text_list(std::move(queues)), BindValue::boolean(false), text_if(ns),
                               BindValue::i64(limit)));
}

Result<Statement> select_dead_letter_count_in_namespace(Dialect d, std::optional<std::string> ns) {
  // Without a namespace this counts the entries whose namespace is NULL, not the whole table.
  static const CachedStatement stmt(Select(dl::table).columns({count_star()}).where(namespace_scope(0)));
  return stmt.bind(d, Args::of(text_if(ns)));
}

Result<Statement> select_dead_letter_ids_oldest_in_namespace(Dialect d, std::optional<std::string> ns,
                                                             int64_t limit) {
  // Uses the same scope as the count above, so an excess computed from that count can serve as the
  // limit here. The id breaks ties in failed_at, which makes the choice of the oldest entries
  // repeatable.
  static const CachedStatement stmt(Select(dl::table)
                                        .columns({col(dl::id)})
                                        .where(namespace_scope(0))
                                        .order_by({asc(dl::failed_at), asc(dl::id)})
                                        .limit(1));
  return stmt.bind(d, Args::of(text_if(ns), BindValue::i64(limit)));
}

Result<Statement> select_dead_letter_ids_failed_before(Dialect d, int64_t cutoff, std::optional<std::string> ns,
                                                       int64_t limit) {
  // Strictly before the cutoff: with 5, an entry that failed at 5 is kept. Here a missing
  // namespace means all namespaces. There is no ORDER BY, so when more entries match than the
  // limit allows, which ones come back is unspecified.
  static const CachedStatement stmt(
      Select(dl::table)
          .columns({col(dl::id)})
          .where(all_of({lt(col(dl::failed_at), i64_param(0)), Cond(col_eq(dl::ns, 1, T::Text), 1)}))
          .limit(2));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), text_if(ns), BindValue::i64(limit)));
}

Result<Statement> select_dead_letter_rows_by_id(Dialect d, std::string id) {
  // Selects the full retry layout, to be decoded by read_dead_letter_retry_row and not by the
  // summary reader, which expects 16 columns.
  static const CachedStatement stmt(
      Select(dl::table).columns(dead_letter_retry_columns()).where(col_eq(dl::id, 0, T::Text)).limit(1));
  // The row limit is itself a bound value: limit(1) above names slot 1, and the 1 bound here is
  // the count.
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), BindValue::i64(1)));
}

Result<Statement> select_dead_letter_shed_by_id(Dialect d, std::string id) {
  // Returns a single boolean column. An empty result means that no entry has this id, which is
  // different from an entry whose shed is false.
  static const CachedStatement stmt(
      Select(dl::table).columns({col(dl::shed)}).where(col_eq(dl::id, 0, T::Text)).limit(1));
  return stmt.bind(d, Args::of(BindValue::text(std::move(id)), BindValue::i64(1)));
}

Result<Statement> select_dead_letter_ids_by_result_ttl_ms_null_failed_at(Dialect d, int64_t cutoff, int64_t limit) {
  // For entries without a TTL of their own, where the caller supplies the cutoff, usually the
  // current time less a general retention period.
  static const CachedStatement stmt(Select(dl::table).columns({col(dl::id)}).where(ttl_unset_expired()).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(limit)));
}

Result<Statement> select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(Dialect d, int64_t now,
                                                                                         int64_t limit) {
  // For entries that carry their own TTL. The caller passes the current time itself, not a cutoff,
  // because the predicate adds the TTL to failed_at row by row.
  static const CachedStatement stmt(Select(dl::table).columns({col(dl::id)}).where(ttl_set_expired()).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(now), BindValue::i64(limit)));
}

Result<Statement> select_dead_letter_count_by_result_ttl_ms_null_failed_at(Dialect d, int64_t cutoff) {
  // Shares its predicate with the id select above, so the count and the purge can't drift apart
  // when the rule changes.
  static const CachedStatement stmt(Select(dl::table).columns({count_star()}).where(ttl_unset_expired()));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

Result<Statement> select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(Dialect d, int64_t now) {
  // Counterpart of the count above for entries with their own TTL; it too expects the current
  // time.
  static const CachedStatement stmt(Select(dl::table).columns({count_star()}).where(ttl_set_expired()));
  return stmt.bind(d, Args::of(BindValue::i64(now)));
}

Result<Statement> select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(
    Dialect d) {
  // One row per topic and subscription pair, with the number of its entries. Entries that came
  // without a routing have no subscription name and are filtered out, since they would otherwise
  // form a group of their own. Pairs with no entries yield no row, so a caller must read a missing
  // pair as zero.
  static const CachedStatement stmt(Select(dl::table)
                                        .columns({col(dl::topic), col(dl::subscription_name), count(col(dl::id))})
                                        .where(is_not_null(col(dl::subscription_name)))
                                        .group_by(cols({dl::topic, dl::subscription_name})));
  // The statement has no slots, hence the empty Args.
  return stmt.bind(d, Args());
}

// --- Dependency reads ------------------------------------------------------------------------------

Result<Statement> select_job_dependencies_depends_on_job_id_by_job_id(Dialect d, std::string job_id) {
  // Walks an edge forwards, from a job to the jobs it waits for. The order of the rows is
  // unspecified.
  static const CachedStatement stmt(
      Select(dep::table).columns({col(dep::depends_on_job_id)}).where(col_eq(dep::job_id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(job_id))));
}

Result<Statement> select_job_dependencies_job_id_by_depends_on_job_id(Dialect d, std::string depends_on_job_id) {
  // Walks the edges the other way, giving the jobs that wait for the given one. Just direct
  // dependents are returned; following a chain takes one query per level.
  static const CachedStatement stmt(
      Select(dep::table).columns({col(dep::job_id)}).where(col_eq(dep::depends_on_job_id, 0, T::Text)));
  return stmt.bind(d, Args::of(BindValue::text(std::move(depends_on_job_id))));
}

Result<Statement> select_job_dependencies_id_by_depends_on_job_id_any(Dialect d, std::vector<std::string> ids) {
  // An existence test over a list: the limit is bound to 1, so one row says that at least one of
  // the jobs is still depended on, and no row says that none is. Which edge comes back is not
  // defined.
  static const CachedStatement stmt(Select(dep::table)
                                        .columns({col(dep::id)})
                                        .where(in_list(col(dep::depends_on_job_id), 0, T::TextList))
                                        .limit(1));
  return stmt.bind(d, Args::of(BindValue::text_list(std::move(ids)), BindValue::i64(1)));
}

// --- Job-error reads -------------------------------------------------------------------------------

Result<Statement> select_job_errors_rows_by_job_id_order_attempt_asc(Dialect d, std::string job_id) {
  // Orders by attempt number and not by time, so the history reads in the order of the tries. The
  // columns are those read_job_error expects.
  static const CachedStatement stmt(Select(je::table)
                                        .columns(job_error_columns())
                                        .where(col_eq(je::job_id, 0, T::Text))
                                        .order_by({asc(je::attempt)}));
  return stmt.bind(d, Args::of(BindValue::text(std::move(job_id))));
}

Result<Statement> select_job_errors_ids_by_failed_at(Dialect d, int64_t cutoff, int64_t limit) {
  // Returns ids in batches for delete_from_job_errors_by_id. The comparison is strict, so an error
  // recorded exactly at the cutoff stays.
  static const CachedStatement stmt(
      Select(je::table).columns({col(je::id)}).where(lt(col(je::failed_at), i64_param(0))).limit(1));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff), BindValue::i64(limit)));
}

Result<Statement> select_job_errors_count_by_failed_at(Dialect d, int64_t cutoff) {
  // Repeats the strict comparison of the id select above; the two must change together if the
  // count is to match what a purge removes.
  static const CachedStatement stmt(
      Select(je::table).columns({count_star()}).where(lt(col(je::failed_at), i64_param(0))));
  return stmt.bind(d, Args::of(BindValue::i64(cutoff)));
}

// --- Row readers ---------------------------------------------------------------------------------

Result<DeadJobSummary> read_dead_job_summary(const SqliteRow& row) { return read_dead_letter<DeadJobSummary>(row); }
// The overloads differ just in the driver's row type. The decoding is one template, so SQLite and
// PostgreSQL rows follow the same column order and the same NULL rules.
Result<DeadJobSummary> read_dead_job_summary(const PgRow& row) { return read_dead_letter<DeadJobSummary>(row); }
// Expects a row with the 19 retry columns; a summary row fails the column count check instead of
// being decoded with shifted fields.
Result<DeadJobEntry> read_dead_letter_retry_row(const SqliteRow& row) {
  return read_dead_letter<DeadJobEntry>(row);
}
Result<DeadJobEntry> read_dead_letter_retry_row(const PgRow& row) {
  return read_dead_letter<DeadJobEntry>(row);
}
Result<JobError> read_job_error(const SqliteRow& row) { return read_error(row); }
Result<JobError> read_job_error(const PgRow& row) { return read_error(row); }

// --- Samples -----------------------------------------------------------------------------------

std::vector<StatementSample> dead_letters_history_samples() {
  // Makes a fresh entry per call. The fields not set here, such as notes, priority,
  // dlq_retry_count and shed, keep the defaults of DeadJobEntry.
  auto entry = [] {
    DeadJobEntry e;
    e.id = "00000000-0000-7000-8000-0000000000d1";
    e.original_job_id = "00000000-0000-7000-8000-000000000001";
    e.queue = "default";
    e.task_name = "task";
    e.payload = {1, 2, 3};
    e.error = "boom";
    e.retry_count = 3;
    e.failed_at = 1000;
    e.metadata = "{}";
    e.max_retries = 3;
    e.timeout_ms = 300000;
    e.result_ttl_ms = 60000;
    e.ns = "ns";
    // Copied from the field set above, so in this sample the origin and the original job are the
    // same one.
    e.origin_job_id = e.original_job_id;
    e.job_metadata = "{}";
    e.enqueued_by = "me";
    return e;
  };
  // Shared by the samples that take an id list. Their lambdas capture it by value because they are
  // returned and run after this function has ended; a capture by reference would dangle.
  const std::vector<std::string> ids = {"a", "b"};
  using S = StatementSample;
  return {
      S{"insert_into_job_errors",
        [](Dialect d) { return one(insert_into_job_errors(d, JobError{"e1", "j1", 1, "boom", 1000})); }},
      S{"insert_into_dead_letter",
        [=](Dialect d) {
          // The insert row stores the address of this local, which therefore has to live until the
          // call below returns. A routing is given, so topic and subscription_name are rendered
          // with values.
          DeadJobEntry e = entry();
          return one(insert_into_dead_letter(d, DeadLetterInsertRow{&e, JobRouting{"topic", "sub"}}));
        }},
      S{"insert_into_job_dependencies",
        [](Dialect d) { return one(insert_into_job_dependencies(d, "x", "j2", "j1")); }},
      S{"insert_into_job_dependencies_batch",
        [](Dialect d) { return insert_into_job_dependencies_batch(d, {{"x2", "j2", "j1"}, {"x3", "j3", "j1"}}); }},
      S{"delete_from_job_errors_by_id", [=](Dialect d) { return one(delete_from_job_errors_by_id(d, ids)); }},
      S{"delete_from_job_errors_by_job_id", [=](Dialect d) { return one(delete_from_job_errors_by_job_id(d, ids)); }},
      S{"delete_from_dead_letter_by_ids", [=](Dialect d) { return one(delete_from_dead_letter_by_ids(d, ids)); }},
      S{"delete_from_dead_letter_by_id", [](Dialect d) { return one(delete_from_dead_letter_by_id(d, "a")); }},
      S{"delete_from_dead_letter_by_filter",
        [](Dialect d) { return one(delete_from_dead_letter_by_filter(d, DeadLetterKey::TaskName, "task", "ns")); }},
      S{"delete_from_job_dependencies_by_job_id_depends_on_job_id",
        [=](Dialect d) { return one(delete_from_job_dependencies_by_job_id_depends_on_job_id(d, ids)); }},
      S{"select_job_dependencies_depends_on_job_id_by_job_id",
        [](Dialect d) { return one(select_job_dependencies_depends_on_job_id_by_job_id(d, "j2")); }},
      S{"select_job_dependencies_job_id_by_depends_on_job_id",
        [](Dialect d) { return one(select_job_dependencies_job_id_by_depends_on_job_id(d, "j1")); }},
      S{"select_job_dependencies_id_by_depends_on_job_id_any",
        [=](Dialect d) { return one(select_job_dependencies_id_by_depends_on_job_id_any(d, ids)); }},
      S{"select_dead_letter_page", [](Dialect d) { return one(select_dead_letter_page(d, "ns", 10, 0)); }},
      S{"select_dead_letter_page_by_task",
        [](Dialect d) { return one(select_dead_letter_page_by_task(d, "task", "ns", 10, 0)); }},
      S{"select_dead_letter_page_after",
        [](Dialect d) {
          // Cursor and filters are all present, which gives the longest form of the WHERE clause.
          return one(select_dead_letter_page_after(d, records::KeysetCursor{5, "a"},
                                                   DeadLetterPageFilter{"ns", "default", "task"}, 10));
        }},
      S{"select_dead_letter_due_for_retry",
        [](Dialect d) {
          // No namespace is passed, so this sample shows the IS NULL branch of namespace_scope,
          // while the count sample below shows the equality branch.
          return one(select_dead_letter_due_for_retry(d, 5, 1, {"default", "other"}, std::nullopt, 50));
        }},
      S{"select_dead_letter_count_in_namespace",
        [](Dialect d) { return one(select_dead_letter_count_in_namespace(d, "ns")); }},
      S{"select_dead_letter_ids_oldest_in_namespace",
        [](Dialect d) { return one(select_dead_letter_ids_oldest_in_namespace(d, std::nullopt, 500)); }},
      S{"select_dead_letter_ids_failed_before",
        [](Dialect d) { return one(select_dead_letter_ids_failed_before(d, 5, "ns", 500)); }},
      S{"select_dead_letter_rows_by_id", [](Dialect d) { return one(select_dead_letter_rows_by_id(d, "a")); }},
      S{"select_dead_letter_shed_by_id", [](Dialect d) { return one(select_dead_letter_shed_by_id(d, "a")); }},
      S{"select_dead_letter_ids_by_result_ttl_ms_null_failed_at",
        [](Dialect d) { return one(select_dead_letter_ids_by_result_ttl_ms_null_failed_at(d, 5, 500)); }},
      S{"select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms",
        [](Dialect d) {
          return one(select_dead_letter_ids_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d, 5, 500));
        }},
      S{"select_dead_letter_count_by_result_ttl_ms_null_failed_at",
        [](Dialect d) { return one(select_dead_letter_count_by_result_ttl_ms_null_failed_at(d, 5)); }},
      S{"select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms",
        [](Dialect d) {
          return one(select_dead_letter_count_by_result_ttl_ms_notnull_failed_at_result_ttl_ms(d, 5));
        }},
      S{"select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped",
        [](Dialect d) {
          return one(select_dead_letter_topic_subscription_name_count_id_by_subscription_name_notnull_grouped(d));
        }},
      S{"select_job_errors_rows_by_job_id_order_attempt_asc",
        [](Dialect d) { return one(select_job_errors_rows_by_job_id_order_attempt_asc(d, "j1")); }},
      S{"select_job_errors_ids_by_failed_at",
        [](Dialect d) { return one(select_job_errors_ids_by_failed_at(d, 5, 500)); }},
      S{"select_job_errors_count_by_failed_at",
        [](Dialect d) { return one(select_job_errors_count_by_failed_at(d, 5)); }},
  };
}

}  // namespace korvel::sql
