/*
 * Converts single values between Python objects and engine types, and supplies the snapshots that
 * the container templates iterate over. Each inbound conversion checks the type, reads through the
 * C API and writes the result only on success, so a failed value conversion leaves the caller's
 * output unchanged. Integers pass through a 64-bit step here, and narrower widths are
 * range-checked by the template in the header.
 */
#include "python/binding/convert.h"

namespace korvel::binding {

namespace {

// The integer value of `obj` as a new reference: int itself, or the result of __index__.
PyRef as_indexOrRaise(PyObject* obj) {
  // Both branches hand back an owned reference, so callers release it the same way. A float such
  // as 2.0 has no __index__ and is refused, not truncated.
  if (PyLong_Check(obj)) return new_ref(obj);
  if (!PyIndex_Check(obj)) {
    raise_type_mismatch(obj, "int");
    return nullptr;
  }
  return PyRef(PyNumber_Index(obj));
}

// A str where a sequence (or byte string) is wanted.
Raised raise_str_as_sequence() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return {};
}

}  // namespace

bool from_pythonOrRaise(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) return raise_type_mismatch(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  // Copies by explicit length because the buffer belongs to the str object and the text may
  // contain NUL characters.
  out->assign(data, static_cast<size_t>(size));
  return true;
}

bool from_pythonOrRaise(PyObject* obj, double* out) {
  if (!PyFloat_Check(obj) && !PyLong_Check(obj)) return raise_type_mismatch(obj, "float");
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate value, so only a pending exception marks failure, for example an int
  // too large for a double.
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool from_pythonOrRaise(PyObject* obj, AnyFloat* out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out->value = v;
  return true;
}

bool from_pythonOrRaise(PyObject* obj, bool* out) {
  if (!PyBool_Check(obj)) return raise_type_mismatch(obj, "bool");
  *out = obj == Py_True;
  return true;
}

bool from_pythonOrRaise(PyObject* obj, Bytes* out) {
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    out->assign(data, data + PyBytes_GET_SIZE(obj));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out->assign(data, data + PyByteArray_GET_SIZE(obj));
    return true;
  }
  // Anything else is read item by item as 8-bit unsigned integers: [1, 255] gives two bytes, while
  // 256 raises OverflowError. Collecting in a local keeps the output intact if a later item fails.
  PyRef items;
  if (!sequence_itemsOrRaise(obj, &items)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  Bytes values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint8_t byte = 0;
    if (!from_pythonOrRaise(PyTuple_GET_ITEM(items.get(), i), &byte)) return false;
    values.push_back(byte);
  }
  *out = std::move(values);
  return true;
}

bool from_pythonOrRaise(PyObject* obj, BytesLike* out) {
  // Tested before the buffer check so that a str gets its own message; it has no buffer and would
  // otherwise get the general one.
  if (PyUnicode_Check(obj)) return raise_str_as_sequence();
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object (bytes, bytearray or memoryview) is required, not '%s'",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  struct View {
    Py_buffer buffer{};
    // Set only after the buffer has been acquired, so the destructor releases exactly what was
    // taken, even if the copy below throws.
    bool held = false;
    ~View() {
      if (held) PyBuffer_Release(&buffer);
    }
  } view;
  if (PyObject_GetBuffer(obj, &view.buffer, PyBUF_SIMPLE) != 0) return false;
  view.held = true;
  const auto* data = static_cast<const uint8_t*>(view.buffer.buf);
  out->bytes.assign(data, data + view.buffer.len);
  return true;
}

bool int64_from_pythonOrRaise(PyObject* obj, int64_t* out) {
  PyRef index = as_indexOrRaise(obj);
  if (!index) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // An out-of-range value is reported through the flag with no Python exception set, so the error
  // is raised here. A plain -1 without an exception is a valid result.
  if (overflow != 0) return raise_int_overflow("64-bit signed");
  if (v == -1 && PyErr_Occurred()) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool uint64_from_pythonOrRaise(PyObject* obj, uint64_t* out) {
  PyRef index = as_indexOrRaise(obj);
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative and too-large ints both arrive as OverflowError and are reworded to name the width;
    // other exceptions pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return raise_int_overflow("64-bit unsigned");
  }
  *out = static_cast<uint64_t>(v);
  return true;
}

Raised raise_int_overflow(const char* width) {
  PyErr_Format(PyExc_OverflowError, "Python int out of range for a %s integer", width);
  return {};
}

bool dict_itemsOrRaise(PyObject* obj, PyRef* items) {
  if (!PyDict_Check(obj)) return raise_type_mismatch(obj, "PyDict");
  items->reset(PyDict_Items(obj));
  return static_cast<bool>(*items);
}

bool sequence_itemsOrRaise(PyObject* obj, PyRef* items) {
  // A str also counts as a sequence, so it must be turned away first or it would be split into
  // characters. Sets and generators fail the sequence check.
  if (PyUnicode_Check(obj)) return raise_str_as_sequence();
  if (!PySequence_Check(obj)) return raise_type_mismatch(obj, "Sequence");
  items->reset(PySequence_Tuple(obj));
  return static_cast<bool>(*items);
}

PyObject* to_pythonOrRaise(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_pythonOrRaise(const Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_pythonOrRaise(double value) { return PyFloat_FromDouble(value); }

PyObject* to_pythonOrRaise(bool value) { return PyBool_FromLong(value ? 1 : 0); }

}  // namespace korvel::binding
