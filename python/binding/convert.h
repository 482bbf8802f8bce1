// Conversions between Python objects and engine values.
//
// from_pythonOrRaise(obj, &out): sets `out` or raises and returns false. Failures:
//   wrong type            TypeError "'<type>' object is not an instance of '<expected>'"
//   int out of range      OverflowError
//   str given for a list  TypeError "Can't extract `str` to `Vec`"
//   unencodable str       the interpreter's UnicodeEncodeError
// Accepted: str for text; int (or an object with __index__; bool included, as Python treats it)
// for integers of every width; int or float for double; bool only for bool; bytes or bytearray
// (or a sequence of ints) for Bytes, only a bytes-like object for BytesLike; None for an absent
// optional; any sequence but str for vectors.
//
// to_pythonOrRaise(value): a new reference, or null with an error set. Text to str (strict UTF-8), Bytes
// to bytes, integers to int, double to float, bool to True/False, an absent optional to None,
// vectors to a list of exactly their length, tuples to a tuple, maps to a dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/bytes.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace korvel::binding {

// ---- Python to engine

template <class T>
bool from_pythonOrRaise(PyObject* obj, std::optional<T>* out);
template <class T>
bool from_pythonOrRaise(PyObject* obj, std::vector<T>* out);
template <class V>
bool from_pythonOrRaise(PyObject* obj, std::unordered_map<std::string, V>* out);

// A floating value taken from any object with one, as float() would take it (an int, a float, or
// an object with __float__ or __index__); the interpreter's TypeError otherwise.
struct AnyFloat {
  double value = 0.0;
};

bool from_pythonOrRaise(PyObject* obj, std::string* out);
bool from_pythonOrRaise(PyObject* obj, double* out);
bool from_pythonOrRaise(PyObject* obj, AnyFloat* out);
bool from_pythonOrRaise(PyObject* obj, bool* out);
bool from_pythonOrRaise(PyObject* obj, Bytes* out);

// A byte string that only a bytes-like object gives (bytes, bytearray, memoryview: an object with
// the buffer protocol whose bytes are contiguous), for a job's payload: there a sequence of ints
// (a tuple of arguments passed unpickled) is a caller's mistake. A str is refused as for Bytes;
// anything else TypeError "a bytes-like object (bytes, bytearray or memoryview) is required, not
// '<type>'".
struct BytesLike {
  Bytes bytes;
};

bool from_pythonOrRaise(PyObject* obj, BytesLike* out);

// Any integer type except bool and character types.
template <class T>
concept EngineInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

bool int64_from_pythonOrRaise(PyObject* obj, int64_t* out);
bool uint64_from_pythonOrRaise(PyObject* obj, uint64_t* out);
// OverflowError "Python int out of range for a <width> integer".
Raised raise_int_overflow(const char* width);

template <EngineInteger T>
bool from_pythonOrRaise(PyObject* obj, T* out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!int64_from_pythonOrRaise(obj, &v)) return false;
    if constexpr (sizeof(T) < sizeof(int64_t)) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return raise_int_overflow(sizeof(T) == 4 ? "32-bit signed" : sizeof(T) == 2 ? "16-bit signed" : "8-bit signed");
      }
    }
    *out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (!uint64_from_pythonOrRaise(obj, &v)) return false;
    if constexpr (sizeof(T) < sizeof(uint64_t)) {
      if (v > std::numeric_limits<T>::max()) {
        return raise_int_overflow(sizeof(T) == 4   ? "32-bit unsigned"
                                  : sizeof(T) == 2 ? "16-bit unsigned"
                                                   : "8-bit unsigned");
      }
    }
    *out = static_cast<T>(v);
  }
  return true;
}

template <class T>
bool from_pythonOrRaise(PyObject* obj, std::optional<T>* out) {
  if (obj == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!from_pythonOrRaise(obj, &value)) return false;
  *out = std::move(value);
  return true;
}

// The items of the sequence `obj` as a tuple of strong references (`obj` itself when it is a
// tuple), taken before any item is converted: converting an item may run Python code (__index__)
// that changes or empties `obj`, and must not free the items still to be converted. Refuses str and
// non-sequences.
bool sequence_itemsOrRaise(PyObject* obj, PyRef* items);

