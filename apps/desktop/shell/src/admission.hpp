#pragma once
// Which requests the loopback shell serves at all. Every request names this
// server in its Host header (127.0.0.1 or localhost with our port), comes
// from no other origin or site (Origin, Sec-Fetch-Site) and from a loopback
// peer, else 403. The token itself never leaves our origin: no cookie carries
// it (cookies ignore the port, so every other server on 127.0.0.1 would
// receive it). What a request must carry depends on what it asks for:
//   the page and its embedded files, the bridge script   nothing: they hold no library data
//   GET /__nibbet/asset/KEY/...                          the run's asset key in its path
//   GET /__nibbet/events?ticket=T                        a ticket of POST /__nibbet/session
//   everything else                                      the header X-Nibbet-Token
// else 401. Apart from httplib, so that the rules are tested one by one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/text.hpp"

namespace nibbet::shell::detail {

inline constexpr std::string_view kApiPrefix = "/__nibbet/";
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 256;

// 16 to 256 of [A-Za-z0-9._~-], so that it travels unchanged in a URL and a cookie.
bool valid_token(std::string_view token);
// In constant time for tokens of the expected length.
bool same_token(std::string_view given, std::string_view expected);

// Header values and markup are matched in ASCII: full Unicode lower-casing
// could change the length of the text and so every offset into it.
using text::ascii_lower;

bool is_loopback_peer(std::string_view addr);
// `host:port` naming this server: 127.0.0.1 or localhost, with our port.
bool names_this_server(std::string_view authority, std::uint16_t port);
inline constexpr std::string_view kAssetPrefix = "/__nibbet/asset/";
inline constexpr std::string_view kEventsPath = "/__nibbet/events";

// What a request shows of itself to the rules; a header it lacks is none.
struct AdmissionRequest {
  std::string method;
  std::string path;
  std::string peer;
  std::string host;  // empty when there is none
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site;
  std::optional<std::string> token_header;
  std::optional<std::string> ticket;  // ?ticket= of the event stream
};

// What the shell is: its port, its token, the asset key of this run and the
// tickets it handed out.
struct AdmissionPolicy {
  std::uint16_t port = 0;
  std::string_view token;
  std::string_view asset_key;
  std::function<bool(std::string_view ticket)> ticket_valid;
};

struct Refusal {
  int status;  // 401 or 403
  std::string_view message;
};

// The page and its embedded files, which anyone on our origin may load.
bool is_public(const AdmissionRequest& req);

// None: the request may be served.
std::optional<Refusal> admit(const AdmissionRequest& req, const AdmissionPolicy& policy);

}  // namespace nibbet::shell::detail
