#include "node/node.h"

#include <gtest/gtest.h>

#include "ipc/json.h"

namespace p2p {
namespace {

TEST(ErrorReply, AddsExtraEntriesAndLetsThemWin) {
  const struct {
    Json extra;
    const char* want;
  } kCases[] = {
      {Json::object(), R"({"about":"dial","code":"bad_peer","type":"error"})"},
      {Json{{"endpoint", "a"}},
       R"({"about":"dial","code":"bad_peer","endpoint":"a","type":"error"})"},
      {Json{{"code", "other"}}, R"({"about":"dial","code":"other","type":"error"})"},
      {Json::array({1, 2}), R"({"about":"dial","code":"bad_peer","type":"error"})"},
      {Json("text"), R"({"about":"dial","code":"bad_peer","type":"error"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(write_json(error_reply("dial", "bad_peer", c.extra)), c.want);
  }
}

}  // namespace
}  // namespace p2p
