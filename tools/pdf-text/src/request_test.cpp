// Request decoding: which lines are requests, and what they hold.
#include "request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pdf_text {
namespace {

// Lines pass through decode_request whole, so these cases hold the rule that the last member wins:
// "old" then "new" gives "new", and a later "id":null clears an earlier string and yields none.
TEST(DecodeRequest, TakesAnObjectWithStringIdAndPathAndIgnoresTheRest) {
  const struct {
    std::string line;
    std::optional<Request> want;
  } kCases[] = {
      {R"({"id":"1","path":"/a.pdf"})", Request{"1", "/a.pdf"}},
      {R"( {"path":"b.pdf", "id":"x/y"} )", Request{"x/y", "b.pdf"}},
      {R"({"id":"1","path":"a","extra":[1,{"id":5}],"n":null,"b":true})", Request{"1", "a"}},
      {R"({"id":"","path":""})", Request{"", ""}},
      {"{\"id\":\"1\",\"path\":\"a\"}\r", Request{"1", "a"}},
      {R"({"id":"1","path":"caf\u00e9"})", Request{"1", "caf\xC3\xA9"}},
      {R"({"id":"old","path":"a","id":"new"})", Request{"new", "a"}},
      {"{\"id\":\"\xFF\",\"path\":\"a\"}", Request{"\xEF\xBF\xBD", "a"}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["id","path"])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"path":"a"})", std::nullopt},
      {R"({"id":"1","Path":"a"})", std::nullopt},
      {R"({"ID":"1","path":"a"})", std::nullopt},
      {R"({"id":null,"path":"a"})", std::nullopt},
      {R"({"id":1,"path":"a"})", std::nullopt},
      {R"({"id":"1","path":["a"]})", std::nullopt},
      {R"({"id":"1","path":{"p":"a"}})", std::nullopt},
      {R"({"id":"1","path":"a","id":null})", std::nullopt},
      {R"({"id":"1","path":"a"} x)", std::nullopt},
      {R"({"id":"1","path":"a"}{})", std::nullopt},
      {R"({"id":"1","path":"a")", std::nullopt},
      {R"({"id":"1","path":"a\ud800"})", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : kCases) {
    // The line is cut to 60 bytes so the 200000-byte case gives a short trace.
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(decode_request(c.line), c.want);
  }
}

// RequestReader takes keys only at depth 1: inside "x" they are ignored, and the top-level
// "path":"a" is the one used.
TEST(DecodeRequest, NestedMembersNamedLikeFieldsDoNotCount) {
  EXPECT_EQ(decode_request(R"({"x":{"id":"1","path":"a"}})"), std::nullopt);
  EXPECT_EQ(decode_request(R"({"id":"1","x":{"path":"b"},"path":"a"})"), (Request{"1", "a"}));
}

}  // namespace
}  // namespace pdf_text
