// Classes whose instances own one native record, built from PyType_Spec as heap types.
//
// Instance layout: the object header, the access flag, then the record. `new_object` moves a record
// into a fresh instance (the object wrapper of a class); `dealloc_object<Record>` is the class's
// Py_tp_dealloc. Attribute entries come from member pointers:
//
//   PyGetSetDef getset[] = {
//       binding::member_ro<JobRecord, &JobRecord::id>("id"),
//       binding::member_rw<TaskConfig, &TaskConfig::queue>("queue"),
//       {nullptr},
//   };
//
// Reads take the shared access; writes convert the value first (a value that fails to convert
// never touches the flag), then take the exclusive access and store it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/binding/access.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"

// The type name of a class of the module. Most classes report the module "builtins" (the Python
// package never relies on `__module__`); the step, executor and link classes report
// "korvel._korvel".
#define KORVEL_BUILTIN_CLASS_NAME(name) "builtins." name
#define KORVEL_MODULE_CLASS_NAME(name) "korvel._korvel." name

namespace korvel::binding {

template <class Record>
struct Object {
  PyObject_HEAD
  AccessFlag access;
  Record record;
};

template <class Record>
Object<Record>* object_of(PyObject* self) {
  return reinterpret_cast<Object<Record>*>(self);
}

// A new instance of `type` that owns `record`; null with the allocation error otherwise (the
// record is destroyed then).
template <class Record>
PyObject* new_object(PyTypeObject* type, Record record) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = object_of<Record>(self);
  new (&obj->access) AccessFlag();
  new (&obj->record) Record(std::move(record));
  return self;
}

// The class's Py_tp_dealloc. A record that may wait on storage while it is destroyed (its pools
// close, its writers get time to store what they hold) is destroyed with the interpreter lock
// released (`release_lock`), so a frozen server does not stop the process's other threads; such a
// record holds no Python object. Nothing can enter the instance meanwhile: its count is zero, and
// it is neither tracked by the collector nor weakly referenced.
template <class Record, bool release_lock = false>
void dealloc_object(PyObject* self) {
  guard_dealloc(self, [self] {
    auto* obj = object_of<Record>(self);
    if constexpr (release_lock) {
      without_gil([obj] { obj->record.~Record(); });
    } else {
      obj->record.~Record();
    }
    obj->access.~AccessFlag();
  });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `read(const Record&) -> PyObject*` under the shared access.
template <class Record, class Read>
PyObject* read_shared(PyObject* self, Read&& read) {
  return guard(self, [&]() -> PyObject* {
    auto* obj = object_of<Record>(self);
    auto access = SharedAccess::takeOrRaise(obj->access);
    if (!access) return nullptr;
    return read(obj->record);
  });
}

template <class Record, auto Member>
PyObject* get_member(PyObject* self, void*) {
  return read_shared<Record>(self, [](const Record& r) { return to_pythonOrRaise(r.*Member); });
}

// `Check(const T&) -> bool` validates a converted value (raising on refusal) before it is stored.
template <class Record, auto Member, auto Check>
int set_member(PyObject* self, PyObject* value, void* closure) {
  return guard(self, [&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    using T = std::remove_cvref_t<decltype(std::declval<Record&>().*Member)>;
    T converted{};
    if (!from_python_notedOrRaise(value, static_cast<const char*>(closure), &converted)) return -1;
    if constexpr (!std::is_null_pointer_v<decltype(Check)>) {
      if (!Check(converted)) return -1;
    }
    auto* obj = object_of<Record>(self);
    auto access = ExclusiveAccess::takeOrRaise(obj->access);
    if (!access) return -1;
    obj->record.*Member = std::move(converted);
    return 0;
  });
}

template <class Record, auto Member>
PyGetSetDef member_ro(const char* name, const char* doc = nullptr) {
  return {name, get_member<Record, Member>, nullptr, doc, nullptr};
}

template <class Record, auto Member, auto Check = nullptr>
PyGetSetDef member_rw(const char* name, const char* doc = nullptr) {
  return {name, get_member<Record, Member>, set_member<Record, Member, Check>, doc, const_cast<char*>(name)};
}

// Method table entries.
using FastcallFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

inline PyMethodDef method_fastcall(const char* name, FastcallFunction fn, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}
inline PyMethodDef method_noargs(const char* name, PyCFunction fn, const char* doc) {
  return {name, fn, METH_NOARGS, doc};
}

template <class T>
PyType_Slot type_slot(int slot, T* value) {
  return {slot, const_cast<void*>(reinterpret_cast<const void*>(value))};
}

// The heap type of `spec`, tied to `module` (state_ofOrRaise finds the module's state from it).
PyTypeObject* new_typeOrRaise(PyObject* module, PyType_Spec* spec);

// Appends `name` to the module's __all__ (creating the list when the module has none) and sets the
// attribute. Fails with TypeError when __all__ is not a list.
bool add_to_moduleOrRaise(PyObject* module, const char* name, PyObject* value);

}  // namespace korvel::binding
