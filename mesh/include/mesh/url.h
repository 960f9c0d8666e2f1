// URLs as the WHATWG URL standard parses and serialises them: relay URLs are parsed with it and
// compared by their serialisation (href). Values only; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh {

// What a URL's host is. kEmpty is the empty host ("file:///x", "sc:///x").
enum class HostKind : std::uint8_t { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// A parsed URL. Every accessor returns a component in its serialised form; views stay valid as
// long as the Url lives and is not assigned to.
class Url {
 public:
  // The basic URL parser without state override: `input` (UTF-8; invalid sequences count as
  // U+FFFD) against `base` when one is given. None when the standard's parser fails.
  [[nodiscard]] static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first, then `input` against it; none when either fails.
  [[nodiscard]] static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialisation, including the fragment.
  [[nodiscard]] const std::string& href() const noexcept { return href_; }

  // Lower-case scheme without the ':'.
  [[nodiscard]] std::string_view scheme() const noexcept { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  [[nodiscard]] bool is_special() const noexcept;
  // Percent-encoded user name and password; empty when absent.
  [[nodiscard]] std::string_view username() const noexcept { return username_; }
  [[nodiscard]] std::string_view password() const noexcept { return password_; }
  // The serialised host (an IPv6 address in brackets), or none for a URL without a host.
  [[nodiscard]] std::optional<std::string_view> host() const noexcept;
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The port when one was given and it is not the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port, or the scheme's default port (443 for https), or none for a scheme without one.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept;
  // True for a URL such as "mailto:x" whose path is one opaque string.
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
  // The query without '?' and the fragment without '#', or none when absent (an empty query
  // "https://h/?" is present and empty).
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;

  // The component getters of the URL API: "https:", "h:8080", "h", "8080", "/p", "?q", "#f";
  // search and hash are empty when the query or fragment is absent or empty.
  [[nodiscard]] std::string protocol() const;
  [[nodiscard]] std::string host_and_port() const;
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port_text() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  bool has_host_ = false;
  HostKind host_kind_ = HostKind::kEmpty;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element holding the whole path when opaque
  bool has_query_ = false;
  std::string query_;
  bool has_fragment_ = false;
  std::string fragment_;
  std::string href_;
};

}  // namespace mesh
