// `RiDevuz` schema and contract-floor members. They give the interpreter lock back while storage
// answers.
#include <cstdint>
#include <limits>

#include "core/storage/contract.h"
#include "core/storage/control.h"
#include "core/storage/storage.h"
#include "python/binding/args.h"
#include "python/binding/dicts.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

// Lets Python apply schema migrations, ask whether they ran, and read or set the contract floor of
// a queue's storage. Each handler runs inside guard and with_queue, and releases the interpreter
// lock only around its storage work. Results are turned into Python objects, and failures into
// exceptions, after the lock is back, because both touch the interpreter. A null return means an
// exception is already set.
constexpr auto kSetMinContract = binding::params("RiDevuz.set_min_contract()", 1, "level");


// An unsigned 32-bit level: the binding layer's TypeError for a non-integer, OverflowError "number
// too small to fit in target type" below 0 and "number too large to fit in target type" above.
bool levelOrRaise(PyObject* obj, uint32_t* out) {
  int64_t value = 0;
  if (!binding::int64_from_pythonOrRaise(obj, &value)) {
    // A TypeError from the conversion goes to the caller unchanged. Only an integer beyond 64 bits
    // continues, because its sign still decides which of the two range messages applies.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    // The old exception has to go before the calls below, since Python API calls must not run with
    // one pending.
    PyErr_Clear();
    // PyNumber_Index yields the exact integer at any size, so comparing it with zero recovers the
    // sign. For example, 2**70 becomes the int64 maximum and ends as "too large", while -2**70
    // becomes -1 and ends as "too small".
    PyRef index(PyNumber_Index(obj));
    PyRef zero(PyLong_FromLong(0));
    if (!index || !zero) return false;
    int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
    // The comparison reports its own failure as -1, with an exception already set.
    if (negative < 0) return false;
    value = negative ? -1 : std::numeric_limits<int64_t>::max();
  }
  if (value < 0) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  // The comparison is done in 64 bits, so nothing wraps: 4294967295 passes and 4294967296 is
  // refused. The cast that follows therefore loses nothing.
  if (value > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

PyObject* migrate(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      migrations::MigrateReport report;
      // The core schema goes first, and a failure here returns before the workflow store is
      // touched. valueOrRaise stays outside without_gil because it may set a Python exception.
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::migrate(q.storage); }), &report)) {
        return nullptr;
      }
      // A backend without a workflow store (Redis) has no workflow migrations to report.
      std::vector<std::string> workflow_applied;
      // A failed store_for is not raised: its error is dropped, workflow_applied stays empty and
      // the call still succeeds.
      if (Result<workflow::WorkflowStore> store = workflow::store_for(q.storage, q.ns); store.ok()) {
        if (!binding::valueOrRaise(binding::without_gil([&] { return workflow::migrate(*store); }),
                                   &workflow_applied)) {
          return nullptr;
        }
        // Reached only once the workflow migrations succeeded, so a failed run hands no store to
        // the cell. The store is moved from here and must not be used afterwards.
        fill_workflow_cell(*q.workflow_cell, std::move(*store));
      }
      // The vector pairs hold references, so report and workflow_applied must stay alive until the
      // dict is built.
      return binding::ordered_dict(
          std::pair<const char*, const std::vector<std::string>&>{"applied", report.applied},
          std::pair<const char*, const std::vector<std::string>&>{"workflow_applied", workflow_applied},
          std::pair<const char*, uint64_t>{"archived_jobs", report.archived_jobs},
          std::pair<const char*, bool>{"schemaless", report.schemaless});
    });
  });
}

PyObject* is_migrated(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      bool migrated = false;
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::is_migrated(q.storage); }), &migrated)) {
        return nullptr;
      }
      return binding::to_pythonOrRaise(migrated);
    });
  });
}

PyObject* min_contract(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      std::optional<std::string> stored;
      if (!binding::valueOrRaise(
              binding::without_gil([&] { return storage::get_setting(q.storage, std::string(contract::kFloorKey)); }),
              &stored)) {
        return nullptr;
      }
      uint32_t level = 0;
      // The optional text goes to stored_floor as it came, absent or not. If that cannot produce a
      // level, its error is raised instead of returning the initial 0.
      if (!binding::valueOrRaise(contract::stored_floor(stored), &level)) return nullptr;
      return binding::to_pythonOrRaise(level);
    });
  });
}

PyObject* set_min_contract(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kSetMinContract);
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      uint32_t level = 0;
      if (!levelOrRaise(a[0], &level)) {
        // Adds to the exception levelOrRaise has just set, so the caller learns which argument was
        // refused. It has to run while that exception is pending.
        binding::add_note_to_raised("while processing 'level'");
        return nullptr;
      }
      Status written = binding::without_gil([&] { return storage::set_contract_floor(q.storage, level); });
      // There is no value to unwrap, so the error text is raised directly through
      // raise_validation, whatever made the write fail.
      if (!written.ok()) return binding::raise_validation(written.error().to_string());
      Py_RETURN_NONE;
    });
  });
}

}  // namespace

// In each docstring the part before the "--" line is the signature CPython shows for
// introspection, so that marker and the blank line after it must stay.
std::vector<PyMethodDef> contract_methods() {
  return {
      binding::method_noargs("migrate", migrate,
                             "migrate($self)\n--\n\nApply any pending schema changes and report what ran, as a "
                             "dict:\n``applied``, ``workflow_applied``, ``archived_jobs``, ``schemaless``.\n"
                             "Idempotent \u2014 a current database reports empty lists."),
      binding::method_noargs("is_migrated", is_migrated,
                             "is_migrated($self)\n--\n\nWhether the core schema has been applied. A catalog read, "
                             "never DDL, so\na queue that gates its own migrations can still tell an empty "
                             "database\napart from one another process already migrated."),
      binding::method_noargs("min_contract", min_contract,
                             "min_contract($self)\n--\n\nThe lowest contract level a process may speak and still "
                             "open this\nstorage. See ``BINDING_CONTRACT.md``."),
      binding::method_fastcall("set_min_contract", set_min_contract,
                               "set_min_contract($self, level)\n--\n\nRaise or lower that floor. Rejects a level "
                               "this build does not itself\nspeak, which would lock the caller out of its own "
                               "storage."),
  };
}

}  // namespace korvel::py_queue
