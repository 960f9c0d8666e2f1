// Checked<T>: the outcome of a host request's checks, as "endpoint.open" and "allow.set" use it:
// the checked values, or the error code of the first check that failed (the code the host sees).
// A value; any thread.
#pragma once

#include <cassert>
#include <string_view>
#include <utility>
#include <variant>

namespace p2p {

template <typename T>
class [[nodiscard]] Checked {
 public:
  Checked(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // `code` must outlive the result (the codes are string literals).
  Checked(const char* code) : v_(std::string_view(code)) {}  // NOLINT
  Checked(std::string_view code) : v_(code) { assert(!code.empty()); }  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The failing check's code; empty when the checks passed.
  std::string_view code() const noexcept { return ok() ? std::string_view() : std::get<1>(v_); }

 private:
  std::variant<T, std::string_view> v_;
};

}  // namespace p2p
