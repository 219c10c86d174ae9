/*
 * Judges a request from its visible parts alone and keeps no state of its own. admit() checks in a
 * fixed order: peer address, Host, Origin and fetch site come first and fail with 403, and they
 * bind public paths too. Only then does it look for a credential that fits the path, and a request
 * with none ends in 401.
 */
#include "admission.hpp"

#include <algorithm>

#include <openssl/crypto.h>

namespace nibbet::shell::detail {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool valid_token(std::string_view token) {
  return token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength &&
         std::all_of(token.begin(), token.end(), is_token_char);
}

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides: a
// shorter given token would be read past its end.
bool same_token(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool is_loopback_peer(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// The port must be written out, since an authority without a colon is refused. For port 8080,
// "LOCALHOST:8080" passes while "localhost" and "localhost:08080" do not, because the digits are
// compared as text.
bool names_this_server(std::string_view authority, std::uint16_t port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host = ascii_lower(authority.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return false;
  return authority.substr(colon + 1) == std::to_string(port);
}

bool is_public(const AdmissionRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return !req.path.starts_with(kApiPrefix) || req.path == "/__nibbet/bridge.js";
}

std::optional<Refusal> admit(const AdmissionRequest& req, const AdmissionPolicy& policy) {
  if (!is_loopback_peer(req.peer)) return Refusal{403, "only loopback peers are served"};
  if (!names_this_server(req.host, policy.port)) {
    return Refusal{403, "the Host header does not name this server"};
  }
  // Pages of other origins on this machine (another port is the same site)
  // must not drive the application.
  if (req.origin) {
    std::string origin = ascii_lower(*req.origin);
    if (!origin.starts_with("http://") ||
        !names_this_server(std::string_view(origin).substr(7), policy.port)) {
      return Refusal{403, "requests from other origins are refused"};
    }
  }
  if (req.fetch_site && *req.fetch_site != "same-origin" && *req.fetch_site != "none") {
    return Refusal{403, "requests from other sites are refused"};
  }
  if (is_public(req)) return std::nullopt;
  if (req.token_header && same_token(*req.token_header, policy.token)) return std::nullopt;
  std::string_view path = req.path;
  if (path.starts_with(kAssetPrefix) && (req.method == "GET" || req.method == "HEAD")) {
    path.remove_prefix(kAssetPrefix.size());
    std::string_view key = path.substr(0, path.find('/'));
    // Without the test for an empty configured key, a path such as "/__nibbet/asset//x" would
    // yield an empty key that same_token finds equal.
    if (!policy.asset_key.empty() && same_token(key, policy.asset_key)) return std::nullopt;
  }
  if (req.path == kEventsPath && req.method == "GET" && req.ticket && policy.ticket_valid &&
      policy.ticket_valid(*req.ticket)) {
    return std::nullopt;
  }
  return Refusal{401, "missing or wrong token"};
}

}  // namespace nibbet::shell::detail
