// `RiDevuz` job listings: by offset, and by keyset cursor with the cursor of the next page. A
// queue with a namespace lists its own namespace unless the `namespace` argument names another;
// one without lists every namespace unless the argument names one. They give the interpreter lock
// back while storage answers.
#include "core/records/cursor.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/job.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Turns four Python listing calls into two shared paths, one paged by offset and one by cursor,
// each templated on the number of parameters. Every call binds its arguments against a parameter
// table, converts them into one `Listing`, checks the numbers and the status text, and then enters
// `with_queue`. There the namespace is settled, storage is queried without the interpreter lock,
// and the jobs become Python objects once the lock is held again. The tables, the `extended` flag
// and the conversion order must agree, because values are fetched by position.
constexpr auto kListJobs =
    binding::params("RiDevuz.list_jobs()", 0, "status", "queue", "task_name", "limit", "offset", "namespace");
constexpr auto kListJobsFiltered =
    binding::params("RiDevuz.list_jobs_filtered()", 0, "status", "queue", "task_name", "metadata_like", "error_like",
                    "created_after", "created_before", "limit", "offset", "namespace");
constexpr auto kListJobsAfter =
    binding::params("RiDevuz.list_jobs_after()", 0, "status", "queue", "task_name", "limit", "after", "namespace");
constexpr auto kListJobsFilteredAfter =
    binding::params("RiDevuz.list_jobs_filtered_after()", 0, "status", "queue", "task_name", "metadata_like",
                    "error_like", "created_after", "created_before", "limit", "after", "namespace");

// The arguments of every listing; the plain ones leave the extended filters absent.
struct Listing {
  // Kept as the caller's text until `parse_status_filterOrRaise` turns it into `filter.status`,
  // the form that storage receives.
  std::optional<std::string> status;
  storage::JobListFilter filter;
  // These initial values are the real defaults: an omitted argument leaves its field as it is, so
  // they must match the 50 and 0 quoted in the method signatures.
  int64_t limit = 50;
  int64_t offset = 0;
  std::optional<std::string> after;
};

// The filter with the queue's own namespace when the call named none.
storage::JobListFilter scoped_to(const Queue& q, storage::JobListFilter f) {
  // An argument such as "b" beats a queue namespace "a"; when both are absent the field stays
  // empty and the listing is not narrowed by namespace.
  if (!f.ns) f.ns = q.ns;
  return f;
}

// Converts the arguments in signature order; `extended` selects the filtered signature, `keyset`
// the cursor in place of the offset.
template <size_t N>
bool convert_listingOrRaise(const binding::Args<N>& a, bool extended, bool keyset, Listing* l) {
  // The index walks the parameter table. Plain: status 0, queue 1, task_name 2, limit 3, offset or
  // after 4, namespace 5. Extended: the four extra filters take 3 to 6, which moves limit to 7,
  // offset or after to 8 and namespace to 9. Adding a parameter means changing the table and this
  // sequence together.
  size_t i = 0;
  bool ok =
      a.getOrRaise(i++, &l->status) && a.getOrRaise(i++, &l->filter.queue) && a.getOrRaise(i++, &l->filter.task_name);
  if (ok && extended) {
    ok = a.getOrRaise(i++, &l->filter.metadata_like) && a.getOrRaise(i++, &l->filter.error_like) &&
         a.getOrRaise(i++, &l->filter.created_after) && a.getOrRaise(i++, &l->filter.created_before);
  }
  // Testing `ok` first stops the conversion at the first failure, so no later conversion runs
  // while an exception is already pending.
  ok = ok && a.getOrRaise(i++, &l->limit);
  // Only the chosen branch runs, so the index advances once either way and namespace is still
  // found right after it.
  ok = ok && (keyset ? a.getOrRaise(i++, &l->after) : a.getOrRaise(i++, &l->offset));
  return ok && a.getOrRaise(i, &l->filter.ns);
}

// Runs both offset listings; `N` is 6 for the plain table and 10 for the filtered one. Argument
// mistakes are reported before the queue or storage is touched.
template <size_t N>
PyObject* offset_listing(PyObject* self, const binding::Params<N>& params, bool extended, PyObject* const* args,
                         Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    Listing l;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !convert_listingOrRaise(a, extended, false, &l)) return nullptr;
    // Zero is accepted for both; only values below zero are refused.
    if (l.limit < 0 || l.offset < 0) return binding::raise_validation("limit and offset must be non-negative");
    if (!parse_status_filterOrRaise(l.status, &l.filter.status)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      // The namespace can only be filled in here, since `with_queue` is what supplies the queue.
      const storage::JobListFilter f = scoped_to(q, l.filter);
      std::vector<Job> jobs;
      // The lambda runs without the interpreter lock, so it may touch only C++ values such as `f`
      // and `l`, never a Python object. The error, if any, travels back in the `Result` and is
      // raised after the lock is regained.
      Result<std::vector<Job>> page = binding::without_gil([&] {
        return extended ? storage::list_jobs_filtered(q.storage, f, l.limit, l.offset)
                        : storage::list_jobs(q.storage, f.status, f.queue, f.task_name, l.limit, l.offset, f.ns);
      });
      if (!binding::valueOrRaise(std::move(page), &jobs)) return nullptr;
      return new_job_list(state, std::move(jobs));
    });
  });
}

