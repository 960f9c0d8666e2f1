// Request decoding through a SAX reader: no document tree is built and nesting costs no stack.
#include "request.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "lorquin/utf8.h"

namespace pdf_text {
namespace {

// Keeps the string members "id" and "path" of a top-level object; a null or any other kind of
// value under either key clears what an earlier member of that name gave.
class RequestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> id;
  std::optional<std::string> path;
  bool top_is_object = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && current_ != nullptr) {
      *current_ = std::move(s);
      current_ = nullptr;
      return true;
    }
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = k == "id" ? &id : k == "path" ? &path : nullptr;
    if (current_ != nullptr) current_->reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    current_ = nullptr;
    return true;
  }
  bool open() {
    current_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::optional<std::string>* current_ = nullptr;  // the member whose value comes next
};

}  // namespace

std::optional<Request> decode_request(std::string_view line) {
  const std::string text =
      lorquin::is_valid_utf8(line) ? std::string(line) : lorquin::to_valid_utf8(line);
  RequestReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || !reader.top_is_object || !reader.id || !reader.path) return std::nullopt;
  return Request{std::move(*reader.id), std::move(*reader.path)};
}

}  // namespace pdf_text
