// Errors of lorquin-graph: the protocol error, the short-input error and system errors, and the
// one place that turns each into the text of the "Error: " line. Used on the program's one thread.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace graph {

// Errors the program raises itself; system errors use std::system_category().
enum class GraphErrc {
  kProtocol = 1,       // bad command line, header, scale, trailing bytes or request
  kUnexpectedEof = 2,  // input ended inside a field, record or frame
  kWriteZero = 3,      // a write accepted no bytes
};

const std::error_category& graph_category();
std::error_code make_error_code(GraphErrc e);

inline std::error_code protocol_error() { return make_error_code(GraphErrc::kProtocol); }
inline std::error_code unexpected_eof() { return make_error_code(GraphErrc::kUnexpectedEof); }
inline std::error_code os_error(int errno_value) { return {errno_value, std::system_category()}; }

// The name of the error kind shown for a system error number (for example "NotFound").
const char* os_error_kind_name(int errno_value);

// The description that follows "Error: " on standard error, without the newline.
std::string describe_error(const std::error_code& ec);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(std::error_code ec) : v_(ec) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  std::error_code error() const { return ok() ? std::error_code() : std::get<1>(v_); }

 private:
  std::variant<T, std::error_code> v_;
};

}  // namespace graph

template <>
struct std::is_error_code_enum<graph::GraphErrc> : std::true_type {};
