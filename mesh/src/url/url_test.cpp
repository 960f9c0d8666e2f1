/*
 * Exercises mesh::Url::parse through its public accessors, mostly by comparing the serialised href
 * with an expected string, where "failure" stands for a rejected input. Table cases run through
 * expect_hrefs, which parses each input with or without a base and traces the input and base on a
 * mismatch. The tests cover components, default ports, empty query and fragment, IPv4 and IPv6
 * hosts, IDNA domains, invalid UTF-8, non-special and file schemes, and relative references. The
 * last test checks, on seeded random input, that every href produced parses again to the same
 * text.
 */
#include "mesh/url.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace mesh {
namespace {

// Parses `input` (against `base` when it is not empty); the href, or "failure".
std::string href_of(std::string_view input, std::string_view base = {}) {
  // An empty base means no base, so a case cannot parse against an empty base string.
  const auto url = base.empty() ? Url::parse(input) : Url::parse(input, base);
  return url ? url->href() : "failure";
}

// base defaults to empty, which href_of treats as parsing without a base.
struct Case {
  std::string_view input;
  std::string_view want;
  std::string_view base = {};
};

void expect_hrefs(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // Tags any failing expectation with its input and base, since all cases share one loop.
    SCOPED_TRACE(testing::Message() << "input " << c.input << " base " << c.base);
    EXPECT_EQ(href_of(c.input, c.base), c.want);
  }
}

TEST(Url, RelayUrlComponents) {
  // Leading space and trailing newline are stripped, scheme and host are lower-cased, and "./" and
  // "b/.." leave the path; 8443 is kept because it is not the https default.
  const auto url = Url::parse(" HTTPS://user:pw@Relay.Example.COM:8443/a/./b/../c?q=1#frag\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://user:pw@relay.example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "relay.example.com");
  EXPECT_EQ(url->host_kind(), HostKind::kDomain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");

  // The default port 443 is dropped: port() is empty, port_or_default() supplies it, and the empty
  // path becomes "/".
  const auto plain = Url::parse("https://relay.example:443");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->href(), "https://relay.example/");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  // Absent query and fragment are nullopt, unlike the empty strings the next test expects.
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_EQ(plain->username(), "");
  EXPECT_EQ(plain->password(), "");
}

TEST(Url, EmptyQueryAndFragmentArePresent) {
  // "?#" gives a query and fragment that are present but empty, and href reproduces both
  // delimiters.
  const auto url = Url::parse("https://h/?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query(), "");
  EXPECT_EQ(url->fragment(), "");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->href(), "https://h/?#");
  // A mailto URL has no host and an opaque path.
  const auto no_host = Url::parse("mailto:x@y");
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->host(), std::nullopt);
  EXPECT_TRUE(no_host->has_opaque_path());
}

TEST(Url, Ipv4NumberForms) {
  // Traced through parse_ipv4: "0x7f.1" has two parts, so 127 shifts by 24 and 1 fills the rest;
  // 4294967296 is 2^32, the first value over the one-part limit; "09" is not octal; 256 fails as a
  // non-last part; 16777216 is 2^24, over the two-part limit; a non-numeric last label makes a
  // domain.
  expect_hrefs({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.01", "http://192.168.0.1/"},
      {"http://4294967295", "http://255.255.255.255/"},
      {"http://4294967296", "failure"},
      {"http://1.2.3.4.", "http://1.2.3.4/"},
      {"http://1.2.3.4.5", "failure"},
      {"http://1.2.3.09", "failure"},
      {"http://1.256.3", "failure"},
      {"http://1.65536", "http://1.1.0.0/"},
      {"http://1.16777216", "failure"},
      {"http://1.65535", "http://1.0.255.255/"},
      {"http://foo.09", "failure"},
      {"http://foo.0x", "failure"},
      {"http://1.2.3.4.example", "http://1.2.3.4.example/"},
      {"http://999999999999999999999", "failure"},
  });
  EXPECT_EQ(Url::parse("https://10.0.0.1")->host_kind(), HostKind::kIpv4);
}

TEST(Url, Ipv6Forms) {
  expect_hrefs({
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0::]:81", "http://[1::]:81/"},
      {"http://[ABCD::1]", "http://[abcd::1]/"},
      {"http://[1::2::3]", "failure"},
      {"http://[::1.2.3]", "failure"},
      {"http://[::1.2.3.04]", "failure"},
      {"http://[0:0:0:0:0:0:0:0:1]", "failure"},
      {"http://[1:2]", "failure"},
      {"http://[::1", "failure"},
      {"http://[::1]x", "failure"},
  });
  EXPECT_EQ(Url::parse("https://[::1]:9")->host_kind(), HostKind::kIpv6);
  // host() keeps the brackets.
  EXPECT_EQ(Url::parse("https://[::1]:9")->host(), "[::1]");
}

