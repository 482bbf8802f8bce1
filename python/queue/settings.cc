// `RiDevuz` settings: one text value per key in the backend's settings store, shared by every
// namespace. No key is refused or hidden here (engine keys such as "contract:min_sdk" included).
// The members give the interpreter lock back while storage answers.
#include "core/storage/control.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;
using binding::PyRef;

constexpr auto kGetSetting = binding::params("RiDevuz.get_setting()", 1, "key");
constexpr auto kSetSetting = binding::params("RiDevuz.set_setting()", 2, "key", "value");
// All three arguments are required, so a caller who wants "only if unset" must pass None for
// `expected`; leaving it out is an error and not a silent insert.
constexpr auto kSetSettingIf = binding::params("RiDevuz.set_setting_if()", 3, "key", "expected", "value");
constexpr auto kDeleteSetting = binding::params("RiDevuz.delete_setting()", 1, "key");

// The call's shape is checked before the queue is accessed, and the key is converted afterwards,
// inside the access. The other members with arguments follow the same order.
PyObject* get_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kGetSetting);
    std::string key;
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      if (!a.getOrRaise(0, &key)) return nullptr;
      std::optional<std::string> value;
      // The key is already a native string here, so the lambda touches no Python object while the
      // interpreter lock is released. A missing key is a successful read without a value and gives
      // None, whereas a stored empty text comes back as an empty str.
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::get_setting(q.storage, key); }), &value)) {
        return nullptr;
      }
      return binding::to_pythonOrRaise(value);
    });
  });
}

// Overwrites whatever is stored, so of two concurrent writers the last one wins. Use
// `set_setting_if` where a lost edit matters.
PyObject* set_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kSetSetting);
    std::string key;
    std::string value;
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // Stops at the first argument that fails to convert, leaving that one exception set and the
      // store untouched.
      if (!a.getOrRaise(0, &key) || !a.getOrRaise(1, &value)) return nullptr;
      if (!binding::okOrRaise(binding::without_gil([&] { return storage::set_setting(q.storage, key, value); }))) {
        return nullptr;
      }
      Py_RETURN_NONE;
    });
  });
}

// The comparison and the write go to storage as one call. Reading first and writing afterwards
// from here would let another writer slip in between, since the interpreter lock is released
// around storage calls.
PyObject* set_setting_if(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kSetSettingIf);
    std::string key;
    std::optional<std::string> expected;
    std::string value;
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      // `expected` is optional text: None means no stored value, an empty str means a stored empty
      // text. If the key holds "a", a call expecting "a" and writing "b" returns True; a second
      // writer still expecting "a" then gets False.
      if (!a.getOrRaise(0, &key) || !a.getOrRaise(1, &expected) || !a.getOrRaise(2, &value)) return nullptr;
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::set_setting_if(q.storage, key, expected, value); }));
    });
  });
}

PyObject* delete_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDeleteSetting);
    std::string key;
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      if (!a.getOrRaise(0, &key)) return nullptr;
      // Whether the key existed is an ordinary result, so deleting a missing key returns False and
      // raises nothing.
      return binding::result_to_pythonOrRaise(
          binding::without_gil([&] { return storage::delete_setting(q.storage, key); }));
    });
  });
}

PyObject* list_settings(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      // Storage fills a native map while the interpreter lock is released, and the dict is built
      // from it afterwards. The map is unordered, so callers must not rely on the order of the
      // keys.
      std::unordered_map<std::string, std::string> all;
      if (!binding::valueOrRaise(binding::without_gil([&] { return storage::list_settings(q.storage); }), &all)) {
        return nullptr;
      }
      PyRef dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, value] : all) {
        PyRef k(binding::to_pythonOrRaise(key));
        PyRef v(binding::to_pythonOrRaise(value));
        // `PyDict_SetItem` takes its own references, so `k` and `v` can drop theirs at the end of
        // each pass. On failure the partly filled dict is freed with its owner and the caller sees
        // only the exception.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
      }
      // Hands the reference to the caller; returning `dict.get()` would leave a pointer to an
      // object freed on the way out.
      return dict.release();
    });
  });
}

}  // namespace

// The helper must match the function's signature: `method_noargs` for the two-parameter form,
// `method_fastcall` for the four-parameter one. CPython calls through the flags, so a mismatch
// would pass the wrong arguments.
std::vector<PyMethodDef> settings_methods() {
  return {
      binding::method_fastcall("get_setting", get_setting,
                               "get_setting($self, key)\n--\n\nGet a single dashboard setting value, or ``None`` if "
                               "unset."),
      binding::method_fastcall("set_setting", set_setting,
                               "set_setting($self, key, value)\n--\n\nSet a dashboard setting (insert or update)."),
      binding::method_fastcall(
          "set_setting_if", set_setting_if,
          "set_setting_if($self, key, expected, value)\n--\n\nSet a dashboard setting only if it still holds "
          "``expected``, where\n``None`` means the key must be unset. Returns ``False`` when another\nwriter got "
          "there first, so a read-modify-write caller can re-read and\nretry instead of overwriting the edit it "
          "never saw."),
      binding::method_fastcall("delete_setting", delete_setting,
                               "delete_setting($self, key)\n--\n\nDelete a dashboard setting. Returns ``True`` if "
                               "the key existed."),
      binding::method_noargs("list_settings", list_settings,
                             "list_settings($self)\n--\n\nReturn all dashboard settings as a ``{key: value}`` dict."),
  };
}

}  // namespace korvel::py_queue
