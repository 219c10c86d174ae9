/*
 * Checks the URL parser in two ways: against a JSON table of expected results, and against short
 * lists written into the tests. Table rows run through `parse_case`, and `divergence_for` picks
 * out those where our answer is meant to differ from the recorded one. The same rows are then used
 * to parse each resulting href a second time. The remaining tests pin error causes, schemes, host
 * kinds, bad UTF-8 and relative resolution with literal inputs.
 */
#include "nibbet/base/url.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nibbet::CoreError;
using nibbet::url::HostKind;
using nibbet::url::parse;
using nibbet::url::Url;

// An unreadable table leaves the text empty, and parsing empty text throws, so a missing fixture
// fails the test instead of yielding no cases.
nlohmann::json load_expected() {
  std::ifstream in(std::string(NIBBET_FIXTURES_DIR) + "/url/expected.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// A JSON null stands for an absent component, which stays distinct from one that is present but
// empty.
std::optional<std::string> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> as_string(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A base that fails to parse makes the whole case fail with the base's error, so a row with a bad
// base is compared like any other refusal.
nibbet::Result<Url> parse_case(const nlohmann::json& c) {
  std::string input = c.at("input").get<std::string>();
  if (c.at("base").is_null()) return parse(input);
  auto base = parse(c.at("base").get<std::string>());
  if (!base) return base;
  return parse(input, &*base);
}

// Where Node 20's parser (its bundled IDNA and path code) departs from the URL
// Standard and UTS #46, which ICU and this module follow. The cases stay in
// the table; an oracle that has caught up shows here as a stale entry.
struct Divergence {
  // Matched byte for byte against the table's input, so an entry has to use the same spelling as
  // the row.
  std::string_view input;
  std::optional<std::string_view> base;
  std::optional<std::string_view> ours;  // our href; absent: we refuse the input
  std::string_view why;
};
// In the second column `{}` means the row has no base; in the third it means we refuse. So
// "sc:/.." without a base must give "sc:/", while "a#b" against "mailto:x@y" must fail.
const Divergence kDivergences[] = {
    {"http://xn--zz-.com/", {}, {}, "an A-label that decodes to plain ASCII is refused"},
    {"http://xn--xn--/", {}, {}, "an A-label that decodes to plain ASCII is refused"},
    {"http://xn---08localhost/", {}, {}, "an A-label that is not valid Punycode is refused"},
    {"http://1.\u0645\u062b\u0627\u0644/",
     {},
     {},
     "in a right-to-left domain every label obeys the bidi rule; \"1\" cannot start one"},
    {"http://\u00e4\u0645/", {}, {}, "a left-to-right label cannot hold an Arabic letter"},
    {"sc:/..", {}, "sc:/", "\"..\" at the end leaves an empty last segment"},
    {"/..", "sc://host/a/b", "sc://host/", "\"..\" at the end leaves an empty last segment"},
    {"../..", "sc://host/a/b", "sc://host/", "\"..\" at the end leaves an empty last segment"},
    {"a#b", "mailto:x@y", {}, "only a bare fragment resolves against an opaque path"},
    {"?q#f", "mailto:x@y", {}, "only a bare fragment resolves against an opaque path"},
};

const Divergence* divergence_for(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  const auto base = optional_text(c.at("base"));
  for (const auto& d : kDivergences) {
    if (d.input == input && d.base == base) return &d;
  }
  return nullptr;
}

// The table was written by Node's URL (tests/fixtures/url/oracle.mjs); every
// case must succeed or fail as there, with the same text in every component.
TEST(Url, MatchesTheBrowserParserOnTheOracleTable) {
  const auto cases = load_expected();
  // With an empty table the loop would check nothing and still pass.
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    const std::string base = c.at("base").is_null() ? "(none)" : c.at("base").get<std::string>();
    SCOPED_TRACE("input " + nlohmann::json(input).dump() + " base " + nlohmann::json(base).dump());
    auto url = parse_case(c);
    if (const auto* d = divergence_for(c)) {
      const bool oracle_ok = c.at("ok").get<bool>();
      // The entry is stale when both sides refuse, or both accept with the same href. For "sc:/.."
      // that means a row that is ok with href "sc:/". The `!oracle_ok` test comes first so that no
      // href is read from a refused row.
      EXPECT_FALSE(oracle_ok == d->ours.has_value() &&
                   (!oracle_ok || c.at("href").get<std::string>() == *d->ours))
          << "the oracle now agrees; drop the divergence";
      if (d->ours) {
        EXPECT_TRUE(url && url->href() == *d->ours) << d->why;
      } else {
        EXPECT_FALSE(url) << d->why;
      }
      // The checks below expect the table's answer, which a divergent case must not give.
      continue;
    }
    if (!c.at("ok").get<bool>()) {
      if (url) {
        ADD_FAILURE() << "parsed as " << url->href();
      } else {
        EXPECT_EQ(url.error().kind(), CoreError::Kind::Url);
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << url.error().message();
      // Moves on to the next row, since there is no URL to inspect; an ASSERT here would end the
      // test and hide later mismatches.
      continue;
    }
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->scheme(), c.at("scheme").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(as_string(url->host()), optional_text(c.at("host")));
    const auto& port = c.at("port");
    EXPECT_EQ(url->port(), port.is_null()
                               ? std::nullopt
                               : std::optional<std::uint16_t>(port.get<std::uint16_t>()));
    EXPECT_EQ(url->path(), c.at("path").get<std::string>());
    EXPECT_EQ(as_string(url->query()), optional_text(c.at("query")));
    EXPECT_EQ(as_string(url->fragment()), optional_text(c.at("fragment")));
    EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
  }
}

// A URL's text form must read back as the same URL, or a stored normalised
// URL would drift each time it is parsed again.
TEST(Url, SerialisationParsesBackToItself) {
  for (const auto& c : load_expected()) {
    if (!c.at("ok").get<bool>()) continue;
    auto url = parse_case(c);
    if (!url) continue;  // reported by the oracle test
    SCOPED_TRACE(url->href());
    // No base is passed, even for rows that had one: the href must be complete by itself.
    auto again = parse(url->href());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(again->path(), url->path());
    // Guards against text moving between components. A path "//x" without a host, written straight
    // after "sc:", would read back as host "x"; the "/." in "sc:/.//x" prevents that.
    EXPECT_EQ(again->host(), url->host());
    EXPECT_EQ(again->host_kind(), url->host_kind());
  }
}

TEST(Url, FailuresNameTheirCause) {
  struct Case {
    std::string_view input;
    std::string_view cause;
  };
  // Several inputs sit just past a limit: 256 in an IPv4 part, port 65536. "example.09" counts as
  // IPv4 because its last label is numeric, and 9 is no octal digit. The literal before "b.com/"
  // is split because `b` would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"example.com/a.png", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//example.com/a", "relative URL without a base"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%23mple.org/", "invalid domain character"},
      {"sc://a^b/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://example.09/", "invalid IPv4 address"},
      {"http://[1::1::1]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8o/", "invalid port number"},
      {"http:///", "empty host"},
      {"https://user:pass@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a\xE2\x80\x8D"
       "b.com/",
       "invalid international domain name"},
      {"http://%ff.com/", "invalid international domain name"},
      {"http://\xC2\xAD/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = parse(c.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().kind(), CoreError::Kind::Url);
    EXPECT_EQ(url.error().cause(), std::string(c.cause));
    // The message is a fixed prefix plus the cause, so rewording either one breaks this test.
    EXPECT_EQ(url.error().message(), "url parse failed: " + std::string(c.cause));
  }

  // A base can be valid and still unusable: an opaque path has no segments for "a.png" to replace,
  // and the cause differs from that of a missing base.
  auto base = parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  auto relative = parse("a.png", &*base);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().cause(), "relative URL with a cannot-be-a-base base");
}

// Callers refuse what is not http or https by the scheme, so other schemes
// must parse and say what they are, never come out as a web URL.
TEST(Url, OtherSchemesAreReportedForRefusal) {
  // "FILE:" must come out as "file", so callers can compare schemes in lower case, and the https
  // inside the blob URL must not become its scheme.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mailto:someone@example.com", "mailto"},
      {"data:image/png;base64,iVBORw0KGgo=", "data"},
      {"ftp://example.com/a.png", "ftp"},
      {"FILE:///etc/passwd", "file"},
      {"blob:https://example.com/uuid", "blob"},
      {"javascript:alert(1)", "javascript"},
      {"ws://example.com/", "ws"},
  };
  for (const auto& [input, scheme] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message();
    EXPECT_EQ(url->scheme(), scheme) << input;
  }
  // Outer spaces go, scheme and host are lowered, and 443 is dropped as the https default; the
  // path keeps its case.
  auto upper = parse("  HTTPS://Example.COM:443/A.PNG  ");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->scheme(), "https");
  EXPECT_EQ(upper->href(), "https://example.com/A.PNG");
}

