// Connections between lorquin-p2p children over loopback, through their host links: dial and
// accept with both hosts' "conn.opened", the existing-connection reply, "conn.close" codes as the
// peer sees them, crossed dials, endpoint close and shutdown with connections open, a peer that
// never answers, the dial checks in order, and Retry with the per-address limit on a direct
// endpoint.
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <mesh/keys.h>

#include "conn_session.h"

namespace p2p::e2e {
namespace {

json opened(std::uint64_t conn, const Peer& to, const char* path, const char* initiator) {
  return {{"type", "conn.opened"}, {"conn", conn},     {"endpoint", "e"},
          {"endpointId", to.id},   {"alpn", kMessages}, {"path", path},
          {"initiator", initiator}};
}

json closed(std::uint64_t conn, std::uint64_t code, const char* reason, const char* by) {
  return {{"type", "conn.closed"}, {"conn", conn}, {"code", code}, {"reason", reason}, {"by", by}};
}

TEST(ConnectionsE2e, DialAndAcceptWithExactEventsExistingReplyAndClose) {
  TempDir dir;
  const std::string log = dir.path() + "/a.log";
  Peer a({"--loopback-only", "--log", log});
  Peer b;
  a.allow({&b});
  b.allow({&a});

  a.send(a.dial_request(b, "d1"));
  json a_opened = opened(1, b, "loopback", "local");
  a_opened["dial"] = "d1";
  a_opened["existing"] = false;
  EXPECT_EQ(a.wait(is_event("conn.opened")), a_opened);
  EXPECT_EQ(b.wait(is_event("conn.opened")), opened(1, a, "loopback", "remote"));

  // Further dials find the registered connection: answered at once, nothing started.
  json existing = opened(1, b, "unknown", "local");
  existing["dial"] = "d2";
  existing["existing"] = true;
  a.send(a.dial_request(b, "d2"));
  EXPECT_EQ(a.wait(is_event("conn.opened", {{"dial", "d2"}})), existing);
  json no_id = a.dial_request(b, nullptr);
  no_id.erase("id");
  a.send(no_id);
  EXPECT_EQ(a.wait(is_event("conn.opened", {{"dial", nullptr}}))["existing"], true);

  // "conn.close" has no reply; both hosts hear how the connection ended.
  a.send({{"type", "conn.close"}, {"conn", 1u}, {"code", 3u}});
  EXPECT_EQ(b.wait(is_event("conn.closed")), closed(1, 3, "stale_trust", "remote"));
  EXPECT_EQ(a.wait(is_event("conn.closed")), closed(1, 3, "stale_trust", "local"));
  EXPECT_EQ(a.status()["conns"], 0u);
  EXPECT_EQ(b.status()["conns"], 0u);
  EXPECT_EQ(a.status()["pending"], 0u);
  for (const host::Frame& frame : a.process().skipped()) {
    EXPECT_NE(frame.type(), "error") << frame;
  }

  std::vector<json> entries;
  for (json line : log_lines(log)) {
    if (line["event"] != "conn.opened" && line["event"] != "conn.closed") continue;
    line.erase("t");
    entries.push_back(line);
  }
  const std::string b_short = b.id.substr(0, 8);
  EXPECT_EQ(entries, (std::vector<json>{
                         {{"event", "conn.opened"}, {"endpoint", "e"}, {"conn", 1u},
                          {"peer", b_short}, {"alpn", kMessages}, {"path", "loopback"}},
                         {{"event", "conn.closed"}, {"endpoint", "e"}, {"conn", 1u},
                          {"code", 3u}, {"by", "local"}}}));
}

TEST(ConnectionsE2e, ThePeerSeesTheCodeOfConnClose) {
  Peer a;
  Peer b;
  a.allow({&b});
  b.allow({&a});
  const struct {
    json code;
    std::uint64_t sent;
    const char* reason;
  } kCases[] = {
      {5u, 5, "over_budget"}, {8u, 8, "not_allowed"}, {9u, 0, "normal"}, {"3", 0, "normal"},
      {nullptr, 0, "normal"},
  };
  std::uint64_t conn = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code.dump());
    ++conn;
    a.send(a.dial_request(b, conn));
    ASSERT_EQ(a.wait(is_event("conn.opened", {{"dial", conn}}))["conn"], conn);
    ASSERT_EQ(b.wait(is_event("conn.opened", {{"conn", conn}}))["initiator"], "remote");
    a.send({{"type", "conn.close"}, {"conn", conn}, {"code", c.code}});
    EXPECT_EQ(b.wait(is_event("conn.closed", {{"conn", conn}})),
              closed(conn, c.sent, c.reason, "remote"));
    EXPECT_EQ(a.wait(is_event("conn.closed", {{"conn", conn}})),
              closed(conn, c.sent, c.reason, "local"));
  }
  a.send({{"type", "conn.close"}, {"conn", "7"}});
  EXPECT_EQ(a.wait(is_event("error")),
            (json{{"type", "error"}, {"about", "conn.close"}, {"code", "unknown_conn"},
                  {"conn", 0u}}));
}

