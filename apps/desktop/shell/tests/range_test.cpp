// Range requests: only library files are sliced, every answer is valid HTTP,
// and no reply carries a byte from outside its body.

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

namespace fs = std::filesystem;

// 100 bytes that tell every position apart.
std::string numbered_bytes() {
  // Values run from '!' to 'z' and then start again: offset 89 holds 'z' and offset 90 holds '!'
  // like offset 0. Neighbouring bytes always differ, so a slice that is off by one fails the
  // comparison.
  std::string out;
  for (int i = 0; i < 100; ++i) out += static_cast<char>('!' + i % 90);
  return out;
}

// Puts one 100-byte file into the temporary library before each test. The shell is not started
// here, so each test calls start() before its first request.
class RangeTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    // Must come first: it creates the originals folder, and an ofstream does not create missing
    // directories.
    ShellFixture::SetUp();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any request can read it.
    std::ofstream(library.path() / "originals/numbers.png", std::ios::binary) << bytes;
  }

  // Needs a started shell, because it reads the shell's port and asset key. An empty `range` sends
  // no Range header at all, rather than an empty one.
  httplib::Result asset(const std::string& range) {
    httplib::Headers headers;
    if (!range.empty()) headers.emplace("Range", range);
    // The whole path is encoded as one component, slashes included; client() turns off httplib's
    // own URL encoding, so it is not encoded twice.
    return client().Get(
        "/__nibbet/asset/" + shell->asset_key() + "/" +
            testing::encode_component((library.path() / "originals/numbers.png").string()),
        headers);
  }

  const std::string bytes = numbered_bytes();
};

TEST_F(RangeTest, TheAssetRouteAnswersEachRangeFormExactly) {
  start();
  const std::string whole = "200";
  struct Case {
    std::string what;
    std::string range;
    int status;
    std::string content_range;               // single part or 416
    std::vector<std::pair<int, int>> parts;  // multipart: first, last
  };
  // A range that can be met gives 206, one wholly outside the file 416, and one that is malformed
  // or not accepted the full file with 200. With 100 bytes, "bytes=-5" starts at 100 - 5 = 95 and
  // ends at 99. Parts that merge, or whose companion lies past the end, leave a single range and
  // so no multipart body. The last case asks for 17 separate one-byte parts.
  const std::vector<Case> cases = {
      {"none", "", 200, "", {}},
      {"inside", "bytes=4-8", 206, "bytes 4-8/100", {}},
      {"open end", "bytes=95-", 206, "bytes 95-99/100", {}},
      {"end past the file", "bytes=90-5000", 206, "bytes 90-99/100", {}},
      {"suffix", "bytes=-5", 206, "bytes 95-99/100", {}},
      {"suffix longer than the file", "bytes=-500", 206, "bytes 0-99/100", {}},
      {"overlapping, merged", "bytes=0-3, 2-5", 206, "bytes 0-5/100", {}},
      {"touching, merged", "bytes=10-19,20-29", 206, "bytes 10-29/100", {}},
      {"one part past the end", "bytes=0-0,1300-1400", 206, "bytes 0-0/100", {}},
      {"two parts", "bytes=0-0,50-51", 206, "", {{0, 0}, {50, 51}}},
      {"two parts out of order", "bytes=60-61,-2", 206, "", {{60, 61}, {98, 99}}},
      {"past the end", "bytes=100-", 416, "bytes */100", {}},
      {"far past the end", "bytes=5000-6000", 416, "bytes */100", {}},
      {"huge offset", "bytes=18446744073709551615-", 416, "bytes */100", {}},
      {"offset beyond 64 bits", "bytes=99999999999999999999999-", 416, "bytes */100", {}},
      {"end beyond 64 bits", "bytes=98-99999999999999999999999", 206, "bytes 98-99/100", {}},
      {"empty suffix", "bytes=-0", 416, "bytes */100", {}},
      {"backwards", "bytes=8-4", 200, "", {}},
      {"another unit", "items=0-4", 200, "", {}},
      {"garbage", "bytes=a-b", 200, "", {}},
      {"no ranges", "bytes=", 200, "", {}},
      {"too many parts",
       "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,"
       "30-30,32-32",
       200,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.range);
    auto res = asset(c.range);
    // Stops the test when no response arrived, since `res` is dereferenced below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    if (c.status == 200) {
      EXPECT_EQ(res->body, bytes);
      EXPECT_FALSE(res->has_header("Content-Range"));
    } else if (c.status == 416) {
      // The asterisk stands in for the range, and the number after the slash still tells the
      // client the file's size.
      EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    } else if (c.parts.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
      int first = 0, last = 0;
      ASSERT_EQ(std::sscanf(c.content_range.c_str(), "bytes %d-%d/", &first, &last), 2);
      // Both ends are inclusive, hence the + 1: "bytes 4-8/100" yields 8 - 4 + 1 = 5 bytes from
      // offset 4.
      EXPECT_EQ(res->body, bytes.substr(first, last - first + 1));
    } else {
      const std::string type = res->get_header_value("Content-Type");
      ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
      // The server picks the boundary, so the expected body is built from the one it announced.
      const std::string boundary = type.substr(type.find('=') + 1);
      std::string expected;
      for (const auto& [first, last] : c.parts) {
        // The line break belongs to the delimiter between parts, so the first part goes without
        // it.
        expected += (expected.empty() ? "" : "\r\n") + ("--" + boundary) +
                    "\r\nContent-Type: image/png\r\nContent-Range: bytes " + std::to_string(first) +
                    "-" + std::to_string(last) + "/100\r\n\r\n" +
                    bytes.substr(first, last - first + 1);
      }
      expected += "\r\n--" + boundary + "--\r\n";
      // Comparing the whole body also catches stray bytes before, between or after the parts.
      EXPECT_EQ(res->body, expected);
    }
  }
}

