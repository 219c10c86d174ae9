/*
 * Turns text into a Url, resolving it against an optional base, and answers questions about the
 * result. parse reduces the base to a Record of separate components, cleans the input and lets a
 * state machine fill a fresh Record byte by byte. Builder then writes that Record out as one
 * string and remembers the offsets of its parts, which the Url accessors read back.
 * Percent-encoding happens while parsing, so a finished Record already holds its components in the
 * form in which they are written.
 */
#include "nibbet/base/url.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "nibbet/base/text.hpp"
#include "url_host.hpp"

namespace nibbet::url {

using detail::append_encoded;
using detail::EncodeSet;
using detail::url_error;

namespace {

// The URL while it is being parsed, component by component.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  // Absent and empty differ: an empty host is still written with "//", an absent one is not.
  std::optional<std::string> host;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;             // the path, when opaque
  std::vector<std::string> path;  // the segments, otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }
};

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
using text::ascii_lower;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Segments are compared while still percent-encoded, so the escaped spelling of the dot has to be
// recognised too, in either case.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Both "C:" and "C|" match; the Path state rewrites the second to the first when it opens a file
// path.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Drops the last path segment, except the drive letter that roots a file path.
void shorten(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

bool is_c0_or_space(unsigned char c) {
  return c <= 0x20;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view raw) {
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(raw[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(raw[end - 1]))) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // The parser works on Unicode text; stray bytes become U+FFFD as a
  // browser's string conversion would make them.
  return lossy_utf8(out);
}

// The path is rebuilt from its segments, so a "/." that Builder put before the path is not carried
// into the Record; Builder adds it again if the new URL needs it.
Record record_of(const Url& u) {
  Record r;
  r.scheme = std::string(u.scheme());
  r.username = std::string(u.username());
  r.password = std::string(u.password());
  if (auto h = u.host()) r.host = std::string(*h);
  r.host_kind = u.host_kind();
  r.port = u.port();
  r.opaque_path = u.has_opaque_path();
  if (r.opaque_path) {
    r.opaque = std::string(u.path());
  } else {
    for (auto segment : u.path_segments()) r.path.emplace_back(segment);
  }
  if (auto q = u.query()) r.query = std::string(*q);
  if (auto f = u.fragment()) r.fragment = std::string(*f);
  return r;
}

// The states of run_parser. A state either consumes the current byte or, by stepping back one,
// hands the same byte to the state that follows.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies outside 0 to 255, so it cannot be mistaken for an input byte, and the end of input can pass
// through the same switch as a byte does.
constexpr int kEof = -1;

// Handles one position per turn of the loop. A "--p" in a state cancels the "++p" at the foot of
// the loop, so the next state sees the same byte; p is signed because stepping back from the first
// byte gives -1. base may be null, and buffer holds the text of the component being read until its
// delimiter is found.
Result<Record> run_parser(const std::string& input, const Record* base) {
  Record url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;

  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
                             : kEof;
  };
  // The rest of the input from position i on.
  auto rest = [&](std::ptrdiff_t i) -> std::string_view {
    if (i >= n) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(i));
  };
  auto set_host = [&](detail::ParsedHost host) {
    url.host = std::move(host.text);
    url.host_kind = host.kind;
  };
  auto copy_authority = [&](const Record& from) {
    url.username = from.username;
    url.password = from.password;
    url.host = from.host;
    url.host_kind = from.host_kind;
    url.port = from.port;
  };

  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            // With the same special scheme as the base and no "//", the rest is read as relative,
            // so "http:x" against an http base resolves x there.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash follows the scheme, as in "mailto:x": the rest is kept as one string
            // without segments or dot handling.
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // The "++p" at the end of the loop makes this 0, the first byte.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail(url_error("relative URL without a base"));
        if (base->opaque_path && c != '#') {
          return fail(url_error("relative URL with a cannot-be-a-base base"));
        }
        if (base->opaque_path) {
          // Only a reference starting with "#" can be applied to an opaque base: everything but
          // the fragment is copied, and the "#" itself is consumed here.
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      // Reached only after a null check on base, either in NoScheme or in Scheme, so base can be
      // dereferenced here and in RelativeSlash.
      case State::Relative:
        // Has to come first, because url.special() reads the scheme.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path discards the base query and last segment: base path "/a/b" with "c" is
            // cut to "/a" and ends as "/a/c". An empty reference keeps both and drops only the
            // base fragment.
            url.query.reset();
            shorten(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // One leading slash keeps the base authority but none of its path, which is still empty
          // in url.
          copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Missing slashes are tolerated, so "http:h" without an http base still gets h as its
          // host.
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      // The authority is read ahead into buffer because an "@" may still turn what was read into
      // userinfo. At the delimiter, whatever remains in buffer is the host and port, which Host
      // then reads again.
      case State::Authority:
        if (c == '@') {
          // Everything up to the last "@" is userinfo; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates; later ones are encoded, so "u:p:q@" gives the password
            // "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(url_error("empty host"));
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(url_error("empty host"));
          NIBBET_ASSIGN(auto host, detail::parse_host(buffer, !url.special()));
          set_host(std::move(host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail(url_error("empty host"));
          NIBBET_ASSIGN(auto host, detail::parse_host(buffer, !url.special()));
          set_host(std::move(host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the value never exceeds 65535 * 10 + 9 and the 32-bit
              // sum cannot wrap, however many digits follow.
              if (port > 65535) return fail(url_error("invalid port number"));
            }
            // A port equal to the scheme's default is dropped, so http with ":80" or ":0080"
            // serialises like no port at all. Schemes without a default keep theirs.
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(url_error("invalid port number"));
        }
        break;

      case State::File:
        url.scheme = "file";
        // File URLs always have a host, empty unless the input or a file base supplies one.
        url.host = std::string();
        url.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that names a drive replaces the whole base path: "C|/x" against "/a/b"
            // gives "/C:/x", while "x" gives "/a/x".
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            // A path such as "/b" stays on the base drive: with base path "/C:/a" the result is
            // "/C:/b".
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://c:/x" names a drive, not a host; the buffer becomes the
            // first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            url.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            NIBBET_ASSIGN(auto host, detail::parse_host(buffer, false));
            // parse_host has already lower-cased the name, so one comparison is enough.
            if (host.text == "localhost") {
              host.text.clear();
              host.kind = HostKind::Empty;
            }
            set_host(std::move(host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // Special URLs always get a path: at end of input the step back lets Path run once on kEof
        // and push an empty segment, which is written as "/".
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A final dot segment leaves an empty one so that the trailing slash remains: "/a/b/.."
          // becomes the segments "a" and "" and is written as "/a/". When a slash follows, the
          // next segment fills that place.
          if (is_double_dot(buffer)) {
            shorten(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive; shorten relies on the
            // normalised "C:" form.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // Always UTF-8, so each byte can be encoded as it comes.
        if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        }
        break;
    }
    // Tested after the switch, so kEof gets its own turn. A state that stepped back at the end
    // leaves p at n - 1, which gives the state it chose a turn on kEof as well.
    if (p >= n) break;
    ++p;
  }
  return url;
}

}  // namespace

// Serialises a record and notes where each component sits in the text.
class Builder {
 public:
  static Url build(const Record& r) {
    Url u;
    std::string& out = u.href_;
    auto mark = [&](Url::Span& span, std::string_view part) {
      // Parts are stored as offsets, not views, since the string may reallocate while it grows.
      span.begin = out.size();
      out += part;
      span.end = out.size();
    };
    mark(u.scheme_, r.scheme);
    out += ':';
    u.host_kind_ = r.host ? r.host_kind : HostKind::None;
    if (r.host) {
      out += "//";
      if (!r.username.empty() || !r.password.empty()) {
        mark(u.username_, r.username);
        if (!r.password.empty()) {
          out += ':';
          mark(u.password_, r.password);
        }
        out += '@';
      }
      mark(u.host_, *r.host);
      if (r.port) out += fmt::format(":{}", *r.port);
    } else if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) {
      // Keeps "sc:/.//x" from coming back as "sc://x" with host x.
      out += "/.";
    }
    u.port_ = r.port;
    u.opaque_path_ = r.opaque_path;
    // Begins after any "/." written above, so the path span does not include it.
    u.path_.begin = out.size();
    if (r.opaque_path) {
      out += r.opaque;
    } else {
      for (const auto& segment : r.path) {
        out += '/';
        out += segment;
      }
    }
    u.path_.end = out.size();
    if (r.query) {
      out += '?';
      mark(u.query_, *r.query);
      u.has_query_ = true;
    }
    if (r.fragment) {
      out += '#';
      mark(u.fragment_, *r.fragment);
      u.has_fragment_ = true;
    }
    return u;
  }
};

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return view(host_);
}

// Each slash opens a segment, so "/a/" gives "a" and "", and an empty path gives none.
std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path_) return segments;
  std::string_view rest = path();
  // Every segment follows a "/", so the path is empty or starts with one.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return segments;
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return view(query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return view(fragment_);
}

// Web schemes give scheme, host and any non-default port; the rest, file included, give "null",
// apart from a blob that wraps an http or https URL.
std::string Url::origin() const {
  std::string_view s = scheme();
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out = fmt::format("{}://{}", s, view(host_));
    if (port_) out += fmt::format(":{}", *port_);
    return out;
  }
  if (s == "blob") {
    // A blob URL carries the origin of the URL it wraps, for the web schemes.
    auto inner = parse(path());
    // The scheme test also ends the recursion after one level: a blob inside a blob gives "null".
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return inner->origin();
    }
  }
  return "null";
}

// Compares exactly, so the scheme must be lower case, as the parser stores it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The base is copied into a Record that lives until run_parser returns, because the parser holds
// only a pointer to it.
Result<Url> parse(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  if (base != nullptr) base_record = record_of(*base);
  NIBBET_ASSIGN(Record record,
                run_parser(clean_input(input), base_record ? &*base_record : nullptr));
  return Builder::build(record);
}

}  // namespace nibbet::url