// The events of one side of a crossed-dial round, by connection id.
struct SideLog {
  std::map<std::uint64_t, json> opened;  // "conn.opened" of admitted connections
  std::map<std::uint64_t, json> closed;
  std::optional<json> dial_answer;
};

// Takes every event `peer` has sent so far that the round cares about, without waiting.
void take_events(Peer& peer, SideLog& log) {
  for (;;) {
    std::optional<json> m = peer.process().wait_for(
        [](const json& x) {
          return x["type"] == "conn.opened" || x["type"] == "conn.closed";
        },
        host::after(std::chrono::milliseconds(0)));
    if (!m) return;
    if ((*m)["type"] == "conn.closed") {
      log.closed[(*m)["conn"]] = *m;
      continue;
    }
    if (!m->value("existing", false)) log.opened[(*m)["conn"]] = *m;
  }
}

// The refusals of the endpoint that a crossed dial's loser can cause at the winner's end.
std::uint64_t loser_refusals(const json& status) {
  const json& refused = status["refused"];
  return refused.value("duplicate", 0u) + refused.value("handshake_failed", 0u);
}

TEST(ConnectionsE2e, CrossedDialsAlwaysKeepTheConnectionTheSmallerIdDialled) {
  Peer p1;
  Peer p2;
  p1.allow({&p2});
  p2.allow({&p1});
  // `low` has the smaller id: both ends must keep the connection it dialled.
  Peer& low = p1.id < p2.id ? p1 : p2;
  Peer& high = p1.id < p2.id ? p2 : p1;
  std::uint64_t low_refusals = 0;
  std::uint64_t high_duplicates = 0;
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    SideLog l, h;
    low.send(low.dial_request(high, round));
    high.send(high.dial_request(low, round));
    const auto answers = [round](const json& m) {
      return is_event("conn.opened", {{"dial", round}})(m) ||
             is_event("dial.failed", {{"id", round}})(m);
    };
    l.dial_answer = low.wait(answers);
    h.dial_answer = high.wait(answers);
    ASSERT_EQ((*l.dial_answer)["type"], "conn.opened") << *l.dial_answer;
    // The low end's own connection is never refused as a duplicate there, so an "existing" answer
    // means its dial's checks found the high end's connection already admitted: it made no
    // attempt and the dials did not cross. Both ends then keep the connection the high end dialled.
    const bool crossed = (*l.dial_answer)["existing"] == false;
    if (crossed) l.opened[(*l.dial_answer)["conn"]] = *l.dial_answer;
    if (h.dial_answer->value("existing", true) == false) {
      h.opened[(*h.dial_answer)["conn"]] = *h.dial_answer;
    }
    const char* const low_keeps = crossed ? "local" : "remote";
    const char* const high_keeps = crossed ? "remote" : "local";
    // The round has settled when each end holds one open connection and no set-up, every other
    // connection it admitted has been reported closed, and the low end has accounted for the
    // high end's losing dial (admitted there and closed, or refused) if that dial made an attempt.
    // It made none when the high end had admitted the low end's connection before the dial's
    // checks ran: then the dial is answered with that connection and the high end counts no
    // duplicate of its own. Each pass asks both for status.
    std::optional<std::uint64_t> kept_low, kept_high;
    // A round that does not settle fails with what both ends reported instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      take_events(low, l);
      take_events(high, h);
      kept_low.reset();
      kept_high.reset();
      for (const auto& [id, m] : l.opened) {
        if (m["initiator"] == low_keeps && !l.closed.contains(id)) kept_low = id;
      }
      for (const auto& [id, m] : h.opened) {
        if (m["initiator"] == high_keeps && !h.closed.contains(id)) kept_high = id;
      }
      std::uint64_t losers_admitted = 0;
      for (const auto& [id, m] : l.opened) {
        if (m["initiator"] == "remote" && id != kept_low) ++losers_admitted;
      }
      const json ls = low.status(), hs = high.status();
      const bool high_lost_an_attempt =
          crossed && (h.dial_answer->value("existing", false) == false ||
                      hs["refused"].value("duplicate", 0u) > high_duplicates);
      const bool settled =
          kept_low && kept_high && l.opened.size() == l.closed.size() + 1 &&
          h.opened.size() == h.closed.size() + 1 && ls["conns"] == 1u && hs["conns"] == 1u &&
          ls["pending"] == 0u && hs["pending"] == 0u &&
          losers_admitted + loser_refusals(ls) - low_refusals == (high_lost_an_attempt ? 1u : 0u);
      if (settled) {
        low_refusals = loser_refusals(ls);
        high_duplicates = hs["refused"].value("duplicate", 0u);
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        FAIL() << "the round did not settle\nlow opened " << json(l.opened).dump() << "\nlow closed "
               << json(l.closed).dump() << "\nlow status " << ls.dump() << "\nlow dial answer "
               << l.dial_answer->dump() << "\nhigh opened " << json(h.opened).dump()
               << "\nhigh closed " << json(h.closed).dump() << "\nhigh status " << hs.dump()
               << "\nhigh dial answer " << h.dial_answer->dump() << "\nrefusals before the round "
               << low_refusals << " low, " << high_duplicates << " high";
      }
    }
    const json& ld = *l.dial_answer;
    const json& hd = *h.dial_answer;
    EXPECT_EQ(ld["conn"], *kept_low);
    if (!crossed) {
      EXPECT_EQ(ld["path"], "unknown");
      EXPECT_EQ(hd["conn"], *kept_high);
      EXPECT_EQ(hd["existing"], false);
    } else if (hd["type"] == "dial.failed") {
      // The low end's own dial won there; the high end answered its dial with the low end's
      // connection, or admitted its own and saw it end with code 7, or saw the low end close it
      // before its own handshake had finished.
      EXPECT_EQ(hd["code"], "handshake_failed");
    } else if (hd["existing"] == true) {
      EXPECT_EQ(hd["conn"], *kept_high);
      EXPECT_EQ(hd["path"], "unknown");
    } else {
      // Replaced here (by "local") or refused at the low end first (by "remote").
      const json& end = h.closed.at(hd["conn"]);
      EXPECT_EQ(end["code"], 7u);
      EXPECT_EQ(end["reason"], "duplicate");
    }
    // A connection the high end dialled that the low end admitted and did not keep ended with
    // code 7.
    for (const auto& [id, m] : l.opened) {
      if (m["initiator"] == "remote" && id != *kept_low) {
        EXPECT_EQ(l.closed.at(id)["code"], 7u);
      }
    }
    // Close the kept connection: both ends report the same connection ending.
    low.send({{"type", "conn.close"}, {"conn", *kept_low}});
    EXPECT_EQ(low.wait(is_event("conn.closed", {{"conn", *kept_low}})),
              closed(*kept_low, 0, "normal", "local"));
    EXPECT_EQ(high.wait(is_event("conn.closed", {{"conn", *kept_high}})),
              closed(*kept_high, 0, "normal", "remote"));
    low.process().skipped().clear();
    high.process().skipped().clear();
  }
}

