// `RiDevuz` dead-letter methods: listings by offset, by keyset cursor and by task, re-enqueue,
// delete, and purges by age and by task. Each passes the queue's namespace (none: every
// namespace) and gives the interpreter lock back while storage answers.
//
// Also home of two helpers the archive methods share (purge.cc): the age cutoff and the
// `after` cursor reader.
#include <cstdint>
#include <limits>

#include "core/clock/clock.h"
#include "core/records/cursor.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

// Gives Python access to dead-letter entries through three listings and four single-argument
// operations. The listings convert their arguments into preset locals, refuse negative numbers,
// query without the interpreter lock and turn each row into a dict with entry_dict. The keyset
// listing also returns a cursor that the caller passes back as `after` to get the following page.
// The other operations share on_one_argument, whose body runs entirely without the lock.
constexpr auto kDeadLetters = binding::params("RiDevuz.dead_letters()", 0, "limit", "offset");
constexpr auto kDeadLettersAfter = binding::params("RiDevuz.dead_letters_after()", 0, "limit", "after");
// The number is how many leading parameters are mandatory: here task_name must be given, while
// limit and offset may be left out.
constexpr auto kDeadLettersByTask =
    binding::params("RiDevuz.dead_letters_by_task()", 1, "task_name", "limit", "offset");
constexpr auto kRetryDead = binding::params("RiDevuz.retry_dead()", 1, "dead_id");
constexpr auto kDeleteDead = binding::params("RiDevuz.delete_dead()", 1, "dead_id");
constexpr auto kPurgeDead = binding::params("RiDevuz.purge_dead()", 1, "older_than_seconds");
constexpr auto kPurgeDeadByTask = binding::params("RiDevuz.purge_dead_by_task()", 1, "task_name");

// The docstrings in dead_letter_methods spell this value out as limit=10, so a change has to be
// made in both places.
constexpr int64_t kDefaultLimit = 10;

using Key = const char*;
using Text = const std::string&;
using OptText = const std::optional<std::string>&;

// The nine keys an entry shows Python, in this order.
PyObject* entry_dict(const DeadJobSummary& e) {
  // The text pairs refer to fields of the entry instead of copying them, so the entry must outlive
  // this call.
  return binding::ordered_dict(
      std::pair<Key, Text>{"id", e.id}, std::pair<Key, Text>{"original_job_id", e.original_job_id},
      std::pair<Key, Text>{"queue", e.queue}, std::pair<Key, Text>{"task_name", e.task_name},
      std::pair<Key, OptText>{"error", e.error}, std::pair<Key, int32_t>{"retry_count", e.retry_count},
      std::pair<Key, int64_t>{"failed_at", e.failed_at}, std::pair<Key, OptText>{"metadata", e.metadata},
      std::pair<Key, int32_t>{"dlq_retry_count", e.dlq_retry_count});
}

PyObject* dead_letters(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDeadLetters);
    // An omitted argument keeps the value preset here, which is how the defaults take effect.
    int64_t limit = kDefaultLimit;
    int64_t offset = 0;
    // The order matters: bindOrRaise must fill the slots before getOrRaise reads them, and the
    // chain stops at the first failure, so just one exception is set.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &limit) || !a.getOrRaise(1, &offset)) {
      return nullptr;
    }
    // Zero is allowed for both. The check comes before with_queue, so bad numbers never reach
    // storage.
    if (limit < 0 || offset < 0) return binding::raise_validation("limit and offset must be non-negative");
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // dict_list receives the whole Result, not just the rows, so a storage failure is raised
      // there and needs no check here.
      return binding::dict_list(
          binding::without_gil([&] { return storage::dead_letters(q.storage, limit, offset, q.ns); }), entry_dict);
    });
  });
}

PyObject* dead_letters_after(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDeadLettersAfter);
    int64_t limit = kDefaultLimit;
    std::optional<std::string> after;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &limit) || !a.getOrRaise(1, &after)) {
      return nullptr;
    }
    if (limit < 0) return binding::raise_validation("limit must be non-negative");
    std::optional<records::KeysetCursor> cursor;
    // A malformed cursor is raised here, before any query is made.
    if (!parse_after_cursorOrRaise(after, &cursor)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      std::vector<DeadJobSummary> page;
      if (!binding::valueOrRaise(binding::without_gil([&] {
                                   return storage::dead_letters_after(q.storage, std::nullopt, std::nullopt, limit,
                                                                      cursor, q.ns);
                                 }),
                                 &page)) {
        return nullptr;
      }
      std::optional<std::string> next;
      // A full page may have more behind it, a short one is the last. With limit 10, ten rows give
      // a cursor and seven give none; if exactly ten rows exist, the next call returns an empty
      // page without a cursor. The empty check also covers limit 0, where 0 >= 0 holds but
      // page.back() would be undefined.
      if (!page.empty() && static_cast<int64_t>(page.size()) >= limit) {
        // Has to be built before page is moved from below. The id goes in beside failed_at because
        // several entries can fail at the same time.
        next = records::keyset_cursor_text(page.back().failed_at, page.back().id);
      }
      // The rows were unwrapped to read the last one, so they are wrapped in a Result again for
      // dict_list. After this line page is moved from.
      PyRef entries(binding::dict_list(Result<std::vector<DeadJobSummary>>(std::move(page)), entry_dict));
      if (!entries) return nullptr;
      PyRef next_cursor(binding::to_pythonOrRaise(next));
      if (!next_cursor) return nullptr;
      // PyTuple_Pack takes its own references, so both PyRefs can drop theirs on return. If it
      // fails, its null result goes out with the exception set.
      return PyTuple_Pack(2, entries.get(), next_cursor.get());
    });
  });
}

