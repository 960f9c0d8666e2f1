// Errors of lorquin-graph: the protocol error, the short-input error and system errors, and the
// one place that turns each into the text of the "Error: " line. Used on the program's one thread.
#pragma once

#include <string>
#include <system_error>

#include "lorquin/result.h"

namespace graph {

// Errors the program raises itself; system errors use std::system_category(), and a write that
// takes no bytes is lorquin::WriteErrc::kWriteZero.
enum class GraphErrc {
  kProtocol = 1,       // bad command line, header, scale, trailing bytes or request
  kUnexpectedEof = 2,  // input ended inside a field, record or frame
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
using lorquin::Result;

}  // namespace graph

template <>
struct std::is_error_code_enum<graph::GraphErrc> : std::true_type {};