// The page, the bridge script and command replies are built in memory: a
// range there once read past the reply into other memory of the process.
TEST_F(RangeTest, EveryOtherRouteIgnoresRangeAndSendsItsWholeBody) {
  start();
  // Mixes ranges that fit any non-empty body, such as the last byte, with offsets far past a short
  // reply and one that does not parse.
  const std::vector<std::string> ranges = {"bytes=0-0,1300-1400",
                                           "bytes=5000-",
                                           "bytes=-1",
                                           "bytes=0-0,4096-8191,8192-12287",
                                           "bytes=abc",
                                           "bytes=18446744073709551615-"};
  struct Route {
    std::string what;
    std::function<httplib::Result(httplib::Headers)> ask;
  };
  const std::string echo_body = R"({"text":"a reply made in memory"})";
  const std::vector<Route> routes = {
      {"page", [&](httplib::Headers h) { return client().Get("/", h); }},
      {"bridge script", [&](httplib::Headers h) { return client().Get("/__nibbet/bridge.js", h); }},
      {"command reply",
       [&](httplib::Headers h) {
         // Only the command request adds the token; the page and the script are fetched without
         // it.
         for (auto& a : auth()) h.insert(a);
         return client().Post("/__nibbet/invoke/echo", h, echo_body, "application/json");
       }},
  };
  for (const auto& route : routes) {
    // The answer without a Range header is the reference, so the test needs no copy of the page or
    // script text.
    auto plain = route.ask({});
    ASSERT_TRUE(plain) << route.what;
    ASSERT_EQ(plain->status, 200) << route.what;
    for (const auto& range : ranges) {
      SCOPED_TRACE(route.what + ": " + range);
      auto res = route.ask({{"Range", range}});
      ASSERT_TRUE(res);
      // Even "bytes=5000-" must give 200 here, where the asset route answers a start past the end
      // with 416.
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, plain->body);
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(plain->body.size()));
      EXPECT_FALSE(res->has_header("Content-Range"));
    }
  }
}

}  // namespace
}  // namespace nibbet::shell
