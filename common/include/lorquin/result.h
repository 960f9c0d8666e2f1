// The small Result<T> every program and library here returns where an operation can fail: a
// value or a std::error_code. Values only; safe to use from any thread.
#pragma once

#include <cassert>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace lorquin {

// A value or an error. g++ 12 has no std::expected in C++20.
template <typename T>
class [[nodiscard]] Result {
 public:
  // An error (state_not_recoverable), for code that must default-construct results: asio's
  // co_spawn does when the coroutine ends by an exception.
  Result() : v_(std::make_error_code(std::errc::state_not_recoverable)) {}
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(std::error_code ec) : v_(ec) { assert(ec); }  // NOLINT
  template <typename E>
    requires std::is_error_code_enum_v<E>
  Result(E e) : v_(std::error_code(make_error_code(e))) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; an empty code when the result holds a value.
  std::error_code error() const noexcept { return ok() ? std::error_code() : std::get<1>(v_); }

 private:
  std::variant<T, std::error_code> v_;
};

}  // namespace lorquin
