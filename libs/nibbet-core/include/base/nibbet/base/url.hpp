#pragma once
// URLs as browsers read them (the WHATWG URL parser and serialiser), so that the
// host, the HTTP client and the page agree on what a URL text means. Built for
// http and https; other schemes parse far enough that callers can see the scheme
// and refuse it, and they serialise back to what the page would show.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"

namespace nibbet::url {

enum class HostKind : std::uint8_t {
  None,    // no host at all ("mailto:x", "sc:/p")
  Empty,   // an empty host ("file:///p", "sc:///p")
  Domain,  // an ASCII domain, after IDNA
  Ipv4,
  Ipv6,
  Opaque,  // the host of a URL whose scheme is not special, kept as written
};

// One parsed URL. Immutable; every accessor is a view into href().
class Url {
 public:
  // The full serialisation, the URL's normalised text form.
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  std::string_view scheme() const { return view(scheme_); }
  // Percent-encoded; empty when the URL has none.
  std::string_view username() const { return view(username_); }
  std::string_view password() const { return view(password_); }
  // The serialised host without the port: a lower-case domain, a dotted IPv4
  // address, or a bracketed IPv6 address. Absent when the URL has no host.
  std::optional<std::string_view> host() const;
  HostKind host_kind() const { return host_kind_; }
  // Absent when not given or when it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The percent-encoded path, without query and fragment ("/a/b", or the
  // opaque path of "mailto:x" etc.).
  std::string_view path() const { return view(path_); }
  // The segments of a hierarchical path, left to right; empty for an opaque path.
  std::vector<std::string_view> path_segments() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?" and "#"; absent when the URL has none (an empty
  // but present query is kept apart from a missing one, as in href()).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob URLs
  // wrapping http or https), "null" for everything else.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  friend class Builder;
  Url() = default;
  std::string_view view(Span s) const {
    return std::string_view(href_).substr(s.begin, s.end - s.begin);
  }

  std::string href_;
  Span scheme_;
  Span username_;
  Span password_;
  Span host_;
  Span path_;
  Span query_;
  Span fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// Parses `input`, resolved against `base` when it is relative (a redirect's
// Location, for instance). Fails with the URL kind of CoreError, whose cause
// names the problem ("relative URL without a base", "invalid port number", ...).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; absent otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace nibbet::url
