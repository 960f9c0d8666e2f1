// The path choice from probe answers, in nanoseconds with no I/O.
#include "direct/path_chooser.h"

#include <gtest/gtest.h>

namespace mesh::direct {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

RealPath ip(const char* addr, std::uint16_t port, std::size_t socket = 0) {
  return {socket, IpAddr(asio::ip::make_address(addr), port)};
}

const RealPath kRelay = ip("100::1", 1, 1);
const RealPath kA = ip("10.99.0.2", 4000);
const RealPath kB = ip("192.168.7.2", 5000);

// Drives a chooser: sends probes when due and answers chosen paths after a round trip.
struct Driver {
  PathChooser chooser{kRelay};
  std::uint64_t now = 0;
  std::uint8_t counter = 0;
  std::vector<PathChooser::ProbeOut> sent;

  std::vector<PathChooser::ProbeOut> tick() {
    auto out = chooser.on_timer(now, [this] {
      TxId tx{};
      tx[0] = ++counter;
      tx[1] = static_cast<std::uint8_t>(now / kMs);
      return tx;
    });
    sent.insert(sent.end(), out.begin(), out.end());
    return out;
  }
  // Answers due: when, and the probe answered.
  std::vector<std::pair<std::uint64_t, PathChooser::ProbeOut>> due;

  // Runs until `until`, answering each probe to a path in `answering` after its round trip.
  void run(std::uint64_t until, const std::vector<std::pair<RealPath, std::uint64_t>>& answering) {
    while (now <= until) {
      for (const auto& p : tick()) {
        for (const auto& [path, rtt] : answering) {
          if (path == p.path) due.emplace_back(now + rtt, p);
        }
      }
      std::uint64_t next = std::min(chooser.next_deadline(), until + 1);
      for (const auto& d : due) next = std::min(next, d.first);
      now = std::max(now + 1, next);
      for (auto it = due.begin(); it != due.end();) {
        if (it->first <= now) {
          chooser.on_answer(it->second.tx, it->second.path, now);
          it = due.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Runs to the next thing that happens.
  void step(const std::vector<std::pair<RealPath, std::uint64_t>>& answering) {
    std::uint64_t next = chooser.next_deadline();
    for (const auto& d : due) next = std::min(next, d.first);
    run(std::max(now, next), answering);
  }
};

TEST(PathChooser, StartsOnTheRelayAndMovesToTheFastestAnsweringPath) {
  Driver d;
  EXPECT_EQ(d.chooser.selected(), kRelay);
  d.chooser.set_candidates({kA, kB}, 0);
  d.run(50 * kMs, {{kRelay, 30 * kMs}});  // the candidates are silent
  EXPECT_EQ(d.chooser.selected(), kRelay);
  d.run(3000 * kMs, {{kRelay, 30 * kMs}, {kA, 10 * kMs}, {kB, 2 * kMs}});
  EXPECT_EQ(d.chooser.selected(), kB);
  EXPECT_EQ(d.chooser.rtt(kB), 2 * kMs);
}

TEST(PathChooser, FallsBackWithinTwoSecondsAndMovesBack) {
  Driver d;
  d.chooser.set_candidates({kA}, 0);
  d.run(1000 * kMs, {{kRelay, 30 * kMs}, {kA, 5 * kMs}});
  ASSERT_EQ(d.chooser.selected(), kA);
  const auto cut = d.now;
  // The direct path goes dark: the relay carries the traffic within lost_after plus a tick.
  while (d.chooser.direct_selected()) d.step({{kRelay, 30 * kMs}});
  EXPECT_EQ(d.chooser.selected(), kRelay);
  EXPECT_LE(d.now - cut, 2000 * kMs);
  // While dark it is probed about once a second, never more.
  d.sent.clear();
  const auto dark = d.now;
  d.run(dark + 5000 * kMs, {{kRelay, 30 * kMs}});
  std::size_t to_a = 0;
  for (const auto& p : d.sent) to_a += p.path == kA;
  EXPECT_GE(to_a, 4u);
  EXPECT_LE(to_a, 6u);
  // It answers again: back within a probe interval and a round trip.
  const auto back = d.now;
  while (!d.chooser.direct_selected()) d.step({{kRelay, 30 * kMs}, {kA, 5 * kMs}});
  EXPECT_LE(d.now - back, 1100 * kMs);
}

TEST(PathChooser, OnlyAnswersToOwnProbesFromTheProbedAddressCount) {
  Driver d;
  d.chooser.set_candidates({kA, kB}, 0);
  const auto probes = d.tick();
  TxId to_a{};
  for (const auto& p : probes) {
    if (p.path == kA) to_a = p.tx;
  }
  const TxId unknown{0xee};
  EXPECT_FALSE(d.chooser.on_answer(unknown, kA, 1 * kMs));       // a tx never sent
  EXPECT_FALSE(d.chooser.on_answer(to_a, kB, 1 * kMs));          // from another candidate
  EXPECT_FALSE(d.chooser.on_answer(to_a, ip("10.99.0.2", 4001), 1 * kMs));  // another port
  EXPECT_FALSE(d.chooser.on_answer(to_a, ip("10.99.0.9", 4000), 1 * kMs));  // unknown source
  EXPECT_EQ(d.chooser.selected(), kRelay);
  EXPECT_TRUE(d.chooser.on_answer(to_a, kA, 1 * kMs));
  EXPECT_EQ(d.chooser.selected(), kA);
  EXPECT_FALSE(d.chooser.on_answer(to_a, kA, 2 * kMs)) << "a replayed answer counts again";
}

TEST(PathChooser, ProbesAnUnansweredCandidateWithBackoff) {
  Driver d;
  d.chooser.set_candidates({kA}, 0);
  d.run(60'000 * kMs, {{kRelay, 30 * kMs}});
  std::size_t to_a = 0, to_relay = 0;
  for (const auto& p : d.sent) {
    to_a += p.path == kA;
    to_relay += p.path == kRelay;
  }
  // 100, 200, ... 1600 ms, then every 2 s: about 35 probes in a minute; the relay every 5 s.
  EXPECT_GE(to_a, 30u);
  EXPECT_LE(to_a, 40u);
  EXPECT_GE(to_relay, 12u);
  EXPECT_LE(to_relay, 13u);
}

TEST(PathChooser, WithoutARelayNothingIsSelectedUntilADirectPathAnswers) {
  PathChooser c(std::nullopt);
  EXPECT_FALSE(c.selected());
  c.set_candidates({kA}, 0);
  std::uint8_t n = 0;
  auto probes = c.on_timer(0, [&n] { return TxId{++n}; });
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(c.on_answer(probes[0].tx, kA, 3 * kMs));
  EXPECT_EQ(c.selected(), kA);
}

}  // namespace
}  // namespace mesh::direct