TEST(ConnectionsE2e, EndpointCloseAndShutdownEndEveryConnection) {
  Peer a;
  Peer b;
  std::optional<Peer> c(std::in_place);
  a.allow({&b, &*c});
  b.allow({&a, &*c});
  c->allow({&a, &b});
  b.send(b.dial_request(a, "ba"));
  c->send(c->dial_request(a, "ca"));
  c->send(c->dial_request(b, "cb"));
  const std::uint64_t ba = b.wait(is_event("conn.opened", {{"dial", "ba"}}))["conn"];
  const std::uint64_t ca = c->wait(is_event("conn.opened", {{"dial", "ca"}}))["conn"];
  const std::uint64_t cb = c->wait(is_event("conn.opened", {{"dial", "cb"}}))["conn"];
  const std::uint64_t at_a_1 = a.wait(is_event("conn.opened"))["conn"];
  const std::uint64_t at_a_2 = a.wait(is_event("conn.opened"))["conn"];
  const std::uint64_t bc = b.wait(is_event("conn.opened", {{"initiator", "remote"}}))["conn"];

  // endpoint.close: both of A's connections end with code 0, at A by "local".
  a.send({{"type", "endpoint.close"}, {"endpoint", "e"}});
  EXPECT_EQ(a.wait(is_event("conn.closed", {{"conn", at_a_1}})),
            closed(at_a_1, 0, "normal", "local"));
  EXPECT_EQ(a.wait(is_event("conn.closed", {{"conn", at_a_2}})),
            closed(at_a_2, 0, "normal", "local"));
  EXPECT_EQ(a.wait(is_event("endpoint.closed")),
            (json{{"type", "endpoint.closed"}, {"endpoint", "e"}}));
  EXPECT_EQ(b.wait(is_event("conn.closed", {{"conn", ba}})), closed(ba, 0, "normal", "remote"));
  EXPECT_EQ(c->wait(is_event("conn.closed", {{"conn", ca}})), closed(ca, 0, "normal", "remote"));

  // C's input ends: its shutdown closes the connection to B with code 0.
  c.reset();
  EXPECT_EQ(b.wait(is_event("conn.closed", {{"conn", bc}})), closed(bc, 0, "normal", "remote"));
  (void)cb;
}

