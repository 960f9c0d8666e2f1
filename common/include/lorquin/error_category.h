// One std::error_category made from a name and a message function, so that each library or
// program states only what its codes mean. Any thread: a category holds no state of its own.
#pragma once

#include <string>
#include <system_error>

namespace lorquin {

// The category `name` (a string literal) whose message for a code is `message(code)`. Equality
// of categories is by address: keep each in one function-local static, for example
//   const std::error_category& write_category() noexcept {
//     static const lorquin::ErrorCategory category("write", write_message);
//     return category;
//   }
class ErrorCategory final : public std::error_category {
 public:
  using MessageFn = const char* (*)(int code);

  constexpr ErrorCategory(const char* name, MessageFn message) noexcept
      : name_(name), message_(message) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override { return message_(code); }

 private:
  const char* const name_;
  const MessageFn message_;
};

}  // namespace lorquin