TEST(Url, DomainsThroughIdna) {
  // Full-width letters and the ideographic full stop map to ASCII, "ß" is kept and
  // Punycode-encoded as non-transitional processing requires, and percent-escapes are decoded
  // before domain processing.
  expect_hrefs({
      {"https://\u2603.net", "https://xn--n3h.net/"},
      {"https://fa\u00df.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"https://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25\u3002com", "https://example.com/"},
      {"https://XN--ZCA.de", "https://xn--zca.de/"},
      {"https://a.xn--", "failure"},
      {"https://xn--pokxncvks", "failure"},
      {"https://x\u200dy.com", "failure"},  // a joiner without its context
      {"https://-x.com", "https://-x.com/"},
      {"https://ex%41mple.com", "https://example.com/"},
      {"https://ex%ample.com", "failure"},
      {"https://a\uff05b", "failure"},  // full-width '%' maps to a forbidden '%'
      {"https://a b", "failure"},
      {"https://a%00b", "failure"},
      {"https://h\xff/", "failure"},
      {"https://%e2%98%83/", "https://xn--n3h/"},
      {"https://%ff/", "failure"},
  });
}

// Host of "https://<input>/x", or "failure": UTS 46 with hyphen and length checks off,
// joiner and bidi checks on, non-transitional.
TEST(Url, DomainToAsciiRules) {
  const struct {
    std::string_view input;
    std::string_view want;
  } kCases[] = {
      {"aa--", "aa--"},
      {"a\u2020--", "xn--a---kp0a"},
      {"ab--c", "ab--c"},
      {"-x", "-x"},
      {"-\u2020", "xn----xhn"},
      {"-x.\u00df", "-x.xn--zca"},
      {"x-.\u00df", "x-.xn--zca"},
      {"x..\u00df", "x..xn--zca"},
      {"xn--a", "failure"},
      {"xn--a.\u00df", "failure"},
      {"xn--ls8h=", "failure"},
      {"xn--te\u0161la", "failure"},
      {"xn--zca.\u00df", "xn--zca.xn--zca"},
      {"\u200d.example", "failure"},
      {"xn--1ug.example", "failure"},
      {"\u064aa", "failure"},
      {"\u064a.", "xn--mhb."},
      {"1.\u064a", "1.xn--mhb"},
      {"\u064a.1", "failure"},
      {"xn--a-yoc", "failure"},
      {"\u0dc1\u0dca\u200d\u0dbb\u0dd3", "xn--10cl1a0b660p"},
      {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc", "xn--mgba3gch31f060k"},
      {"\ufffd.com", "failure"},
      {"xn--zn7c.com", "failure"},
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      {"a\u00adb", "ab"},
      {"a%C2%ADb", "ab"},
      {"\u00ad", "failure"},
      {"%C2%AD", "failure"},
      {"xn--", "failure"},
      {"\u2260", "xn--1ch"},
      {"\u226e", "xn--gdh"},
      {"<\u0338", "xn--gdh"},
      // ASCII beside other characters in a label must survive the A-label's decoding, with a
      // hyphen at the label's start or not.
      {"b\u00fc;", "failure"},
      {"-b\u00fc;", "failure"},
      {"-b\u00fc=", "failure"},
      {"-b\u00fc_", "xn---b_-ioa"},
      {"-b\u00fc", "xn---b-yka"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    // The trailing "/x" ends the authority, so the host is exactly the input.
    const auto url = Url::parse("https://" + std::string(c.input) + "/x");
    EXPECT_EQ(url ? std::string(*url->host()) : "failure", c.want);
    // A host that was accepted parses again to itself.
    if (url) {
      // Each accepted host must survive a second parse of its own href unchanged.
      EXPECT_EQ(href_of(url->href()), url->href());
    }
  }
}

TEST(Url, InvalidUtf8OutsideTheHostBecomesReplacementCharacters) {
  // Invalid sequences, the truncated "\xe2\x98" included, become U+FFFD, encoded as its UTF-8
  // bytes EF BF BD, while a valid four-byte sequence keeps its own bytes.
  expect_hrefs({
      {"https://h/\xff?\xc3#\xe2\x98", "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"https://h/\xf0\x9f\x92\xa9", "https://h/%F0%9F%92%A9"},
  });
}

TEST(Url, NonSpecialSchemesKeepOpaqueHostsAndPaths) {
  // Opaque hosts keep case and escapes, a port above 65535 fails, an opaque path keeps spaces
  // though query and fragment encode them, and "/." stops a "//" path from reading as a host.
  expect_hrefs({
      {"sc://Host%41/x", "sc://Host%41/x"},
      {"sc://h:99999", "failure"},
      {"sc://a b/", "failure"},
      {"sc:x y?a b#c d", "sc:x y?a%20b#c%20d"},
      {"sc:/.//p", "sc:/.//p"},
      {"sc://", "sc://"},
  });
}

TEST(Url, FileUrls) {
  // The third field is the base. Drive letters turn "|" into ":" and stop ".." from climbing above
  // them, "localhost" becomes the empty host, and "C|a", not a drive letter, resolves as a plain
  // relative path.
  expect_hrefs({
      {"file:///C|/foo", "file:///C:/foo"},
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://example.com/a/../b", "file://example.com/b"},
      {"file:///C:/../..", "file:///C:/"},
      {"..\\x", "file:///C:/x", "file:///C:/a/b"},
      {"//server/share", "file://server/share", "file:///C:/"},
      {"/x", "file:///C:/x", "file:///C:/a"},
      {"?q", "file:///C:/a?q", "file:///C:/a"},
      {"file:///C%3A/", "file:///C%3A/"},
      {"..", "file:///C:/", "file:///C:/"},
      {"/", "file://h/C:/", "file://h/C:/a/b"},
      {"//d:/..", "file:///d:/", "file:///C:/a/b"},
      {"..", "file:///", "file:///ab:/"},
      {"", "file:///test?test", "file:///test?test#test"},
      {"file:#x", "file:///test?test#x", "file:///test?test#test"},
      {"file:\\\\//", "file:////"},
      {"file://localhost//a//../..//foo", "file://///foo"},
      {"file://\\/localhost//cat", "file:////localhost//cat"},
      {"/////mouse", "file://///mouse", "file:///elephant"},
      {"\\//pig", "file:///pig", "file://lion/"},
      {"/..//localhost//pig", "file://lion//localhost//pig", "file://lion/"},
      {"file://", "file:///", "file://ape/"},
      {"C|", "file://host/C:", "file://host/D:/dir1/dir2/file"},
      {"C|\n/", "file://host/C:/", "file://host/dir/file"},
      {"C|a", "file://host/dir/C|a", "file://host/dir/file"},
      {"file:\\c:\\foo\\bar", "file:///c:/foo/bar", "file:///c:/baz/qux"},
      {"file://[1::8]/C:/", "file://[1::8]/C:/"},
      {"//C:/", "file:///C:/", "file://host/"},
      {"file:C:/", "file://host/C:/", "file://host/"},
      {"file://C|/", "file:///C:/"},
      {"file:?q=v", "file:///?q=v"},
      {"file:///./Y:", "file:///Y:"},
      {"file:.//p", "file:////p"},
      {"10.0.0.7:8080/foo.html", "file:///some/dir/10.0.0.7:8080/foo.html",
       "file:///some/dir/bar.html"},
  });
}

TEST(Url, RelativeReferencesAgainstABase) {
  // A base with an opaque path accepts only a fragment, and a relative input with no base fails.
  expect_hrefs({
      {"../d", "https://h/a/d", "https://h/a/b/c"},
      {"//other/x", "https://other/x", "https://h/a"},
      {"?q", "https://h/a?q", "https://h/a?p#f"},
      {"#g", "https://h/a?p#g", "https://h/a?p#f"},
      {"x", "failure", "mailto:a"},
      {"#x", "mailto:a#x", "mailto:a"},
      {"x", "failure"},
  });
}

// Serialising is idempotent: what the parser produced parses again to the same text. Inputs
// are random strings of pieces that steer the parser into its states.
TEST(Url, SerialisationParsesBackToItself) {
  // Scheme fragments, delimiters, escapes, dots, drive letters, IPv6 and non-ASCII bytes, so
  // random joins reach many parser states.
  const std::string_view kPieces[] = {
      "http:", "https:", "file:", "sc:", "/", "//", "\\", "?", "#", ":", "@", "[", "]", "::",
      "1", "0x", ".", "..", "%2e", "%", "a", "B", "C|", "c:", " ", "\t", "\xc3\x9f",
      "\xe2\x98\x83", "\xff", "xn--", "-", "localhost", "255", "[::1]", "%41", "\x01", "^"};
  // The empty entry makes some iterations parse without a base.
  const std::string_view kBases[] = {"", "http://h/a/b?q#f", "file:///C:/a/b", "sc://h/a",
                                     "sc:opaque", "https://u:p@h:1/"};
  // A fixed seed makes each failure reproducible, and the trace prints it.
  constexpr unsigned kSeed = 20261212;
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937 rng(kSeed);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Zero to eleven pieces, so the empty input is tried too.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      input += kPieces[rng() % std::size(kPieces)];
    }
    const std::string_view base = kBases[rng() % std::size(kBases)];
    const auto url = base.empty() ? Url::parse(input) : Url::parse(input, base);
    if (!url) continue;
    ++parsed;
    // The href alone, with no base, must parse back to itself.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << "input " << input << " base " << base << " href " << url->href();
    ASSERT_EQ(again->href(), url->href()) << "input " << input << " base " << base;
  }
  // Guards against the loop passing because almost nothing parsed.
  EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace mesh