TEST(ConnectionsE2e, APeerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  TempDir dir;
  const std::string log = dir.path() + "/a.log";
  Peer a({"--loopback-only", "--log", log});
  // A socket that reads nothing: the handshake never gets an answer.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const mesh::EndpointId nobody = mesh::SecretKey::generate().public_key();
  a.send({{"type", "allow.set"},
          {"endpoint", "e"},
          {"generation", 1u},
          {"peers", {{{"endpointId", nobody.to_hex()}, {"alpns", {kMessages}}}}}});
  a.wait(is_event("allow.applied"));
  const auto started = std::chrono::steady_clock::now();
  a.send({{"type", "dial"},
          {"id", "t"},
          {"endpoint", "e"},
          {"endpointId", nobody.to_hex()},
          {"alpns", {kMessages}},
          {"addrs", {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}}});
  EXPECT_EQ(a.status()["pending"], 1u);
  EXPECT_EQ(a.wait(is_event("dial.failed")),
            (json{{"type", "dial.failed"}, {"id", "t"}, {"code", "timeout"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(a.status()["pending"], 0u);
  std::vector<json> failed;
  for (json line : log_lines(log)) {
    if (line["event"] != "dial.failed") continue;
    line.erase("t");
    failed.push_back(line);
  }
  EXPECT_EQ(failed, (std::vector<json>{{{"event", "dial.failed"}, {"endpoint", "e"},
                                        {"peer", nobody.to_hex().substr(0, 8)},
                                        {"code", "timeout"}}}));
}

TEST(ConnectionsE2e, DialChecksAnswerTheFirstFailingStep) {
  Peer a;
  Peer b;
  a.allow({&b});
  const json ok = a.dial_request(b, "x");
  const auto edit = [&](const char* key, json value) {
    json request = ok;
    if (value.is_null()) {
      request.erase(key);
    } else {
      request[key] = std::move(value);
    }
    return request;
  };
  json unknown_and_bad = edit("endpoint", "nope");
  unknown_and_bad["endpointId"] = "zz";
  const struct {
    const char* what;
    json request;
    const char* code;
  } kCases[] = {
      {"unknown endpoint and a bad id", unknown_and_bad, "unknown_endpoint"},
      {"upper-case id", edit("endpointId", std::string(64, 'A')), "bad_endpoint_id"},
      {"own id", edit("endpointId", a.id), "self"},
      {"protocol not granted", edit("alpns", json{"lorquin/own-pair/1"}), "not_allowed"},
      {"no protocols", edit("alpns", nullptr), "not_allowed"},
      {"relay on loopback", edit("relay", "https://relay.example/"), "bad_address"},
      {"mapped v4 address", edit("addrs", json{"[::ffff:127.0.0.1]:4000"}), "bad_address"},
      {"host name", edit("addrs", json{"localhost:4000"}), "bad_address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    a.send(c.request);
    EXPECT_EQ(a.wait(is_event("dial.failed")),
              (json{{"type", "dial.failed"}, {"id", "x"}, {"code", c.code}}));
  }
  const json entry = a.status();
  EXPECT_EQ(entry["refused"], (json{{"not_allowed", 2u}}));
  EXPECT_EQ(entry["pending"], 0u);
  EXPECT_EQ(entry["conns"], 0u);
}

TEST(ConnectionsE2e, APeerWhoseGateRefusesUsFailsTheHandshake) {
  Peer a;
  Peer b;
  a.allow({&b});
  a.send(a.dial_request(b, "x"));
  EXPECT_EQ(a.wait(is_event("dial.failed")),
            (json{{"type", "dial.failed"}, {"id", "x"}, {"code", "handshake_failed"}}));
  // B counted the gate's reason and the failed handshake; it may finish after A's answer.
  for (;;) {
    const json refused = b.status()["refused"];
    if (refused == json{{"handshake_failed", 1u}, {"not_allowed", 1u}}) break;
    const bool on_the_way = refused.empty() || refused == json{{"not_allowed", 1u}};
    ASSERT_TRUE(on_the_way) << refused;
  }
  EXPECT_EQ(a.status()["refused"], json::object());
}

TEST(ConnectionsE2e, DirectEndpointRetriesThenLimitsValidatedAttemptsPerAddress) {
  Peer a(std::vector<std::string>{});
  Peer b(std::vector<std::string>{});
  a.allow({&b});
  b.allow({&a});
  // Twenty validated attempts from 127.0.0.1 pass; each first came unvalidated and was answered
  // with a Retry, which counts nothing.
  for (std::uint64_t i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    b.send(b.dial_request(a, i));
    const json answer = b.wait(is_event("conn.opened", {{"dial", i}}));
    ASSERT_EQ(answer["path"], "loopback");
    const std::uint64_t at_a = a.wait(is_event("conn.opened"))["conn"];
    b.send({{"type", "conn.close"}, {"conn", answer["conn"]}});
    a.wait(is_event("conn.closed", {{"conn", at_a}}));
    b.wait(is_event("conn.closed", {{"conn", answer["conn"]}}));
    if (i == 1) {
      EXPECT_EQ(a.status()["refused"], json::object());
    }
  }
  b.send(b.dial_request(a, 21u));
  EXPECT_EQ(b.wait(is_event("dial.failed")),
            (json{{"type", "dial.failed"}, {"id", 21u}, {"code", "handshake_failed"}}));
  EXPECT_EQ(a.status()["refused"], (json{{"over_budget", 1u}}));
}

TEST(ConnectionsE2e, PairingAdmitsFourUnlistedPeersAtOnce) {
  Peer a;
  a.send({{"type", "allow.set"}, {"endpoint", "e"}, {"generation", 1u}, {"pairing", true}});
  a.wait(is_event("allow.applied"));
  // Five endpoints of one sidecar, each allowed to pair with A.
  Peer b;
  std::vector<json> ids = {b.id};
  for (int i = 1; i < 5; ++i) {
    json open = open_request("e" + std::to_string(i), new_secret().text, {"lorquin/own-pair/1"});
    b.send(open);
    ids.push_back(b.wait(is_event("endpoint.ready", {{"endpoint", open["endpoint"]}}))["endpointId"]);
  }
  for (int i = 0; i < 5; ++i) {
    b.send({{"type", "allow.set"}, {"endpoint", i == 0 ? "e" : "e" + std::to_string(i)},
            {"generation", 1u},
            {"peers", {{{"endpointId", a.id}, {"alpns", {"lorquin/own-pair/1"}}}}}});
    b.wait(is_event("allow.applied"));
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    json request = b.dial_request(a, i, json{"lorquin/own-pair/1"});
    request["endpoint"] = i == 0 ? "e" : "e" + std::to_string(i);
    b.send(request);
    const json answer = b.wait([i](const json& m) {
      return is_event("conn.opened", {{"dial", i}})(m) || is_event("dial.failed", {{"id", i}})(m);
    });
    if (i < 4) {
      EXPECT_EQ(answer["type"], "conn.opened");
      const json at_a = a.wait(is_event("conn.opened", {{"endpointId", ids[i]}}));
      EXPECT_EQ(at_a["alpn"], "lorquin/own-pair/1");
      EXPECT_EQ(at_a["initiator"], "remote");
      continue;
    }
    // The fifth is refused by A's admission with code 5; B sees that close before or after its
    // own handshake has finished.
    if (answer["type"] == "conn.opened") {
      EXPECT_EQ(b.wait(is_event("conn.closed", {{"conn", answer["conn"]}})),
                closed(answer["conn"], 5, "over_budget", "remote"));
    } else {
      EXPECT_EQ(answer["code"], "handshake_failed");
    }
  }
  EXPECT_EQ(a.status()["refused"], (json{{"over_budget", 1u}}));
  EXPECT_EQ(a.status()["conns"], 4u);
}

}  // namespace
}  // namespace p2p::e2e
