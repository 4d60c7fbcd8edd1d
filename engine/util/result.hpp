#pragma once
// Result<T>: a value or an Error. A small stand-in for std::expected, which not every compiler
// we build with (clang for the fuzzers) offers yet.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace lyr {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds a context layer to the error, if any.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(error()).context(std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  Error& error() & {
    assert(!ok());
    return *error_;
  }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

  Result context(std::string message) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(message));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace lyr

// Returns the error of a Status/Result expression from the enclosing function.
#define LYR_TRY(expr)                                                \
  do {                                                               \
    auto lyr_try_result_ = (expr);                                   \
    if (!lyr_try_result_) return std::move(lyr_try_result_).error(); \
  } while (0)

#define LYR_CONCAT_INNER_(a, b) a##b
#define LYR_CONCAT_(a, b) LYR_CONCAT_INNER_(a, b)
// LYR_TRY_ASSIGN(auto x, expr): declares/assigns the value or returns the error.
#define LYR_TRY_ASSIGN(lhs, expr) LYR_TRY_ASSIGN_IMPL_(LYR_CONCAT_(lyr_try_, __LINE__), lhs, expr)
#define LYR_TRY_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                         \
  if (!tmp) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