TEST(Url, HostKindsAndPathSegments) {
  struct Case {
    std::string_view input;
    HostKind kind;
    std::vector<std::string_view> segments;
  };
  const Case cases[] = {
      {"https://i.example.com/736x/ab/cd.jpg", HostKind::Domain, {"736x", "ab", "cd.jpg"}},
      {"http://0x7f.1/", HostKind::Ipv4, {""}},
      {"http://[::1]/a/", HostKind::Ipv6, {"a", ""}},
      {"sc://Host/x", HostKind::Opaque, {"x"}},
      {"file:///tmp//x", HostKind::Empty, {"tmp", "", "x"}},
      {"sc:/.//x", HostKind::None, {"", "x"}},
      {"sc:", HostKind::None, {}},
      {"mailto:a@b", HostKind::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = parse(c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->path_segments(), c.segments);
  }
  // Kind and segments alone cannot tell this URL from "sc:"; the opaque path flag does.
  auto opaque = parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host());
}

// Text that is not UTF-8 is read as the page would read it: each bad byte a U+FFFD.
TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
  // `\xC3` announces a two-byte character, but `b` cannot continue it, so the byte is replaced
  // alone and `b` survives. Each U+FFFD is then percent-encoded as %EF%BF%BD. In a host, the bad
  // byte makes the parse fail instead.
  auto path = parse(
      "http://example.com/a\xFF\xC3"
      "b?\xFE#\x80");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->href(), "http://example.com/a%EF%BF%BD%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(parse("http://exa\xFFmple.com/"));
  auto opaque = parse("sc:\xFF");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->href(), "sc:%EF%BF%BD");
}

