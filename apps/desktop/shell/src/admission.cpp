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

bool same_token(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_peer(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

bool names_this_server(std::string_view authority, std::uint16_t port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host = ascii_lower(authority.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return false;
  return authority.substr(colon + 1) == std::to_string(port);
}

std::vector<std::string> cookie_values(const std::vector<std::string>& cookie_headers,
                                       std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& header : cookie_headers) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        out.emplace_back(pair.substr(eq + 1));
      }
    }
  }
  return out;
}

bool query_token_valid(const AdmissionRequest& req, const AdmissionPolicy& policy) {
  return req.method == "GET" && !req.path.starts_with(kApiPrefix) && req.query_token &&
         same_token(*req.query_token, policy.token);
}

std::optional<Refusal> admit(const AdmissionRequest& req, const AdmissionPolicy& policy) {
  if (!is_loopback_peer(req.peer)) return Refusal{403, "only loopback peers are served"};
  if (!names_this_server(req.host, policy.port)) {
    return Refusal{403, "the Host header does not name this server"};
  }
  // Pages of other origins on this machine (another port is the same site)
  // must not drive the application with the user's cookie.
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
  bool authorised = req.token_header && same_token(*req.token_header, policy.token);
  if (!authorised) {
    for (const auto& value : cookie_values(req.cookie_headers, policy.cookie_name)) {
      if (same_token(value, policy.token)) authorised = true;
    }
  }
  if (!authorised) authorised = query_token_valid(req, policy);
  if (!authorised) return Refusal{401, "missing or wrong token"};
  return std::nullopt;
}

}  // namespace nibbet::shell::detail
