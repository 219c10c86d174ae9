// The admission rules where HTTP from this machine cannot reach them: the
// peer's address, and tokens spread over several Cookie headers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission.hpp"

namespace nibbet::shell::detail {
namespace {

constexpr std::string_view kToken = "0123456789abcdefABCDEF";
constexpr std::string_view kCookie = "nibbet-token-4242";

AdmissionRequest with_token_header(std::string peer) {
  return {.method = "POST",
          .path = "/__nibbet/invoke/echo",
          .peer = std::move(peer),
          .host = "127.0.0.1:4242",
          .token_header = std::string(kToken)};
}

AdmissionRequest with_cookies(std::vector<std::string> headers) {
  return {.method = "POST",
          .path = "/__nibbet/invoke/echo",
          .peer = "127.0.0.1",
          .host = "127.0.0.1:4242",
          .cookie_headers = std::move(headers)};
}

TEST(AdmissionTest, PeersAndCookiesDecideAsTheRulesSay) {
  const AdmissionPolicy policy{.port = 4242, .token = kToken, .cookie_name = kCookie};
  const std::string good = std::string(kCookie) + "=" + std::string(kToken);
  struct Case {
    const char* what;
    AdmissionRequest request;
    std::optional<int> refused;
  };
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
      {"cookie in the second header", with_cookies({"a=b", good}), std::nullopt},
      {"right cookie after a wrong one", with_cookies({std::string(kCookie) + "=wrong; " + good}),
       std::nullopt},
      {"cookie whose name only ends with ours", with_cookies({"x" + good}), 401},
      {"cookie name with the token as its value only", with_cookies({"other=" + good}), 401},
      {"empty cookie header", with_cookies({""}), 401},
  };
  for (const auto& c : cases) {
    auto refusal = admit(c.request, policy);
    if (c.refused) {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_EQ(refusal->status, *c.refused) << c.what;
    } else {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << refusal->message;
    }
  }
}

}  // namespace
}  // namespace nibbet::shell::detail
