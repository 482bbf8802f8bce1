// `RiDevuz` distributed locks: named, time-limited locks kept in the queue's storage, shared by
// every process and namespace using it. They give the interpreter lock back while storage answers.
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// Maps four Python methods onto the storage lock functions, passing the lock name and the owner
// through as plain text. Acquiring and extending share one body because they differ only in the
// storage function they run; releasing and inspecting have their own. In each, the arguments are
// converted to C++ values before `with_queue`, so the storage call can run without the interpreter
// lock. No lock state is held here, and the queue's namespace is not passed on, so a name means
// the same lock for every namespace in that storage.
constexpr int64_t kDefaultTtlMs = 30000;

// The number is how many leading parameters are required: name and owner must be given, while
// `ttl_ms` may be left out. The order of the names fixes the positions 0, 1 and 2 used when
// fetching values.
constexpr auto kAcquireLock = binding::params("RiDevuz.acquire_lock()", 2, "lock_name", "owner_id", "ttl_ms");
constexpr auto kReleaseLock = binding::params("RiDevuz.release_lock()", 2, "lock_name", "owner_id");
constexpr auto kExtendLock = binding::params("RiDevuz.extend_lock()", 2, "lock_name", "owner_id", "ttl_ms");
constexpr auto kGetLockInfo = binding::params("RiDevuz.get_lock_info()", 1, "lock_name");

using TimedLockOp = Result<bool> (*)(const storage::Storage&, const std::string&, const std::string&, int64_t);

// acquire_lock and extend_lock: bind (lock_name, owner_id, ttl_ms=30000), refuse a ttl that is
// not positive before any storage access, then run `op`.
PyObject* timed_lock_call(PyObject* self, const binding::Params<3>& params, TimedLockOp op, PyObject* const* args,
                          Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(params);
    std::string name;
    std::string owner;
    // Set before conversion, so a call without `ttl_ms` keeps 30000 milliseconds, that is 30
    // seconds.
    int64_t ttl_ms = kDefaultTtlMs;
    // Binding has to come first, since the values are fetched from what it stored; the chain stops
    // at the first step that raises.
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &owner) ||
        !a.getOrRaise(2, &ttl_ms)) {
      return nullptr;
    }
    // A value of 1 passes, 0 and below are refused.
    if (ttl_ms <= 0) return binding::raise_validation("ttl_ms must be positive");
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      // The boolean from storage becomes True or False, so a lock that was not obtained is an
      // ordinary answer and not an exception; only a failed storage call raises.
      return binding::result_to_pythonOrRaise(binding::without_gil([&] { return op(q.storage, name, owner, ttl_ms); }));
    });
  });
}

// Makes one attempt and returns its outcome; there is no waiting or retry here, so a caller who
// wants to wait has to loop.
PyObject* acquire_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return timed_lock_call(self, kAcquireLock, storage::acquire_lock, args, nargsf, kwnames);
}

// Takes the same arguments and default as `acquire_lock`, so an extension without `ttl_ms` also
// asks for 30 seconds, whatever the lock was acquired with.
PyObject* extend_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return timed_lock_call(self, kExtendLock, storage::extend_lock, args, nargsf, kwnames);
}

// Has no time argument and so does not go through `timed_lock_call`. The owner is handed to
// storage along with the name, and the boolean answer is returned as it comes.
PyObject* release_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kReleaseLock);
    std::string name;
    std::string owner;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name) || !a.getOrRaise(1, &owner)) {
      return nullptr;
    }
    return with_queue(self, [&](const Queue& q, ModuleState&) {
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::release_lock(q.storage, name, owner); }));
    });
  });
}

PyObject* get_lock_info(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kGetLockInfo);
    std::string name;
    if (!a.bindOrRaise(args, nargsf, kwnames) || !a.getOrRaise(0, &name)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // Two outcomes are kept apart: a storage failure raises through `valueOrRaise`, while a lock
      // that was not found leaves this empty and gives None.
      std::optional<storage::LockInfo> info;
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::get_lock_info(q.storage, name); }),
                                 &info)) {
        return nullptr;
      }
      if (!info) Py_RETURN_NONE;
      // The pairs hold references to the strings inside `info`, which therefore has to stay alive
      // until the dictionary is built. The keys appear in the order written.
      return binding::ordered_dict(std::pair<const char*, const std::string&>{"lock_name", info->lock_name},
                                   std::pair<const char*, const std::string&>{"owner_id", info->owner_id},
                                   std::pair<const char*, int64_t>{"acquired_at", info->acquired_at},
                                   std::pair<const char*, int64_t>{"expires_at", info->expires_at});
    });
  });
}

}  // namespace

// The `ttl_ms=30000` in the two signatures repeats `kDefaultTtlMs` by hand, so both texts need
// changing with the constant.
std::vector<PyMethodDef> lock_methods() {
  return {
      binding::method_fastcall("acquire_lock", acquire_lock,
                               "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
                               "Acquire a distributed lock. Returns True if acquired."),
      binding::method_fastcall("release_lock", release_lock,
                               "release_lock($self, lock_name, owner_id)\n--\n\n"
                               "Release a distributed lock. Returns True if released."),
      binding::method_fastcall("extend_lock", extend_lock,
                               "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
                               "Extend a lock's TTL. Returns True if extended."),
      binding::method_fastcall("get_lock_info", get_lock_info,
                               "get_lock_info($self, lock_name)\n--\n\nGet info about a lock. Returns dict or None."),
  };
}

}  // namespace korvel::py_queue
