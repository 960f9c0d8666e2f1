// Error category of lorquin-graph and the descriptions of the "Error: " line.
#include "graph_error.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "lorquin/error_category.h"
#include "lorquin/write_all.h"

namespace graph {
namespace {

// A value outside the enum falls through the switch to the generic text.
const char* message_of(int ev) {
  switch (static_cast<GraphErrc>(ev)) {
    case GraphErrc::kProtocol:
      return "invalid graph protocol";
    case GraphErrc::kUnexpectedEof:
      return "failed to fill whole buffer";
  }
  return "unknown graph error";
}

// Quotes a message the way the error line shows texts.
std::string quoted(const std::string& text) {
  // Only the double quote and the backslash are escaped; every other character, control characters
  // included, is copied as it is. For example, a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

const std::error_category& graph_category() {
  // A single category object matters because comparing categories compares their addresses, which
  // describe_error relies on.
  static const lorquin::ErrorCategory category("graph", message_of);
  return category;
}

// Found by argument-dependent lookup. Together with the is_error_code_enum specialization, it lets
// a GraphErrc convert to std::error_code implicitly.
std::error_code make_error_code(GraphErrc e) { return {static_cast<int>(e), graph_category()}; }

// EIO, EBADF and every errno value not listed here map to "Other".
const char* os_error_kind_name(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case EPIPE:
      return "BrokenPipe";
    case EINVAL:
      return "InvalidInput";
    case ESPIPE:
      return "NotSeekable";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EISDIR:
      return "IsADirectory";
    case ECONNRESET:
      return "ConnectionReset";
    case EAGAIN:
      return "WouldBlock";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    case EIO:
    case EBADF:
    default:
      return "Other";
  }
}

std::string describe_error(const std::error_code& ec) {
  // A graph-category value outside the enum skips both cases and ends in the Os line below.
  if (ec.category() == graph_category()) {
    switch (static_cast<GraphErrc>(ec.value())) {
      case GraphErrc::kProtocol:
        return "Custom { kind: InvalidData, error: " + quoted(ec.message()) + " }";
      case GraphErrc::kUnexpectedEof:
        return "Error { kind: UnexpectedEof, message: " + quoted(ec.message()) + " }";
    }
  }
  // The comparison with a WriteErrc value matches only the write category's kWriteZero; that case
  // always has the fixed text.
  if (ec == lorquin::WriteErrc::kWriteZero) {
    return "Error { kind: WriteZero, message: \"failed to write whole buffer\" }";
  }
  // Every other code is read as an errno value. For example, ENOENT gives kind NotFound together
  // with strerror's text in quotes.
  const int code = ec.value();
  return "Os { code: " + std::to_string(code) + ", kind: " + os_error_kind_name(code) +
         ", message: " + quoted(strerror(code)) + " }";
}

}  // namespace graph
