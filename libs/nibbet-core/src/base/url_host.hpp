#pragma once
// Pieces shared by the URL parser and its host parser; not part of the public interface.

#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/url.hpp"

namespace nibbet::url::detail {

// The bytes each URL component must percent-encode. Every set includes the C0
// controls and everything above "~", so a multi-byte UTF-8 sequence is always
// encoded byte by byte.
enum class EncodeSet : unsigned char {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
};

bool in_encode_set(EncodeSet set, unsigned char byte);
// Appends `byte`, percent-encoded (upper-case hex) when it is in `set`.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);

struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;  // the serialised host
};

// The host parser: `input` is the host text as written (UTF-8); `is_opaque`
// for URLs whose scheme is not special.
Result<ParsedHost> parse_host(std::string_view input, bool is_opaque);

inline CoreError url_error(std::string_view message) {
  return CoreError(UrlError{std::string(message)});
}

}  // namespace nibbet::url::detail
