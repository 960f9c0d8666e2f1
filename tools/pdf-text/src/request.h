// One request line of lorquin-pdf-text decoded into a Request. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pdf_text {

// A line of standard input that names a file to read.
struct Request {
  std::string id;    // chosen by the host, echoed in every answer to the request
  std::string path;  // the PDF file, relative to the current directory unless absolute

  friend bool operator==(const Request&, const Request&) = default;
};

// The Request a line holds (its line break already removed): a JSON object with string members
// "id" and "path", matched exactly; other members are ignored, and of a repeated member the last
// counts. None when the line is not such an object. Invalid UTF-8 in the line reads as U+FFFD.
[[nodiscard]] std::optional<Request> decode_request(std::string_view line);

}  // namespace pdf_text
