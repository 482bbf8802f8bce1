/*
 * Matches a call's positional and keyword arguments to named parameter slots, raising TypeError on
 * the first mismatch. Both binders take the same path: reject surplus positionals, copy the rest
 * into the leading slots, place keywords by name, then look for required slots still null. That
 * order matters, because each step relies on what the earlier ones checked or filled. A failed
 * bind may leave some slots filled.
 */
#include "python/binding/args.h"

#include <fmt/format.h>

#include <string>

namespace korvel::binding {

namespace {

Raised raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return {};
}

const char* was_were(Py_ssize_t given) { return given == 1 ? "was" : "were"; }

// Must pass before any positional is copied, since it is what keeps the copy loops within the slot
// array.
bool too_manyOrRaise(std::string_view member, size_t count, size_t required, Py_ssize_t given) {
  if (static_cast<size_t>(given) <= count) return true;
  if (required == count) {
    return raise_type_error(
        fmt::format("{} takes {} positional arguments but {} {} given", member, count, given, was_were(given)));
  }
  return raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", member,
                                      required, count, given, was_were(given)));
}

// The keyword's text for matching and messages; a str that is not valid UTF-8 matches nothing.
std::string_view keyword_text(PyObject* keyword) {
  // The returned view points into UTF-8 text owned by the keyword object, so it is valid only
  // while that object lives.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return {data, static_cast<size_t>(size)};
}

bool place_keywordOrRaise(std::string_view member, std::span<const std::string_view> names, PyObject* keyword,
                          PyObject* value, PyObject** slots) {
  std::string_view name = keyword_text(keyword);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // A filled slot means the parameter was already given: with names a and b, the call f(1, a=2)
    // has put 1 in slot 0 before the keyword a arrives.
    if (slots[i] != nullptr) {
      return raise_type_error(fmt::format("{} got multiple values for argument '{}'", member, name));
    }
    slots[i] = value;
    return true;
  }
  return raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", member, name));
}

bool all_requiredOrRaise(std::string_view member, std::span<const std::string_view> names, size_t required,
                         PyObject* const* slots) {
  size_t missing = 0;
  // Counts first, because the separators below depend on the total. Two missing names give "'a'
  // and 'b'"; with three, the second gets ", " and the third ", and ", giving "'a', 'b', and 'c'".
  for (size_t i = 0; i < required; ++i) missing += slots[i] == nullptr ? 1 : 0;
  if (missing == 0) return true;
  std::string list;
  size_t listed = 0;
  for (size_t i = 0; i < required; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) {
      if (missing == 2) {
        list += " and ";
      } else {
        list += listed + 1 == missing ? ", and " : ", ";
      }
    }
    list += fmt::format("'{}'", names[i]);
    ++listed;
  }
  return raise_type_error(fmt::format("{} missing {} required positional {}: {}", member, missing,
                                      missing == 1 ? "argument" : "arguments", list));
}

}  // namespace

bool bind_fastcallOrRaise(std::string_view member, std::span<const std::string_view> names, size_t required,
                          PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** slots) {
  // The raw count may carry the vectorcall offset flag in its top bit, which this macro strips.
  Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (!too_manyOrRaise(member, names.size(), required, given)) return false;
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // Keyword values follow the positionals in the same array: with two positionals, the first
      // keyword's value is args[2].
      if (!place_keywordOrRaise(member, names, PyTuple_GET_ITEM(kwnames, k), args[given + k], slots)) return false;
    }
  }
  return all_requiredOrRaise(member, names, required, slots);
}

bool bind_tupleOrRaise(std::string_view member, std::span<const std::string_view> names, size_t required,
                       PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (!too_manyOrRaise(member, names.size(), required, given)) return false;
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
      if (!place_keywordOrRaise(member, names, keyword, value, slots)) return false;
    }
  }
  return all_requiredOrRaise(member, names, required, slots);
}

}  // namespace korvel::binding
