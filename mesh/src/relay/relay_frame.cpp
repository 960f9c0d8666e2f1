// The relay protocol's frames and HTTP upgrade heads.
#include "relay/relay_frame.h"

#include <algorithm>
#include <cassert>
#include <cctype>

namespace mesh::relay {
namespace {

// Whether `type` is known, and the body lengths it allows.
bool body_fits(std::uint8_t type, std::size_t n) {
  // The raw type byte is cast to the enum; a value with no case falls out of the switch and is
  // rejected below.
  switch (static_cast<FrameType>(type)) {
    case FrameType::kChallenge:
      return n == kChallengeSize;
    case FrameType::kAuth:
      return n == kIdSize + kSignatureSize;
    case FrameType::kAccepted:
      return n == 0;
    case FrameType::kSend:
    case FrameType::kRecv:
      // Send and Recv bodies need more than kIdSize bytes, an id plus at least one byte, and at
      // most kMaxBody.
      return n > kIdSize && n <= kMaxBody;
    case FrameType::kPeerGone:
      return n == kIdSize;
    case FrameType::kPing:
    case FrameType::kPong:
      return n == kPingSize;
    case FrameType::kClosing:
      return n == 1;
  }
  return false;
}

// std::tolower takes an unsigned char value; passing a negative char would be undefined.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs only, the whitespace allowed around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // Each comma-separated element is trimmed and compared. For "keep-alive, Upgrade" the second
  // element matches "upgrade"; an empty element simply fails to match.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits off the head; kNeedMore / kBad when there is no complete head of allowed size.
Head find_head(std::string_view in, std::string_view& head) {
  // Only the first kMaxHeadBytes are searched. With no blank line there, the head is bad once that
  // many bytes have arrived and incomplete before then.
  const auto end = in.substr(0, kMaxHeadBytes).find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return Head{in.size() >= kMaxHeadBytes ? Head::Status::kBad : Head::Status::kNeedMore, 0};
  }
  head = in.substr(0, end + 2);  // every line keeps its CRLF
  // The count returned covers the blank line, so the caller can drop exactly the head and read
  // frames after it.
  return Head{Head::Status::kDone, end + 4};
}

// Reads the header lines after the first; false on a malformed line. Sets whether the
// Upgrade and Connection headers ask for our protocol.
bool read_headers(std::string_view rest, bool& upgrade, bool& connection) {
  // Header names must be non-empty with no whitespace before the colon. Repeated Upgrade or
  // Connection headers are combined, so a match in any one of them counts.
  upgrade = connection = false;
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return false;
    const auto line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    const auto value = trim(line.substr(colon + 1));
    if (iequals(name, "upgrade")) upgrade = upgrade || has_token(value, kUpgradeToken);
    if (iequals(name, "connection")) connection = connection || has_token(value, "upgrade");
  }
  return true;
}

}  // namespace

Decoded decode_frame(std::span<const std::uint8_t> in) {
  if (in.size() < kHeaderSize) return Decoded{};
  // The length is four big-endian bytes after the type byte.
  const std::size_t n = (std::size_t{in[1]} << 24) | (std::size_t{in[2]} << 16) |
                        (std::size_t{in[3]} << 8) | std::size_t{in[4]};
  // The type and length are checked before waiting for the body, so a length that is too large
  // fails at once instead of being buffered.
  if (!body_fits(in[0], n)) return Decoded{Decoded::Status::kBad, {}, 0};
  // kNeedMore reports the whole frame size the caller must gather, header plus body.
  if (in.size() - kHeaderSize < n) return Decoded{Decoded::Status::kNeedMore, {}, kHeaderSize + n};
  // The frame's body is a view into `in`, valid only while the caller's buffer stays unchanged;
  // the last field is the number of bytes to consume.
  return Decoded{Decoded::Status::kFrame,
                 Frame{static_cast<FrameType>(in[0]), in.subspan(kHeaderSize, n)},
                 kHeaderSize + n};
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type,
                  std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The body is the two spans joined, so a prefix such as an id and a payload need no copy into
  // one buffer first.
  const std::size_t n = a.size() + b.size();
  // The assert checks type and length only in debug builds; release builds write whatever they are
  // given.
  assert(body_fits(static_cast<std::uint8_t>(type), n));
  const std::uint8_t header[kHeaderSize] = {
      static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(n >> 24),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n)};
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t, kExporterSize> exporter,
                                       std::span<const std::uint8_t, kChallengeSize> challenge) {
  // Sized once and filled in place: g++ 12 at -O3 warns falsely about growing inserts here.
  std::vector<std::uint8_t> m(kAuthContext.size() + exporter.size() + challenge.size());
  // The signed message is kAuthContext, then the exporter, then the challenge, with fixed sizes so
  // no lengths are needed.
  auto out = std::copy(kAuthContext.begin(), kAuthContext.end(), m.begin());
  out = std::copy(exporter.begin(), exporter.end(), out);
  std::copy(challenge.begin(), challenge.end(), out);
  return m;
}

Head parse_upgrade_request(std::string_view in, UpgradeRequest& out) {
  std::string_view head;
  Head h = find_head(in, head);
  if (h.status != Head::Status::kDone) return h;
  const auto eol = head.find("\r\n");
  const auto line = head.substr(0, eol);
  constexpr std::string_view kMethod = "GET ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  bool upgrade = false;
  bool connection = false;
  // The size check guarantees a non-empty target, which the target.front() call below relies on.
  // Both the Upgrade token and a Connection "upgrade" are required.
  if (!line.starts_with(kMethod) || !line.ends_with(kVersion) ||
      line.size() <= kMethod.size() + kVersion.size() ||
      !read_headers(head.substr(eol + 2), upgrade, connection) || !upgrade || !connection) {
    return Head{Head::Status::kBad, 0};
  }
  const auto target = line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size());
  // The target must start with '/' and hold no whitespace; only then is it stored as the path.
  if (target.find_first_of(" \t") != std::string_view::npos || target.front() != '/') {
    return Head{Head::Status::kBad, 0};
  }
  out.path.assign(target);
  return h;
}

Head parse_upgrade_response(std::string_view in) {
  std::string_view head;
  Head h = find_head(in, head);
  if (h.status != Head::Status::kDone) return h;
  const auto eol = head.find("\r\n");
  const auto line = head.substr(0, eol);
  bool upgrade = false;
  bool connection = false;
  // The status line must be exactly "HTTP/1.1 101", either alone or followed by a space and any
  // reason phrase.
  if (!(line == "HTTP/1.1 101" || line.starts_with("HTTP/1.1 101 ")) ||
      !read_headers(head.substr(eol + 2), upgrade, connection) || !upgrade || !connection) {
    return Head{Head::Status::kBad, 0};
  }
  return h;
}

// The path and host are inserted as given, so callers pass values without CR or LF.
std::string upgrade_request(std::string_view path, std::string_view host) {
  std::string r = "GET ";
  r.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append("\r\nConnection: Upgrade\r\nUpgrade: ").append(kUpgradeToken).append("\r\n\r\n");
  return r;
}

std::string upgrade_response() {
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ";
  r.append(kUpgradeToken).append("\r\n\r\n");
  return r;
}

// Any status other than 404 or 503 gets the reason "Bad Request". The close header and zero length
// tell the client that no body follows and the connection ends.
std::string error_response(int status) {
  std::string_view reason = "Bad Request";
  if (status == 404) reason = "Not Found";
  if (status == 503) reason = "Service Unavailable";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " ";
  r.append(reason).append("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  return r;
}

}  // namespace mesh::relay