PyObject* dead_letters_by_task(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDeadLettersByTask);
    std::string task_name;
    int64_t limit = kDefaultLimit;
    int64_t offset = 0;
    // The mandatory task_name takes slot 0, which moves limit and offset to slots 1 and 2, unlike
    // in dead_letters.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &task_name) || !a.getOrRaise(1, &limit) ||
        !a.getOrRaise(2, &offset)) {
      return nullptr;
    }
    if (limit < 0 || offset < 0) return binding::raise_validation("limit and offset must be non-negative");
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      return binding::dict_list(binding::without_gil([&] {
                                  return storage::dead_letters_by_task(q.storage, task_name, limit, offset, q.ns);
                                }),
                                entry_dict);
    });
  });
}

// Binds the one argument of `params` as a T and returns the value of `body(queue, argument)`, run
// with the interpreter lock released.
template <class T, class Body>
PyObject* on_one_argument(PyObject* self, const binding::Params<1>& params, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames, Body&& body) {
  // T cannot be deduced from the parameters, so callers name it. Since body runs inside
  // without_gil, it must not touch Python objects or raise Python exceptions; it reports failure
  // through the Result it returns.
  return with_one_argument<T>(self, params, args, nargsf, kwnames, [&](const Queue& q, const T& value) {
    return binding::result_to_pythonOrRaise(binding::without_gil([&] { return body(q, value); }));
  });
}

PyObject* retry_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The namespace goes along with the id, so the id is looked up for this queue's namespace and
  // not by itself.
  return on_one_argument<std::string>(self, kRetryDead, args, nargsf, kwnames,
                                      [](const Queue& q, Text id) { return storage::retry_dead(q.storage, id, q.ns); });
}

PyObject* delete_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_one_argument<std::string>(self, kDeleteDead, args, nargsf, kwnames, [](const Queue& q, Text id) {
    return storage::delete_dead(q.storage, id, q.ns);
  });
}

PyObject* purge_dead(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The age becomes a cutoff inside the body, at the moment of the purge. age_cutoff_ms therefore
  // runs without the lock too and must stay free of Python calls.
  return on_one_argument<int64_t>(self, kPurgeDead, args, nargsf, kwnames, [](const Queue& q, int64_t seconds) {
    return storage::purge_dead(q.storage, age_cutoff_ms(seconds), q.ns);
  });
}

PyObject* purge_dead_by_task(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return on_one_argument<std::string>(self, kPurgeDeadByTask, args, nargsf, kwnames, [](const Queue& q, Text task) {
    return storage::purge_dead_by_task(q.storage, task, q.ns);
  });
}

}  // namespace

std::vector<PyMethodDef> dead_letter_methods() {
  using binding::method_fastcall;
  // The defaults in these signatures are only text for introspection; the handlers' preset locals
  // decide what an omitted argument means.
  return {
      method_fastcall("dead_letters", dead_letters,
                      "dead_letters($self, limit=10, offset=0)\n--\n\nList dead letter queue entries."),
      method_fastcall("dead_letters_after", dead_letters_after,
                      "dead_letters_after($self, limit=10, after=None)\n--\n\nKeyset-paginated `dead_letters`. "
                      "Returns `(entries, next_cursor)`."),
      method_fastcall("dead_letters_by_task", dead_letters_by_task,
                      "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\nList dead letter queue "
                      "entries for a single task, newest first."),
      method_fastcall("purge_dead_by_task", purge_dead_by_task,
                      "purge_dead_by_task($self, task_name)\n--\n\nPurge every dead letter entry for a task. "
                      "Returns the count removed."),
      method_fastcall("retry_dead", retry_dead,
                      "retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID."),
      method_fastcall("purge_dead", purge_dead,
                      "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given "
                      "seconds ago."),
      method_fastcall("delete_dead", delete_dead,
                      "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without "
                      "re-enqueueing."),
  };
}

}  // namespace korvel::py_queue
