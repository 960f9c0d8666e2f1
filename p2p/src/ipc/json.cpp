// The strict JSON reader and the compact writer of the host link and the log.
#include "ipc/json.h"

#include <utility>

namespace p2p {
namespace {

// The DOM builder of nlohmann with a nesting limit: refusing a start event stops the parse.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DepthLimitedBuilder(Json& result)
      : nlohmann::detail::json_sax_dom_parser<Json>(result, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t elements) {
    return enter() && json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t elements) {
    return enter() && json_sax_dom_parser::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  // One level deeper; false past kMaxJsonDepth.
  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  int depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark at the start; the host link allows only whitespace.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass. A raw
  // NUL is valid nowhere in JSON text (inside a string it must be escaped), so refuse it here.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json result;
  DepthLimitedBuilder builder(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || builder.is_errored()) return std::nullopt;
  return result;
}

std::string write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation failure gets here; an empty text is never a valid message.
    return std::string();
  }
}

const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string read_text(const Json& object, std::string_view key) {
  return read_string(object, key).value_or(std::string());
}

std::optional<std::string> read_string(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<std::uint64_t> read_u64(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<bool> read_bool(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace p2p
