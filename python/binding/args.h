// Binding a call's arguments to a member's parameter list.
//
// Every parameter may be given by position or keyword; the first `required` ones have no default.
// Binding fills one slot per parameter with a borrowed reference (null when not given) and
// allocates nothing unless it reports an error. The errors are TypeErrors naming the member as
// written in `Params::member` ("RiDevuz.get_job()", "derive_step_key()", "PyTaskConfig.__new__()"):
//
//   "{m} takes {n} positional arguments but {k} was|were given"            (every parameter required)
//   "{m} takes from {r} to {n} positional arguments but {k} was|were given"
//   "{m} got multiple values for argument '{p}'"
//   "{m} got an unexpected keyword argument '{p}'"
//   "{m} missing {c} required positional argument|arguments: 'a', 'b', and 'c'"
//
//   constexpr auto kGetJob = binding::params("RiDevuz.get_job()", 1, "job_id");
//   binding::Args args(kGetJob);
//   if (!args.bindOrRaise(argv, nargsf, kwnames)) return nullptr;
//   std::string job_id;
//   if (!args.getOrRaise(0, &job_id)) return nullptr;   // adds "while processing 'job_id'"
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "python/binding/convert.h"

namespace korvel::binding {

template <size_t N>
struct Params {
  std::string_view member;
  std::array<std::string_view, N> names;
  size_t required;
};

template <class... Names>
consteval Params<sizeof...(Names)> params(std::string_view member, size_t required, Names... names) {
  return Params<sizeof...(Names)>{member, {std::string_view(names)...}, required};
}

// Type-erased binders behind Args; `slots` has one entry per name and starts all null.
bool bind_fastcallOrRaise(std::string_view member, std::span<const std::string_view> names, size_t required,
                          PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** slots);
bool bind_tupleOrRaise(std::string_view member, std::span<const std::string_view> names, size_t required,
                       PyObject* args, PyObject* kwargs, PyObject** slots);

template <size_t N>
class Args {
 public:
  explicit Args(const Params<N>& params) : params_(params) {}

  // The fast-call form (METH_FASTCALL | METH_KEYWORDS).
  bool bindOrRaise(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return bind_fastcallOrRaise(params_.member, params_.names, params_.required, args, nargsf, kwnames,
                                slots_.data());
  }
  // The constructor form (tp_new): positional tuple and keyword dictionary or null.
  bool bindOrRaise(PyObject* args, PyObject* kwargs) {
    return bind_tupleOrRaise(params_.member, params_.names, params_.required, args, kwargs, slots_.data());
  }

  // Borrowed; null when the argument was not given.
  PyObject* operator[](size_t i) const { return slots_[i]; }
  bool given(size_t i) const { return slots_[i] != nullptr; }

  // Converts argument `i` into `*out`; leaves `*out` (the default) when it was not given. A failed
  // conversion keeps its exception and gains the note "while processing '<name>'".
  template <class T>
  bool getOrRaise(size_t i, T* out) const {
    if (slots_[i] == nullptr) return true;
    return from_python_notedOrRaise(slots_[i], params_.names[i], out);
  }

 private:
  Params<N> params_;
  std::array<PyObject*, N> slots_{};
};

}  // namespace korvel::binding
