/*
 * Turns engine failures into pending Python exceptions, and lifts a pending exception off the
 * thread so Python can be called meanwhile. The raising functions build their text first; if that
 * fails, the error from building it stays pending instead. Taking an exception hands its reference
 * to the caller, and restoring gives it back.
 */
#include "python/binding/errors.h"

#include "python/binding/module_state.h"
#include "python/binding/ref.h"

namespace korvel::binding {

namespace {
constexpr std::string_view kGenericFailure = "internal failure in the native engine";

// Messages may quote user input cut at a byte boundary; never let decoding replace the error.
Raised raise_text(PyObject* type, std::string_view message) {
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return {};
}

}  // namespace

Raised raise_core_error(const CoreError& error) { return raise_text(PyExc_RuntimeError, error.to_string()); }

Raised raise_validation(std::string_view message) { return raise_text(PyExc_ValueError, message); }

Raised raise_type_mismatch(PyObject* value, const char* expected) {
  PyRef name(PyType_GetName(Py_TYPE(value)));
  if (!name) return {};
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  return {};
}

Raised raise_internal_failure(PyObject* self, std::string_view message) noexcept {
  if (message.empty()) message = kGenericFailure;
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return {};
  ModuleState* state = self ? state_ofOrRaise(self) : nullptr;
  // Falls back to SystemError for a null self, an object that leads to no module state, or a
  // module whose class is not created yet. A failed lookup leaves its own error pending, hence the
  // clear.
  if (state == nullptr || state->internal_failure == nullptr) {
    PyErr_Clear();
    PyErr_SetObject(PyExc_SystemError, text.get());
    return {};
  }
  PyErr_SetObject(state->internal_failure, text.get());
  return {};
}

PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  // The fetched value may be null or not yet an instance; normalizing makes it one, so it can
  // carry the traceback by itself.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_raised(PyObject* exception) {
  if (exception == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  // PyErr_Restore steals all three references: the type needs a new one, while
  // PyException_GetTraceback already returns a new one or null.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
#endif
}

void add_note_to_raised(std::string_view note) {
  PyObject* exception = take_raised();
  if (exception == nullptr) return;
  PyRef text(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  PyRef done(text ? PyObject_CallMethod(exception, "add_note", "O", text.get()) : nullptr);
  // Covers both a note that is not valid UTF-8 and a failed add_note call.
  if (!done) PyErr_Clear();
  restore_raised(exception);
}

}  // namespace korvel::binding
