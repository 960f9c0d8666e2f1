// The basic URL parser (without state override) and the URL serialiser of the WHATWG URL
// standard, for special and non-special schemes, with or without a base URL.
#include "mesh/url.h"

#include <cstddef>

#include "lorquin/utf8.h"
#include "url/url_host.h"

namespace mesh {
namespace {

// at() returns bytes as 0 to 255, so -1 can never be mistaken for input; every position before the
// start or at or past the end reads as kEof.
constexpr int kEof = -1;

struct SpecialScheme {
  std::string_view name;
  // -1 makes port_or_default() give no port, and a port typed into the URL can never equal it.
  int default_port;  // -1: none
};

constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Linear, exact, case-sensitive match; the parser lowercases the scheme before it gets here, and
// an empty scheme matches nothing.
const SpecialScheme* find_special(std::string_view scheme) noexcept {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_ascii_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Accepts '|' as well as ':' after the letter, so "C|" counts here, while only "C:" counts as
// normalized.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A drive letter only when the two characters are followed by the end or by '/', '\\', '?' or '#':
// "c:/x" and "c:" qualify, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowercased, so `b` must already be lowercase: "%2E" matches "%2e", but "%2e" would
// not match "%2E".
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) noexcept {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) noexcept {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, then every tab and newline; invalid UTF-8
// becomes U+FFFD as it would in a string of code points.
std::string preprocess(std::string_view input) {
  // Every byte up to 0x20 counts, which covers all C0 controls and the space.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return lorquin::to_valid_utf8(out);
}

}  // namespace

// One run of the parser over one input; holds the state machine's variables.
class UrlParser {
 public:
  // The input is cleaned once, up front; base_ may be null and is only read while run() is going.
  UrlParser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

  std::optional<Url> run();

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // The parser walks the UTF-8 bytes one at a time rather than whole code points; each non-ASCII
  // byte is passed to append_percent_encoded on its own.
  int at(std::ptrdiff_t i) const noexcept {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // A negative i becomes a huge size_t, so it also gives an empty view.
  std::string_view rest_from(std::ptrdiff_t i) const noexcept {
    return static_cast<std::size_t>(i) >= input_.size()
               ? std::string_view()
               : std::string_view(input_).substr(static_cast<std::size_t>(i));
  }
  // Looks from the byte after p_, so the current character is not part of the match.
  bool remaining_starts_with(std::string_view s) const noexcept {
    return rest_from(p_ + 1).starts_with(s);
  }
  // Depends on url_.scheme_: it is false until a scheme has been set, for example while the
  // no-scheme path is still deciding.
  bool special() const noexcept { return find_special(url_.scheme_) != nullptr; }
  bool is_special_slash(int c) const noexcept { return c == '/' || (c == '\\' && special()); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  void copy_host_from_base() {
    url_.has_host_ = base_->has_host_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    copy_host_from_base();
    url_.port_ = base_->port_;
  }

  void copy_path_and_query_from_base() {
    url_.path_ = base_->path_;
    url_.has_query_ = base_->has_query_;
    url_.query_ = base_->query_;
  }

  // After the base's path and query were copied: '?' starts a new query, '#' a fragment, and
  // anything else a path relative to the base's (for file URLs, one that starts with a drive
  // letter replaces it).
  void continue_from_base_path(int c, bool is_file) {
    // `c` is the character at p_. At the end nothing changes, so the URL keeps the base's path and
    // query. Otherwise the query goes and the last segment is dropped (base /a/b plus "c" gives
    // /a/c), and --p_ makes the path state read `c` again.
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.has_query_ = false;
      url_.query_.clear();
      if (is_file && starts_with_windows_drive_letter(rest_from(p_))) {
        url_.path_.clear();
      } else {
        shorten_path();
      }
      state_ = State::kPath;
      --p_;
    }
  }

  // On failure url_ is left untouched, and the callers fail the whole parse.
  bool set_host(std::string_view text) {
    auto host = parse_host(text, !special());
    if (!host) return false;
    url_.has_host_ = true;
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return true;
  }

  // Clears query_ so that a query copied from the base is replaced rather than extended;
  // start_fragment does the same for the fragment.
  void start_query() {
    url_.has_query_ = true;
    url_.query_.clear();
    state_ = State::kQuery;
  }
  void start_fragment() {
    url_.has_fragment_ = true;
    url_.fragment_.clear();
    state_ = State::kFragment;
  }

  // One step of the state machine on the code point at p_; false on failure.
  bool step();

  // The cleaned input, which p_ indexes. p_ can fall to -1 because steps step back and run() then
  // increments. buffer_ collects the scheme, authority, host, port, path segment or query in turn.
  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Each step sees one byte, then p_ advances. A step at the end that steps back (p_ drops below the
// size) gets kEof again in its next state. So the end is fed until some state consumes it, and an
// empty input gets exactly one kEof step.
std::optional<Url> UrlParser::run() {
  while (true) {
    if (!step()) return std::nullopt;
    if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++p_;
  }
  // href_ is built once the parse has succeeded; a failed parse never serialises.
  url_.serialise();
  return std::move(url_);
}

bool UrlParser::step() {
  const int c = at(p_);
  switch (state_) {
    case State::kSchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_ += to_lower(c);
        state_ = State::kScheme;
      } else {
        state_ = State::kNoScheme;
        // The first character is not consumed: kNoScheme reads it again.
        --p_;
      }
      return true;

    case State::kScheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += to_lower(c);
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        // "file" is tested before the other special schemes. A special scheme equal to the base's
        // may still turn out relative.
        if (url_.scheme_ == "file") {
          state_ = State::kFile;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining_starts_with("/")) {
          state_ = State::kPathOrAuthority;
          // Moves past the '/' just checked, so kPathOrAuthority sees the character after it.
          ++p_;
        } else {
          // No slash after a non-special scheme: the path becomes one opaque string, seeded empty
          // so kOpaquePath can append to it; "mailto:x" gives path ["x"].
          url_.opaque_path_ = true;
          url_.path_.assign(1, std::string());
          state_ = State::kOpaquePath;
        }
      } else {
        // No ':' came, so this was never a scheme: "ab/c" resets p_ to -1, and run()'s increment
        // starts over at 0 in kNoScheme.
        buffer_.clear();
        state_ = State::kNoScheme;
        p_ = -1;
      }
      return true;

    case State::kNoScheme:
      // Without a base this always fails. With an opaque-path base only a fragment can be
      // resolved: base "mailto:x" with "#f" gives mailto:x#f.
      if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return false;
      if (base_->opaque_path_ && c == '#') {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        copy_path_and_query_from_base();
        start_fragment();
      } else if (base_->scheme_ != "file") {
        state_ = State::kRelative;
        --p_;
      } else {
        state_ = State::kFile;
        --p_;
      }
      return true;

    case State::kSpecialRelativeOrAuthority:
      // Both slashes are consumed: ++p_ here and run()'s increment.
      if (c == '/' && remaining_starts_with("/")) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        --p_;
      }
      return true;

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --p_;
      }
      return true;