// Runs both cursor listings and returns a `(jobs, next_cursor)` tuple. It follows the steps of
// `offset_listing`, with the parsed cursor in place of the offset.
template <size_t N>
PyObject* keyset_listing(PyObject* self, const binding::Params<N>& params, bool extended, PyObject* const* args,
                         Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    Listing l;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !convert_listingOrRaise(a, extended, true, &l)) return nullptr;
    if (l.limit < 0) return binding::raise_validation("limit must be non-negative");
    // Stays empty when no `after` was given, which asks storage for the first page.
    std::optional<records::KeysetCursor> cursor;
    if (!parse_status_filterOrRaise(l.status, &l.filter.status) || !parse_after_cursorOrRaise(l.after, &cursor)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      const storage::JobListFilter f = scoped_to(q, l.filter);
      std::vector<Job> jobs;
      Result<std::vector<Job>> page = binding::without_gil([&] {
        return extended ? storage::list_jobs_filtered_after(q.storage, f, l.limit, cursor)
                        : storage::list_jobs_after(q.storage, f.status, f.queue, f.task_name, l.limit, cursor, f.ns);
      });
      if (!binding::valueOrRaise(std::move(page), &jobs)) return nullptr;
      std::optional<std::string> next;
      // A page filled to the limit may have a successor, a shorter one cannot. With limit 50, 50
      // jobs give a cursor and 49 give None; if exactly 50 jobs existed, the next call returns an
      // empty list and None. The emptiness test also covers limit 0, where `back()` on no jobs
      // would be undefined.
      if (!jobs.empty() && static_cast<int64_t>(jobs.size()) >= l.limit) {
        // Must come before the jobs are moved into the Python list below, since it reads the last
        // one. The id goes with the creation time so that jobs created at the same moment can be
        // told apart.
        next = records::keyset_cursor_text(jobs.back().created_at, jobs.back().id);
      }
      binding::PyRef list(new_job_list(state, std::move(jobs)));
      if (!list) return nullptr;
      binding::PyRef cursor_text(binding::to_pythonOrRaise(next));
      if (!cursor_text) return nullptr;
      // `PyTuple_Pack` takes its own references, so both `PyRef` holders can release theirs on
      // return, and an earlier exit leaks neither object.
      return PyTuple_Pack(2, list.get(), cursor_text.get());
    });
  });
}

// The flag passed here has to fit the table: `true` with the six-name table would make the
// conversion ask for positions up to 9.
PyObject* list_jobs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return offset_listing(self, kListJobs, false, args, nargsf, kwnames);
}
PyObject* list_jobs_filtered(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return offset_listing(self, kListJobsFiltered, true, args, nargsf, kwnames);
}
PyObject* list_jobs_after(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return keyset_listing(self, kListJobsAfter, false, args, nargsf, kwnames);
}
PyObject* list_jobs_filtered_after(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return keyset_listing(self, kListJobsFilteredAfter, true, args, nargsf, kwnames);
}

}  // namespace

// Each text up to the `--` line is read by CPython as the signature shown by `inspect`, so it must
// keep that layout. It is documentation only: changing a default there does not change what the
// call uses.
std::vector<PyMethodDef> listing_methods() {
  using binding::method_fastcall;
  return {
      method_fastcall("list_jobs", list_jobs,
                      "list_jobs($self, status=None, queue=None, task_name=None, limit=50, offset=0, "
                      "namespace=None)\n--\n\nList jobs with optional filters and pagination."),
      method_fastcall("list_jobs_filtered", list_jobs_filtered,
                      "list_jobs_filtered($self, status=None, queue=None, task_name=None, metadata_like=None, "
                      "error_like=None, created_after=None, created_before=None, limit=50, offset=0, "
                      "namespace=None)\n--\n\nList jobs with extended filters."),
      method_fastcall("list_jobs_after", list_jobs_after,
                      "list_jobs_after($self, status=None, queue=None, task_name=None, limit=50, after=None, "
                      "namespace=None)\n--\n\nKeyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; "
                      "pass\n`next_cursor` back as `after` for the following page (`None` when the\npage was the "
                      "last). O(page) at any depth, stable under inserts."),
      method_fastcall("list_jobs_filtered_after", list_jobs_filtered_after,
                      "list_jobs_filtered_after($self, status=None, queue=None, task_name=None, "
                      "metadata_like=None, error_like=None, created_after=None, created_before=None, limit=50, "
                      "after=None, namespace=None)\n--\n\nKeyset-paginated `list_jobs_filtered`. Returns "
                      "`(jobs, next_cursor)`."),
  };
}

}  // namespace korvel::py_queue
