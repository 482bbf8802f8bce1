/*
 * Defines the Python class that carries a task's options and the module function that checks them
 * early. The constructor and the attribute setters fill a TaskConfig held inside the Python
 * object. Other code does not read that record in place: copy_task_configOrRaise checks the type,
 * takes shared access and hands out a copy. check_task_config works on such a copy, running the
 * conversion to worker settings just to see whether it fails.
 */
#include "python/queue/task_config.h"

#include <fmt/format.h>

#include <cmath>

#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/object.h"

namespace korvel::py_queue {

namespace {

// The order of the names fixes the indexes task_config_new passes to getOrRaise, from 0 for `name`
// to 17 for `on_excess`. A name put in the middle shifts the later ones, so both places must
// change together.
constexpr auto kNew = binding::params(
    "PyTaskConfig.__new__()", 1, "name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit",
    "queue", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
    "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess");

// A breaker stores the rate in documents that cannot hold NaN or an infinity.
bool finite_success_rateOrRaise(const std::optional<double>& rate) {
  // An absent rate passes. The constructor and the attribute setter share this check, so a NaN is
  // refused on both paths.
  if (rate && !std::isfinite(*rate)) {
    return binding::raise_validation("circuit_breaker_half_open_success_rate must be a finite number");
  }
  return true;
}

PyObject* task_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No instance exists yet, so the type object stands in as the object given to guard.
  auto* self = reinterpret_cast<PyObject*>(type);
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kNew);
    if (!a.bindOrRaise(args, kwargs)) return nullptr;
    TaskConfig c;
    // The chain stops at the first argument that fails, leaving its exception as the one reported.
    // The finite check comes straight after index 14 is read, because it looks at the value just
    // stored in `c`.
    bool ok = a.getOrRaise(0, &c.name) && a.getOrRaise(1, &c.max_retries) && a.getOrRaise(2, &c.retry_backoff) &&
              a.getOrRaise(3, &c.timeout) && a.getOrRaise(4, &c.priority) && a.getOrRaise(5, &c.rate_limit) &&
              a.getOrRaise(6, &c.queue) && a.getOrRaise(7, &c.circuit_breaker_threshold) &&
              a.getOrRaise(8, &c.circuit_breaker_window) && a.getOrRaise(9, &c.circuit_breaker_cooldown) &&
              a.getOrRaise(10, &c.retry_delays) && a.getOrRaise(11, &c.max_retry_delay) &&
              a.getOrRaise(12, &c.max_concurrent) && a.getOrRaise(13, &c.circuit_breaker_half_open_probes) &&
              a.getOrRaise(14, &c.circuit_breaker_half_open_success_rate) &&
              finite_success_rateOrRaise(c.circuit_breaker_half_open_success_rate) &&
              a.getOrRaise(15, &c.max_in_flight_per_task) && a.getOrRaise(16, &c.retry_budget) &&
              a.getOrRaise(17, &c.on_excess);
    if (!ok) return nullptr;
    return binding::new_object(type, std::move(c));
  });
}

using binding::member_rw;

