// The access flag beside each instance's native record: 0 free, n > 0 for n shared accesses, -1
// for one exclusive access. A member holds its access for the whole call (also while the
// interpreter lock is released) and gives it back on every path through the RAII holders.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvel::binding {

class AccessFlag {
 public:
  bool try_shared() {
    int64_t seen = state_.load();
    while (seen != -1) {
      if (state_.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
  }
  void end_shared() { state_.fetch_sub(1); }
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1);
  }
  void end_exclusive() { state_.store(0); }

 private:
  std::atomic<int64_t> state_{0};
};

class [[nodiscard]] SharedAccess {
 public:
  // RuntimeError "Already mutably borrowed" when an exclusive access is held.
  static std::optional<SharedAccess> takeOrRaise(AccessFlag& flag) {
    if (flag.try_shared()) return SharedAccess(&flag);
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  SharedAccess(SharedAccess&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedAccess& operator=(SharedAccess&&) = delete;
  ~SharedAccess() {
    if (flag_ != nullptr) flag_->end_shared();
  }

 private:
  explicit SharedAccess(AccessFlag* flag) : flag_(flag) {}
  AccessFlag* flag_;
};

class [[nodiscard]] ExclusiveAccess {
 public:
  // RuntimeError "Already borrowed" when any access is held.
  static std::optional<ExclusiveAccess> takeOrRaise(AccessFlag& flag) {
    if (flag.try_exclusive()) return ExclusiveAccess(&flag);
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  ExclusiveAccess(ExclusiveAccess&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveAccess& operator=(ExclusiveAccess&&) = delete;
  ~ExclusiveAccess() {
    if (flag_ != nullptr) flag_->end_exclusive();
  }

 private:
  explicit ExclusiveAccess(AccessFlag* flag) : flag_(flag) {}
  AccessFlag* flag_;
};

}  // namespace korvel::binding