    // The scheme always comes from the base. Input with no leading slash inherits the base's
    // authority, path and query before the rest is read.
    case State::kRelative:
      url_.scheme_ = base_->scheme_;
      if (is_special_slash(c)) {
        state_ = State::kRelativeSlash;
      } else {
        copy_authority_from_base();
        copy_path_and_query_from_base();
        continue_from_base_path(c, false);
      }
      return true;

    case State::kRelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::kAuthority;
      } else {
        copy_authority_from_base();
        state_ = State::kPath;
        --p_;
      }
      return true;

    case State::kSpecialAuthoritySlashes:
      // Skips one of a "//" if present; otherwise the character is read again. The next state
      // skips any further slashes.
      if (c == '/' && remaining_starts_with("/")) {
        ++p_;
      } else {
        --p_;
      }
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      return true;

    case State::kSpecialAuthorityIgnoreSlashes:
      // Any run of '/' and '\\' is passed over, so "http:\\\\\\h" still reaches the authority.
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --p_;
      }
      return true;

    case State::kAuthority:
      if (c == '@') {
        // A later '@' puts "%40" before the text gathered since the previous one, so earlier '@'s
        // become part of the userinfo.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char b : buffer_) {
          // Only the first ':' splits username from password; later ':'s are encoded into the
          // password. For "a:b@c@h" the username is "a", and the password gets "b", then "%40" and
          // "c".
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_percent_encoded(static_cast<unsigned char>(b), EncodeSet::kUserinfo,
                                 password_token_seen_ ? url_.password_ : url_.username_);
        }
        buffer_.clear();
      } else if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
        if (at_sign_seen_ && buffer_.empty()) return false;
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::kHost:
      // Brackets are tracked so that an IPv6 literal's colons stay in the host; an empty host
      // before a port fails.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return false;
        if (!set_host(buffer_)) return false;
        buffer_.clear();
        state_ = State::kPort;
      } else if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
        --p_;
        // Special schemes need a host, while a non-special one may have an empty one; the
        // delimiter is read again by kPathStart.
        if (special() && buffer_.empty()) return false;
        if (!set_host(buffer_)) return false;
        buffer_.clear();
        state_ = State::kPathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::kPort:
      if (is_ascii_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            if (port > 65535) return false;
          }
          const SpecialScheme* s = find_special(url_.scheme_);
          if (s != nullptr && s->default_port == static_cast<int>(port)) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::kPathStart;
        --p_;
      } else {
        // Any other character in the port fails the parse.
        return false;
      }
      return true;

    case State::kFile:
      url_.scheme_ = "file";
      // A file URL starts with an empty host, which a file base's host replaces when the input
      // continues from the base.
      url_.has_host_ = true;
      url_.host_kind_ = HostKind::kEmpty;
      url_.host_.clear();
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        copy_host_from_base();
        copy_path_and_query_from_base();
        continue_from_base_path(c, true);
      } else {
        state_ = State::kPath;
        --p_;
      }
      return true;

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          copy_host_from_base();
          if (!starts_with_windows_drive_letter(rest_from(p_)) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::kPath;
        --p_;
      }
      return true;

    case State::kFileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // The buffer is kept: the path state takes it as the first segment.
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          url_.has_host_ = true;
          url_.host_kind_ = HostKind::kEmpty;
          url_.host_.clear();
          state_ = State::kPathStart;
        } else {
          if (!set_host(buffer_)) return false;
          // "localhost" as a file host serialises as an empty host.
          if (url_.host_ == "localhost") {
            url_.host_kind_ = HostKind::kEmpty;
            url_.host_.clear();
          }
          buffer_.clear();
          state_ = State::kPathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::kPathStart:
      // Special schemes always enter the path, consuming a leading slash or backslash. Non-special
      // ones may go straight to a query or fragment, or end with an empty path.
      if (special()) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') --p_;
      }
      return true;

    case State::kPath:
      if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
        const bool slash = is_special_slash(c);
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_) && !slash) {
          url_.path_.emplace_back();
        } else if (!is_single_dot_segment(buffer_)) {
          // "C|" becomes "C:", but only as the first segment of a file path.
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') start_query();
        if (c == '#') start_fragment();
      } else {
        // Segments are stored already encoded, which is why the dot tests also accept the "%2e"
        // forms.
        append_percent_encoded(static_cast<unsigned char>(c), EncodeSet::kPath, buffer_);
      }
      return true;

    case State::kOpaquePath:
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        // Goes straight into the single opaque segment, encoding only the C0 control set.
        append_percent_encoded(static_cast<unsigned char>(c), EncodeSet::kC0Control,
                               url_.path_[0]);
      }
      return true;

    case State::kQuery:
      // The query is gathered raw and encoded at its end, with the set chosen by whether the
      // scheme is special.
      if (c == '#' || c == kEof) {
        const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
        for (const char b : buffer_) {
          append_percent_encoded(static_cast<unsigned char>(b), set, url_.query_);
        }
        buffer_.clear();
        if (c == '#') start_fragment();
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::kFragment:
      if (c != kEof) {
        append_percent_encoded(static_cast<unsigned char>(c), EncodeSet::kFragment,
                               url_.fragment_);
      }
      return true;
  }
  // Reached only for a state outside the enum.
  return false;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser(input, base).run();
}

