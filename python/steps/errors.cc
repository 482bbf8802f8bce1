/*
 * Turns a core error into a raised Python exception: the error is classified, the matching class
 * is looked up by name in `korvel.steps.errors`, and an instance is built and set as the current
 * error. The early returns leave the exception of the failing Python call in place, so the caller
 * can hand the result straight back.
 */
#include "python/steps/errors.h"

#include <string>

#include "python/binding/ref.h"

namespace korvel::py_queue {

namespace {

const char* class_name(StepErrorClass c) {
  switch (c) {
    case StepErrorClass::Superseded:
      return "StepSupersededError";
    case StepErrorClass::Diverged:
      return "StepDivergedError";
    case StepErrorClass::LimitExceeded:
      return "StepLimitExceededError";
    case StepErrorClass::Error:
      return "StepError";
    case StepErrorClass::Unavailable:
      return "StepUnavailableError";
  }
  // Reached only by a value that matches no case above; it falls back to the base name.
  return "StepError";
}

}  // namespace

binding::Raised step_error_to_python(const CoreError& error) {
  using binding::PyRef;
  const StepErrorClass c = classify_step_error(error);
  PyRef module(PyImport_ImportModule("korvel.steps.errors"));
  if (!module) return {};
  PyRef type(PyObject_GetAttrString(module.get(), class_name(c)));
  if (!type) return {};
  const std::string text = error.to_string();
  // Bytes that are not UTF-8 become replacement characters, so a malformed text cannot put a
  // decode error in place of the step error.
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return {};
  PyRef args(PyTuple_Pack(1, message.get()));
  PyRef kwargs(Py_BuildValue("{s:O}", "should_retry", step_error_should_retry(c) ? Py_True : Py_False));
  if (!args || !kwargs) return {};
  PyRef exception(PyObject_Call(type.get(), args.get(), kwargs.get()));
  if (!exception) return {};
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return {};
}

}  // namespace korvel::py_queue