// Attribute names match the constructor's keywords. The success rate entry also names a validator,
// which applies the constructor's check to later assignments. The null entry at the end stops
// CPython's scan of the table.
PyGetSetDef task_config_getset[] = {
    member_rw<TaskConfig, &TaskConfig::name>("name"),
    member_rw<TaskConfig, &TaskConfig::max_retries>("max_retries"),
    member_rw<TaskConfig, &TaskConfig::retry_backoff>("retry_backoff"),
    member_rw<TaskConfig, &TaskConfig::timeout>("timeout"),
    member_rw<TaskConfig, &TaskConfig::priority>("priority"),
    member_rw<TaskConfig, &TaskConfig::rate_limit>("rate_limit"),
    member_rw<TaskConfig, &TaskConfig::queue>("queue"),
    member_rw<TaskConfig, &TaskConfig::circuit_breaker_threshold>("circuit_breaker_threshold"),
    member_rw<TaskConfig, &TaskConfig::circuit_breaker_window>("circuit_breaker_window"),
    member_rw<TaskConfig, &TaskConfig::circuit_breaker_cooldown>("circuit_breaker_cooldown"),
    member_rw<TaskConfig, &TaskConfig::retry_delays>("retry_delays"),
    member_rw<TaskConfig, &TaskConfig::max_retry_delay>("max_retry_delay"),
    member_rw<TaskConfig, &TaskConfig::max_concurrent>("max_concurrent"),
    member_rw<TaskConfig, &TaskConfig::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes"),
    member_rw<TaskConfig, &TaskConfig::circuit_breaker_half_open_success_rate, finite_success_rateOrRaise>(
        "circuit_breaker_half_open_success_rate"),
    member_rw<TaskConfig, &TaskConfig::max_in_flight_per_task>("max_in_flight_per_task"),
    member_rw<TaskConfig, &TaskConfig::retry_budget>(
        "retry_budget", "Retry-rate cap, with the same syntax as `rate_limit` (for example \"100/m\")."),
    member_rw<TaskConfig, &TaskConfig::on_excess>(
        "on_excess", "What a saturated rate limit does to the task's jobs: \"defer\" (the default) or \"drop\"."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the text before the `--` line as the signature shown by inspect, so it has to
// follow kNew when an argument is added. The dealloc slot must name the same record type that
// task_config_new gives to new_object.
PyType_Slot task_config_slots[] = {
    binding::type_slot(Py_tp_doc,
                       "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, "
                       "rate_limit=None, queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, "
                       "circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, "
                       "max_concurrent=None, circuit_breaker_half_open_probes=None, "
                       "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, "
                       "retry_budget=None, on_excess=None)\n--\n\n"
                       "Task configuration exposed to Python."),
    binding::type_slot(Py_tp_new, task_config_new),
    binding::type_slot(Py_tp_dealloc, binding::dealloc_object<TaskConfig>),
    binding::type_slot(Py_tp_getset, task_config_getset),
    {0, nullptr},
};

// The instance size covers the C++ record, which lives inside the Python object. Without
// Py_TPFLAGS_BASETYPE, Python code cannot subclass the class.
PyType_Spec task_config_spec = {
    KORVEL_BUILTIN_CLASS_NAME("PyTaskConfig"),
    static_cast<int>(sizeof(binding::Object<TaskConfig>)),
    0,
    Py_TPFLAGS_DEFAULT,
    task_config_slots,
};

PyObject* check_task_config(PyObject* module, PyObject* config) {
  return binding::guard(module, [&]() -> PyObject* {
    TaskConfig c;
    // Working on a copy means that the shared access is already released when the settings are
    // built.
    if (!copy_task_configOrRaise(binding::module_state(module), config, &c)) return nullptr;
    auto settings = worker::task_settings(c);
    if (!settings.ok()) return binding::raise_validation(*settings.error().text_payload());
    // `timeout` is a field of TaskConfig and not of worker::TaskOptions, so it gets its own test.
    // It comes second: a config with a bad option and a negative timeout reports the option. Zero
    // passes, and -1 is refused with the task's name in the message.
    if (c.timeout < 0) {
      return binding::raise_validation(fmt::format(
          "invalid timeout {} for task {}: expected a number of seconds, at least 0", c.timeout, c.name));
    }
    Py_RETURN_NONE;
  });
}

// CPython function objects keep a pointer to their PyMethodDef, so this one needs static storage.
// METH_O passes the single argument directly as `config`.
PyMethodDef check_task_config_method = {
    "_check_task_config", check_task_config, METH_O,
    "_check_task_config(config)\n--\n\n"
    "Raise the ValueError a worker start would raise for this PyTaskConfig's options (a NaN,\n"
    "infinite or negative delay, a negative count, an invalid rate_limit, retry_budget or on_excess),\n"
    "or for a negative timeout; None when a worker would take them."};

}  // namespace

PyMethodDef* check_task_config_def() { return &check_task_config_method; }

PyTypeObject* new_task_config_typeOrRaise(PyObject* module) {
  return binding::new_typeOrRaise(module, &task_config_spec);
}

bool copy_task_configOrRaise(binding::ModuleState& state, PyObject* obj, TaskConfig* out) {
  if (!PyObject_TypeCheck(obj, state.task_config_type)) return binding::raise_type_mismatch(obj, "PyTaskConfig");
  // Reading the object as a TaskConfig holder is valid only after the type check above.
  auto* config = binding::object_of<TaskConfig>(obj);
  // The access lasts until the function returns, so the copy below is made while it is held. When
  // it cannot be taken, `out` stays unchanged.
  auto access = binding::SharedAccess::takeOrRaise(config->access);
  if (!access) return false;
  *out = config->record;
  return true;
}

}  // namespace korvel::py_queue