template <class T>
bool from_pythonOrRaise(PyObject* obj, std::vector<T>* out) {
  PyRef items;
  if (!sequence_itemsOrRaise(obj, &items)) return false;
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<T> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T value{};
    if (!from_pythonOrRaise(PyTuple_GET_ITEM(items.get(), i), &value)) return false;
    values.push_back(std::move(value));
  }
  *out = std::move(values);
  return true;
}

// The (key, value) pairs of the dict (or dict subclass) `obj` as a list, taken before any of them
// is converted (converting may run Python code that changes `obj`). Refuses anything else with
// TypeError "'<type>' object is not an instance of 'PyDict'".
bool dict_itemsOrRaise(PyObject* obj, PyRef* items);

// A dict of str keys; a repeated key cannot occur.
template <class V>
bool from_pythonOrRaise(PyObject* obj, std::unordered_map<std::string, V>* out) {
  PyRef items;
  if (!dict_itemsOrRaise(obj, &items)) return false;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  std::unordered_map<std::string, V> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string key;
    V value{};
    if (!from_pythonOrRaise(PyTuple_GET_ITEM(pair, 0), &key) || !from_pythonOrRaise(PyTuple_GET_ITEM(pair, 1), &value)) {
      return false;
    }
    values.insert_or_assign(std::move(key), std::move(value));
  }
  *out = std::move(values);
  return true;
}

// from_pythonOrRaise with the note "while processing '<name>'" on failure.
template <class T>
bool from_python_notedOrRaise(PyObject* obj, std::string_view name, T* out);

// ---- Engine to Python

template <class T>
PyObject* to_pythonOrRaise(const std::optional<T>& value);
template <class T>
PyObject* to_pythonOrRaise(const std::vector<T>& values);
template <class... Ts>
PyObject* to_pythonOrRaise(const std::tuple<Ts...>& values);
template <class V>
PyObject* to_pythonOrRaise(const std::map<std::string, V>& values);

// Text as str; bytes that are not UTF-8 (a stored value written by another tool) read as U+FFFD,
// so one such value never fails a listing or a read. Readable text is unchanged.
PyObject* to_pythonOrRaise(std::string_view text);
inline PyObject* to_pythonOrRaise(const std::string& text) { return to_pythonOrRaise(std::string_view(text)); }
inline PyObject* to_pythonOrRaise(const char* text) { return to_pythonOrRaise(std::string_view(text)); }
PyObject* to_pythonOrRaise(const Bytes& bytes);
PyObject* to_pythonOrRaise(double value);
PyObject* to_pythonOrRaise(bool value);

template <EngineInteger T>
PyObject* to_pythonOrRaise(T value) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(static_cast<long long>(value));
  } else {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  }
}

template <class T>
PyObject* to_pythonOrRaise(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_pythonOrRaise(*value);
}

template <class T>
PyObject* to_pythonOrRaise(const std::vector<T>& values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_pythonOrRaise(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

template <class... Ts>
PyObject* to_pythonOrRaise(const std::tuple<Ts...>& values) {
  PyRef tuple(PyTuple_New(sizeof...(Ts)));
  if (!tuple) return nullptr;
  bool ok = std::apply(
      [&](const auto&... v) {
        Py_ssize_t i = 0;
        return ([&] {
          PyObject* item = to_pythonOrRaise(v);
          if (item == nullptr) return false;
          PyTuple_SET_ITEM(tuple.get(), i++, item);
          return true;
        }() && ...);
      },
      values);
  return ok ? tuple.release() : nullptr;
}

template <class V>
PyObject* to_pythonOrRaise(const std::map<std::string, V>& values) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : values) {
    PyRef k(to_pythonOrRaise(key));
    if (!k) return nullptr;
    PyRef v(to_pythonOrRaise(value));
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The value of `result` as a new Python object (None for a Status), or RuntimeError with the engine
// error's text.
template <class T>
PyObject* result_to_pythonOrRaise(Result<T> result) {
  if (!result.ok()) return raise_core_error(result.error());
  return to_pythonOrRaise(result.value());
}

inline PyObject* result_to_pythonOrRaise(const Status& status) {
  if (!status.ok()) return raise_core_error(status.error());
  Py_RETURN_NONE;
}

template <class T>
bool from_python_notedOrRaise(PyObject* obj, std::string_view name, T* out) {
  if (from_pythonOrRaise(obj, out)) return true;
  add_note_to_raised(std::string("while processing '").append(name).append("'"));
  return false;
}

}  // namespace korvel::binding