// A base that fails to parse fails the whole parse; the parsed base lives only for this call.
std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

bool Url::is_special() const noexcept { return find_special(scheme_) != nullptr; }

// Tells no host (nullopt) apart from an empty host, which file URLs have.
std::optional<std::string_view> Url::host() const noexcept {
  if (!has_host_) return std::nullopt;
  return std::string_view(host_);
}

// An explicit port wins; otherwise the scheme's default applies, and file and non-special schemes
// give none.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) return port_;
  const SpecialScheme* s = find_special(scheme_);
  if (s == nullptr || s->default_port < 0) return std::nullopt;
  return static_cast<std::uint16_t>(s->default_port);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(fragment_);
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host_and_port() const {
  if (!has_host_) return "";
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return has_host_ ? host_ : ""; }

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : ""; }

std::string Url::pathname() const {
  // An opaque path is the single string. Otherwise each segment gets a leading '/', so [] gives ""
  // and [""] gives "/".
  if (opaque_path_) return path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// An empty query and an absent one both give "", unlike href_, which keeps a lone '?'; hash() does
// the same with '#'.
std::string Url::search() const { return query_.empty() ? "" : "?" + query_; }

std::string Url::hash() const { return fragment_.empty() ? "" : "#" + fragment_; }

void Url::serialise() {
  href_ = scheme_ + ":";
  if (has_host_) {
    href_ += "//";
    // Userinfo appears only when a username or a password is set, and the ':' only with a
    // non-empty password.
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host_and_port();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    href_ += "/.";
  }
  href_ += pathname();
  if (has_query_) href_ += "?" + query_;
  if (has_fragment_) href_ += "#" + fragment_;
}

}  // namespace mesh