// A redirect's Location is resolved against the URL that answered.
TEST(Url, ResolvesRedirectTargets) {
  auto base = parse("https://cdn.example.com/img/a/photo.jpg?size=large");
  ASSERT_TRUE(base);
  // For "../b/photo.png" the last segment "photo.jpg" is dropped, ".." removes "a", and
  // "/img/b/photo.png" remains. A target starting with "//" keeps just the scheme, and
  // "?size=small" keeps the path but replaces the query.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/originals/photo.jpg", "https://cdn.example.com/originals/photo.jpg"},
      {"../b/photo.png", "https://cdn.example.com/img/b/photo.png"},
      {"//other.example.net/x.gif", "https://other.example.net/x.gif"},
      {"http://plain.example.org/y.webp", "http://plain.example.org/y.webp"},
      {"?size=small", "https://cdn.example.com/img/a/photo.jpg?size=small"},
  };
  for (const auto& [location, expected] : cases) {
    auto url = parse(location, &*base);
    ASSERT_TRUE(url) << location << ": " << url.error().message();
    EXPECT_EQ(url->href(), expected);
  }
  // Resolving must leave the base untouched, as it is shared by all the cases above.
  EXPECT_EQ(base->href(), "https://cdn.example.com/img/a/photo.jpg?size=large");
}

}  // namespace
