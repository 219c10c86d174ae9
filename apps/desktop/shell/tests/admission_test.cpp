// The admission rules where HTTP from this machine cannot reach them: the
// peer's address, and what each kind of route must carry.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission.hpp"

namespace nibbet::shell::detail {
namespace {

// The three secrets differ from each other, so a route that accepted the wrong kind would show up
// in the table below.
constexpr std::string_view kToken = "0123456789abcdefABCDEF";
constexpr std::string_view kAssetKey = "assetkey0123456789abcdefABCDEF00";
constexpr std::string_view kTicket = "ticket0123456789abcdefABCDEF0000";

// Right in everything but the peer, which the caller picks: the token and the port in the host
// match the policy of the test. A refusal can then only come from the address.
AdmissionRequest with_token_header(std::string peer) {
  return {.method = "POST",
          .path = "/__nibbet/invoke/echo",
          .peer = std::move(peer),
          .host = "127.0.0.1:4242",
          .token_header = std::string(kToken)};
}

// The opposite case: a loopback peer and a matching host, but no token, ticket or fetch site. What
// is admitted here needs no credential beyond what the path itself carries.
AdmissionRequest bare(std::string method, std::string path) {
  return {.method = std::move(method),
          .path = std::move(path),
          .peer = "127.0.0.1",
          .host = "127.0.0.1:4242"};
}

// Puts the ticket in its own field and sends no token header, so the ticket alone has to open the
// event stream.
AdmissionRequest with_ticket(std::string ticket) {
  AdmissionRequest r = bare("GET", "/__nibbet/events");
  r.ticket = std::move(ticket);
  return r;
}

TEST(AdmissionTest, PeersAndRoutesDecideAsTheRulesSay) {
  const AdmissionPolicy policy{.port = 4242,
                               .token = kToken,
                               .asset_key = kAssetKey,
                               .ticket_valid = [](std::string_view t) { return t == kTicket; }};
  // A std::string, because the paths below are built with + between literals and the key, which a
  // string_view doesn't offer.
  const std::string key(kAssetKey);
  AdmissionRequest page_of_other_site = bare("GET", "/");
  // Same peer and path as the admitted page case; only this field differs, so it alone accounts
  // for the 403.
  page_of_other_site.fetch_site = "same-site";
  struct Case {
    const char* what;
    AdmissionRequest request;
    // The expected HTTP status, or nullopt where the request must be admitted.
    std::optional<int> refused;
  };
  // A wrong peer or site expects 403, a missing or wrong credential 401. The key is tried one
  // character too long and cut to its first 20, so neither a prefix match nor a partial compare
  // would pass. The POST under the right key shows that the key opens an asset for reading only.
  const std::vector<Case> cases = {
      {"IPv4 loopback", with_token_header("127.0.0.1"), std::nullopt},
      {"anywhere in 127/8", with_token_header("127.200.3.4"), std::nullopt},
      {"IPv6 loopback", with_token_header("::1"), std::nullopt},
      {"IPv4-mapped loopback", with_token_header("::ffff:127.0.0.1"), std::nullopt},
      {"a LAN peer", with_token_header("192.168.1.20"), 403},
      {"a look-alike of 127", with_token_header("1270.0.0.1"), 403},
      {"IPv4-mapped LAN peer", with_token_header("::ffff:10.0.0.1"), 403},
      {"IPv6 peer", with_token_header("fe80::1"), 403},
      {"no peer address", with_token_header(""), 403},
      {"the page", bare("GET", "/"), std::nullopt},
      {"a deep link and a file of the page", bare("GET", "/assets/index.js"), std::nullopt},
      {"the bridge script", bare("GET", "/__nibbet/bridge.js"), std::nullopt},
      {"the page from another site", page_of_other_site, 403},
      {"a post to a page path", bare("POST", "/"), 401},
      {"a command", bare("POST", "/__nibbet/invoke/echo"), 401},
      {"the session", bare("POST", "/__nibbet/session"), 401},
      {"an unknown route of the bridge", bare("GET", "/__nibbet/other"), 401},
      {"an asset under the key", bare("GET", "/__nibbet/asset/" + key + "//lib/a.png"),
       std::nullopt},
      {"an asset under another key", bare("GET", "/__nibbet/asset/" + key + "x//lib/a.png"), 401},
      {"an asset under a key's prefix",
       bare("GET", "/__nibbet/asset/" + key.substr(0, 20) + "//lib/a.png"), 401},
      {"an asset without a key", bare("GET", "/__nibbet/asset//lib/a.png"), 401},
      {"the key of a command", bare("POST", "/__nibbet/asset/" + key + "//lib/a.png"), 401},
      {"events with the ticket", with_ticket(std::string(kTicket)), std::nullopt},
      {"events with another ticket", with_ticket("ticket-of-nobody-000000000000000"), 401},
      {"events without a ticket", bare("GET", "/__nibbet/events"), 401},
  };
  for (const auto& c : cases) {
    auto refusal = admit(c.request, policy);
    if (c.refused) {
      // ASSERT rather than EXPECT, as the next line dereferences the refusal. It ends the whole
      // table at the first case wrongly admitted.
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_EQ(refusal->status, *c.refused) << c.what;
    } else {
      // The streamed operands are evaluated only when the expectation fails, that is when refusal
      // holds a value, so reading its message is fine.
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << refusal->message;
    }
  }
}

}  // namespace
}  // namespace nibbet::shell::detail
