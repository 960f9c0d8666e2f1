// The trust gate's rules: identifiers, close codes and the allow-list checks.
#include "gate/trust_gate.h"

#include <algorithm>
#include <array>
#include <utility>

namespace p2p {

// Takes the text after the prefix and splits it at its last slash. For "lorquin/a/b/3", rest is
// "a/b/3", the slash sits at index 3, the digits are "3" and the name is "a/b".
std::optional<Alpn> parse_alpn(std::string_view text) {
  if (!text.starts_with(kAlpnPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kAlpnPrefix.size());
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(slash + 1);
  // A leading '0' rules out both "0" and padded forms like "01", so each version has one spelling.
  if (digits.empty() || digits.size() > kMaxAlpnVersionDigits || digits.front() == '0') {
    return std::nullopt;
  }
  std::uint32_t version = 0;
  for (char c : digits) {
    // Any non-digit, such as '+' or a space, rejects the whole identifier rather than ending the
    // number early.
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return Alpn{std::string(rest.substr(0, slash)), version};
}

bool purpose_allows_name(bool own, std::string_view text) {
  const std::optional<Alpn> alpn = parse_alpn(text);
  if (!alpn) return false;
  if (own) return alpn->name == "own-pair" || alpn->name == "own-messages";
  return alpn->name == "team-messages";
}

std::vector<std::string> order_alpn_list(std::vector<std::string> alpns) {
  struct Keyed {
    Alpn key;
    std::string text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(alpns.size());
  for (std::string& text : alpns) {
    std::optional<Alpn> key = parse_alpn(text);
    // An unparsable text gets an empty name and version 0, and so sorts ahead of every parsed
    // name.
    keyed.push_back({key.value_or(Alpn{}), std::move(text)});
  }
  // std::string compares by unsigned bytes through char_traits<char>, so a prefix sorts first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key.name != b.key.name) return a.key.name < b.key.name;
    // Greater versions first, so the newest version of each name leads its group.
    return a.key.version > b.key.version;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) {
    // For parsable entries, equal texts have equal keys and stable sorting makes them adjacent, so
    // checking only the previous output drops every repeat.
    if (!out.empty() && out.back() == k.text) continue;
    out.push_back(std::move(k.text));
  }
  return out;
}

namespace {

// Returns the peer's list, or nullptr when the peer is not in the allow map at all.
const std::vector<std::string>* listed(const GateState& state, const PeerId& peer) {
  const auto it = state.allow.find(peer);
  return it == state.allow.end() ? nullptr : &it->second;
}

}  // namespace

bool allows_outgoing(const GateState& state, const PeerId& peer, std::string_view alpn) {
  const std::vector<std::string>* list = listed(state, peer);
  // A plain byte comparison, so any difference in case, version or trailing bytes fails the match.
  return list != nullptr && std::find(list->begin(), list->end(), alpn) != list->end();
}

bool allows_incoming(const GateState& state, const PeerId& peer, std::string_view alpn) {
  if (allows_outgoing(state, peer, alpn)) return true;
  // Pairing only widens the incoming check, and only for own-pair names; any version that parses
  // will do.
  if (!state.pairing) return false;
  const std::optional<Alpn> parsed = parse_alpn(alpn);
  return parsed && parsed->name == "own-pair";
}

std::uint32_t refusal_close_code(const GateState& state, const PeerId& peer,
                                 std::string_view alpn) {
  const std::vector<std::string>* list = listed(state, peer);
  const std::optional<Alpn> asked = parse_alpn(alpn);
  // An unlisted peer or an unparsable request can never be "retired", so both get 8.
  if (list == nullptr || !asked) return kCloseNotAllowed;
  for (const std::string& text : *list) {
    const std::optional<Alpn> have = parse_alpn(text);
    // Example: listed own-messages/2 against asked own-messages/1 gives 2 > 1, so 4; asked
    // own-messages/3 finds nothing greater, so 8.
    if (have && have->name == asked->name && have->version > asked->version) {
      return kCloseProtocolRetired;
    }
  }
  return kCloseNotAllowed;
}

std::string_view close_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, kCloseCodeCount> kNames = {
      "normal",    "revoked",  "switch_off", "stale_trust", "protocol_retired",
      "over_budget", "bad_frame", "duplicate", "not_allowed"};
  // Out-of-range codes map to "unknown" instead of reading past the nine-entry table.
  return code < kNames.size() ? kNames[code] : "unknown";
}

CloseReason close_reason(std::uint32_t code) {
  return CloseReason{code, std::string(close_code_name(code))};
}

}  // namespace p2p
