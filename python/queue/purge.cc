// `RiDevuz` archive methods: the explicit move of old finished jobs into the archive, the purge of
// old archived completed jobs, and the archive listings by offset and by keyset cursor. The move
// and the purge act on every namespace; the listings on the queue's namespace only when it has
// one. They give the interpreter lock back while storage answers.
#include "core/records/cursor.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/queue/job.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

// Shared with the dead-letter methods (dead_letters.cc).

namespace {

using binding::ModuleState;
using binding::PyRef;

// Moves and purges jobs by age and pages through the archive. The two age methods share `by_age`,
// which turns an age in seconds into a cutoff and returns the number of jobs storage reports. The
// two listings validate their paging arguments, fetch jobs without the interpreter lock and build
// a Python job list; the cursor one also derives the start of the next page from the last job. The
// listings pass the queue's namespace to storage, the age methods do not.
constexpr auto kPurgeCompleted = binding::params("RiDevuz.purge_completed()", 1, "older_than_seconds");
constexpr auto kArchiveOldJobs = binding::params("RiDevuz.archive_old_jobs()", 1, "older_than_seconds");
constexpr auto kListArchived = binding::params("RiDevuz.list_archived()", 0, "limit", "offset");
constexpr auto kListArchivedAfter = binding::params("RiDevuz.list_archived_after()", 0, "limit", "after");

// Shared by both listings and repeated as 50 in their signature texts, which must be changed with
// it.
constexpr int64_t kDefaultLimit = 50;

// Binds `older_than_seconds` and returns the count `work(storage, cutoff)` reports (run with the
// interpreter lock released).
template <class Work>
PyObject* by_age(PyObject* self, const binding::Params<1>& params, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames, Work&& work) {
  // The age is required and has no default, so neither operation can run with an age the caller
  // did not state.
  return with_one_argument<int64_t>(
      self, params, args, nargsf, kwnames, [&](const Queue& q, int64_t older_than_seconds) -> PyObject* {
        int64_t count = 0;
        // The cutoff is computed in the unlocked section right before `work` uses it, so both
        // `age_cutoff_ms` and `work` must stay free of Python calls.
        if (!binding::valueOrRaise(
                binding::without_gil([&] { return work(q.storage, age_cutoff_ms(older_than_seconds)); }), &count)) {
          return nullptr;
        }
        return binding::to_pythonOrRaise(count);
      });
}

// `work` receives just the storage and the cutoff, so this has no way to limit the purge to one
// namespace. Calling it on a queue with a namespace still affects the others.
PyObject* purge_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return by_age(self, kPurgeCompleted, args, nargsf, kwnames, storage::purge_completed);
}

// Reaches across namespaces in the same way as the purge, and returns the count that storage
// reports for the move.
PyObject* archive_old_jobs(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return by_age(self, kArchiveOldJobs, args, nargsf, kwnames, storage::archive_old_jobs);
}

// Returns a plain list, without a cursor; the caller moves on by raising the offset, for example
// 0, 50, 100 at the default limit.
PyObject* list_archived(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kListArchived);
    int64_t limit = kDefaultLimit;
    int64_t offset = 0;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &limit) || !a.getOrRaise(1, &offset)) {
      return nullptr;
    }
    // Checked before the queue is entered; zero is valid for both.
    if (limit < 0 || offset < 0) return binding::raise_validation("limit and offset must be non-negative");
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      std::vector<Job> jobs;
      if (!binding::valueOrRaise(
              binding::without_gil([&] { return storage::list_archived(q.storage, limit, offset, q.ns); }), &jobs)) {
        return nullptr;
      }
      return new_job_list(state, std::move(jobs));
    });
  });
}

// Returns `(jobs, next_cursor)`, where the cursor is None once a page comes back shorter than the
// limit.
PyObject* list_archived_after(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kListArchivedAfter);
    int64_t limit = kDefaultLimit;
    std::optional<std::string> after;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &limit) || !a.getOrRaise(1, &after)) {
      return nullptr;
    }
    if (limit < 0) return binding::raise_validation("limit must be non-negative");
    std::optional<records::KeysetCursor> cursor;
    // Text that does not parse raises here, before any query; an absent `after` leaves the cursor
    // empty, which starts at the first page.
    if (!parse_after_cursorOrRaise(after, &cursor)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState& state) -> PyObject* {
      std::vector<Job> jobs;
      if (!binding::valueOrRaise(
              binding::without_gil([&] { return storage::list_archived_after(q.storage, limit, cursor, q.ns); }),
              &jobs)) {
        return nullptr;
      }
      std::optional<std::string> next;
      // With limit 50, a page of 50 yields a cursor and one of 20 yields None. A last page that
      // happens to be full also yields one, and following it gives an empty page. For limit 0 the
      // emptiness test keeps `back()` from being called on no jobs.
      if (!jobs.empty() && static_cast<int64_t>(jobs.size()) >= limit) {
        const Job& last = jobs.back();
        // The cursor time must be the value the archive is ordered by, here the completion time
        // and not the creation time used by the live listings. A job completed at 9000 and created
        // at 4000 gives 9000; one without a completion time gives 4000.
        next = records::keyset_cursor_text(last.completed_at.value_or(last.created_at), last.id);
      }
      // Moving the jobs away ends the use of `last`, which refers into that vector, so the cursor
      // text has to be made first.
      PyRef list(new_job_list(state, std::move(jobs)));
      if (!list) return nullptr;
      PyRef next_cursor(binding::to_pythonOrRaise(next));
      if (!next_cursor) return nullptr;
      // The tuple takes its own references, and the two holders drop theirs on return.
      return PyTuple_Pack(2, list.get(), next_cursor.get());
    });
  });
}

}  // namespace

// CPython takes the part of each text before the `--` line as the signature, so a renamed
// parameter has to be changed both here and in its table above.
std::vector<PyMethodDef> purge_methods() {
  using binding::method_fastcall;
  return {
      method_fastcall("archive_old_jobs", archive_old_jobs,
                      "archive_old_jobs($self, older_than_seconds)\n--\n\nArchive completed/dead/cancelled jobs "
                      "older than cutoff (seconds ago)."),
      method_fastcall("list_archived", list_archived,
                      "list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination."),
      method_fastcall("list_archived_after", list_archived_after,
                      "list_archived_after($self, limit=50, after=None)\n--\n\nKeyset-paginated `list_archived`, "
                      "ordered by completed time. Returns\n`(jobs, next_cursor)`; pass `next_cursor` back as "
                      "`after`."),
      method_fastcall("purge_completed", purge_completed,
                      "purge_completed($self, older_than_seconds)\n--\n\nPurge completed jobs older than given "
                      "seconds ago. Returns count deleted."),
  };
}

}  // namespace korvel::py_queue
