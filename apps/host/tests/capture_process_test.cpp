// Browser capture end to end: framed messages to the real nibbet-host, which
// downloads from a misbehaving HTTP server on 127.0.0.1 and files into a
// library in a temporary folder. The library is checked through a handle of
// our own on the same folder, as the desktop application would see it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_session.hpp"
#include "loopback_server.hpp"
#include "nibbet/core.hpp"
#include "tls_loopback_server.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using json::sorted;
using testing::HostSession;
using testing::LoopbackServer;

constexpr std::size_t kRasterLimit = 26'214'400;
constexpr std::size_t kTextLimit = 5'242'880;

sorted base_candidate(const std::string& src) {
  return sorted{{"id", "cand-1"},
                {"src", src},
                {"pageUrl", "https://pictures.example/page"},
                {"width", 640},
                {"height", 480},
                {"rect", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}},
                {"source", "contextMenu"}};
}

sorted capture_request(sorted candidate) {
  return sorted{{"type", "capture.nibbet"},
                {"requestId", "req-1"},
                {"candidate", std::move(candidate)},
                {"requestedAt", "2026-12-15T12:00:00Z"},
                {"extensionVersion", "1.4.0"}};
}

// An SVG of exactly `size` bytes, padded inside a comment.
std::string svg_of_size(std::size_t size) {
  const std::string open =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#3a6"/><!--)";
  const std::string close = "--></svg>";
  return open + std::string(size - open.size() - close.size(), ' ') + close;
}

std::string png_head(std::size_t announced) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\nConnection: close",
      announced);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nibbet-capture-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    AppPaths paths(dir_ / "library");
    ASSERT_TRUE(paths.create_all());
    auto core = NibbetCore::from_paths(paths);
    ASSERT_TRUE(core) << core.error().message();
    core_.emplace(std::move(*core));
    auto inbox = core_->default_frame_id();
    ASSERT_TRUE(inbox);
    inbox_ = *inbox;
  }
  void TearDown() override {
    host_.reset();
    core_.reset();
    fs::remove_all(dir_);
  }

  // Starts the host; `budget_ms` shortens the download budget for tests of time.
  HostSession& host(std::optional<int> budget_ms = std::nullopt) {
    std::vector<std::string> env;
    if (budget_ms) env.push_back(fmt::format("NIBBET_CAPTURE_BUDGET_MS={}", *budget_ms));
    host_.emplace(dir_ / "library", env);
    return *host_;
  }

  std::string frame(const std::string& name) {
    auto f = core_->create_frame(std::nullopt, name);
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->id : std::string();
  }

  std::vector<Nibbet> items_in(const std::string& frame_id) {
    auto items = core_->list_nibbets(frame_id);
    EXPECT_TRUE(items) << items.error().message();
    return items ? *items : std::vector<Nibbet>{};
  }

  // The failed reply's code and message.
  static std::pair<std::string, std::string> failure(const sorted& reply) {
    EXPECT_EQ(reply.value("type", ""), "capture.nibbet.result") << reply.dump();
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    if (!reply.contains("error") || !reply["error"].is_object()) return {"", reply.dump()};
    return {reply["error"].value("code", ""), reply["error"].value("message", "")};
  }

  fs::path dir_;
  std::optional<NibbetCore> core_;
  std::string inbox_;
  LoopbackServer server_;
  std::optional<HostSession> host_;
};

// --- the request reader ------------------------------------------------------

struct ReaderCase {
  const char* what;
  std::function<void(sorted&)> change;
  std::string message;  // empty: the request is read and reaches the capture
};

TEST_F(CaptureTest, ReaderRefusesWithTheFirstProblemAndAcceptsEveryAllowedForm) {
  server_.route("/img.png", testing::respond(404, "no"));
  const std::string src = server_.url("/img.png");
  const std::vector<ReaderCase> cases = {
      // Required keys are checked in declaration order, after the last key.
      {"no candidate, no requestedAt",
       [](sorted& r) {
         r.erase("candidate");
         r.erase("requestedAt");
       },
       "missing field `candidate`"},
      {"no requestedAt", [](sorted& r) { r.erase("requestedAt"); }, "missing field `requestedAt`"},
      {"no extensionVersion", [](sorted& r) { r.erase("extensionVersion"); },
       "missing field `extensionVersion`"},
      {"no pageUrl", [](sorted& r) { r["candidate"].erase("pageUrl"); }, "missing field `pageUrl`"},
      // A value of the wrong form fails at once, before any missing key.
      {"tags wrong, candidate missing",
       [](sorted& r) {
         r.erase("candidate");
         r["tags"] = 5;
       },
       "invalid type: integer `5`, expected a sequence"},
      // Keys are visited in sorted order: candidate before frameId before note.
      {"three wrong values",
       [](sorted& r) {
         r["note"] = 2;
         r["frameId"] = 1;
         r["candidate"]["alt"] = 3;
       },
       "invalid type: integer `3`, expected a string"},
      {"frameId and note wrong",
       [](sorted& r) {
         r["note"] = 2;
         r["frameId"] = true;
       },
       "invalid type: boolean `true`, expected a string"},
      {"width as float", [](sorted& r) { r["candidate"]["width"] = 640.0; },
       "invalid type: floating point `640.0`, expected i64"},
      {"width as text", [](sorted& r) { r["candidate"]["width"] = "640"; },
       "invalid type: string \"640\", expected i64"},
      {"width null", [](sorted& r) { r["candidate"]["width"] = nullptr; },
       "invalid type: null, expected i64"},
      {"width beyond i64", [](sorted& r) { r["candidate"]["width"] = 9223372036854775808ULL; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"requestId null", [](sorted& r) { r["requestId"] = nullptr; },
       "invalid type: null, expected a string"},
      {"density as text",
       [&](sorted& r) {
         r["candidate"]["imageUrls"] = {{{"url", src}, {"source", "srcset"}, {"density", "2x"}}};
       },
       "invalid type: string \"2x\", expected f64"},
      {"candidate as text", [](sorted& r) { r["candidate"] = "x"; },
       "invalid type: string \"x\", expected struct ImageCandidate"},
      {"rect of three",
       [](sorted& r) {
         r["candidate"]["rect"] = {0, 0, 10};
       },
       "invalid length 3, expected struct CandidateRect with 4 elements"},
      {"rect of five",
       [](sorted& r) {
         r["candidate"]["rect"] = {0, 0, 10, 20, 30};
       },
       "invalid length 5, expected fewer elements in array"},
      // An array is read value by value; its length is checked after them.
      {"rect with a wrong value and too short",
       [](sorted& r) { r["candidate"]["rect"] = sorted::array({"x"}); },
       "invalid type: string \"x\", expected f64"},
      {"rect with a wrong value and too long",
       [](sorted& r) {
         r["candidate"]["rect"] = {0, 0, "w", 20, 30};
       },
       "invalid type: string \"w\", expected f64"},
      {"rect of five, the fifth wrong",
       [](sorted& r) {
         r["candidate"]["rect"] = {0, 0, 10, 20, "never read"};
       },
       "invalid length 5, expected fewer elements in array"},
      {"url entry too short",
       [&](sorted& r) {
         r["candidate"]["imageUrls"] = sorted::array({sorted::array({src, "srcset"})});
       },
       "invalid length 2, expected struct ImageUrlCandidate with 5 elements"},
      {"frameIds with a number",
       [](sorted& r) {
         r["frameIds"] = {"a", 1};
       },
       "invalid type: integer `1`, expected a string"},
      // Accepted: these reach the capture, which then fails on the 404.
      {"nulls and absences",
       [](sorted& r) {
         r["frameId"] = nullptr;
         r["note"] = nullptr;
         r["candidate"]["naturalWidth"] = nullptr;
       },
       ""},
      {"empty tags, width -1",
       [](sorted& r) {
         r["tags"] = sorted::array();
         r["candidate"]["width"] = -1;
       },
       ""},
      {"densities 2 and 1.5",
       [&](sorted& r) {
         r["candidate"]["imageUrls"] = {{{"url", src}, {"source", "srcset"}, {"density", 2}},
                                        {{"url", src}, {"source", "srcset"}, {"density", 1.5}}};
       },
       ""},
      {"rect as an array",
       [](sorted& r) {
         r["candidate"]["rect"] = {0, 0, 10.5, 20};
       },
       ""},
      {"url entry as an array",
       [&](sorted& r) {
         r["candidate"]["imageUrls"] = {{src, "srcset", nullptr, 800, nullptr}};
       },
       ""},
      {"unknown keys at every depth",
       [](sorted& r) {
         r["extra"] = {1, 2};
         r["candidate"]["extra"] = sorted::object();
         r["candidate"]["rect"]["z"] = "deep";
       },
       ""},
      {"the whole candidate as an array",
       [&](sorted& r) {
         r["candidate"] = {"c",     src,     nullptr, nullptr,      "https://p.example/",
                           nullptr, nullptr, nullptr, nullptr,      1,
                           1,       nullptr, nullptr, {0, 0, 1, 1}, "page"};
       },
       ""},
  };
  HostSession& session = host();
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    sorted request = capture_request(base_candidate(src));
    c.change(request);
    sorted reply = session.send(request);
    if (c.message.empty()) {
      auto [code, message] = failure(reply);
      EXPECT_EQ(code, "capture_failed");
      EXPECT_NE(message.find("404"), std::string::npos) << message;
    } else {
      EXPECT_EQ(reply.value("type", ""), "error") << reply.dump();
      EXPECT_EQ(reply["error"].value("code", ""), "invalid_message");
      EXPECT_EQ(reply["error"].value("message", ""), c.message);
      // The reader never got far enough to download.
    }
  }
  // A key given twice counts with its last value.
  {
    const std::string body = capture_request(base_candidate(src)).dump();
    const std::string middle = body.substr(1, body.size() - 2);
    sorted last_fine = session.send_text(R"({"note":1,)" + middle + R"(,"note":"fine"})");
    EXPECT_EQ(failure(last_fine).first, "capture_failed") << last_fine.dump();
    sorted last_wrong = session.send_text(R"({"note":"fine",)" + middle + R"(,"note":1})");
    EXPECT_EQ(last_wrong["error"].value("message", ""),
              "invalid type: integer `1`, expected a string");
  }
  // A request without a request id: the error reply carries null.
  sorted request = capture_request(base_candidate(src));
  request.erase("requestId");
  sorted reply = session.send(request);
  EXPECT_TRUE(reply["requestId"].is_null());
  EXPECT_EQ(reply["error"].value("message", ""), "missing field `requestId`");
}

// --- ranking ---------------------------------------------------------------

struct RankingCase {
  const char* what;
  std::function<sorted(const LoopbackServer&)> candidate;
  std::vector<std::string> expected_targets;
};

TEST_F(CaptureTest, CandidatesAreTriedInRankOrderEachTextOnce) {
  // Nothing is found, so every ranked URL is requested, in rank order.
  const std::vector<RankingCase> cases = {
      {"srcset widths, a poster, src and currentSrc equal",
       [](const LoopbackServer& s) {
         sorted c = base_candidate(s.url("/plain"));
         c["currentSrc"] = s.url("/plain");
         c["imageUrls"] = {{{"url", s.url("/small.jpg")}, {"source", "srcset"}, {"width", 300}},
                           {{"url", s.url("/poster.png")}, {"source", "poster"}},
                           {{"url", s.url("/big.JPG")}, {"source", "srcset"}, {"width", 1200}}};
         return c;
       },
       {"/big.JPG", "/small.jpg", "/poster.png", "/plain"}},
      {"a linked SVG first, a linked page last, other schemes dropped",
       [](const LoopbackServer& s) {
         sorted c = base_candidate(s.url("/img"));
         c["sourceUrl"] = s.url("/article");
         c["imageUrls"] = {{{"url", "ftp://127.0.0.1/x.png"}, {"source", "background"}},
                           {{"url", "data:image/png;base64,AAAA"}, {"source", "srcset"}},
                           {{"url", s.url("/drawing.SVG?v=2")}, {"source", "linkedImage"}},
                           {{"url", "   "}, {"source", "srcset"}}};
         return c;
       },
       {"/drawing.SVG?v=2", "/img", "/article"}},
      {"densities, a kind in capitals, equal scores in array order",
       [](const LoopbackServer& s) {
         sorted c = base_candidate(s.url("/fallback"));
         c["imageUrls"] = {{{"url", s.url("/caps.png")}, {"source", "SRCSET"}},
                           {{"url", s.url("/one.webp")}, {"source", "src"}, {"density", 1}},
                           {{"url", s.url("/x.png")}, {"source", "srcset"}},
                           {{"url", s.url("/y.png")}, {"source", "srcset"}},
                           {{"url", s.url("/two.webp")}, {"source", "src"}, {"density", 2}},
                           {{"url", s.url("/neg.png")}, {"source", "srcset"}, {"width", -20}}};
         return c;
       },
       {"/two.webp", "/one.webp", "/x.png", "/y.png", "/neg.png", "/caps.png", "/fallback"}},
      {"texts that differ only in case are both kept; blanks are trimmed",
       [](const LoopbackServer& s) {
         sorted c = base_candidate("  " + s.url("/p.png") + "\t");
         std::string upper = s.url("/p.png");
         upper.replace(0, 4, "HTTP");
         c["currentSrc"] = upper;
         c["imageUrls"] = {{{"url", s.url("/p.png")}, {"source", "srcset"}}};
         return c;
       },
       {"/p.png", "/p.png"}},
  };
  HostSession& session = host();
  for (const RankingCase& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server;  // a fresh log per set
    sorted reply = session.send(capture_request(c.candidate(server)));
    auto [code, message] = failure(reply);
    EXPECT_EQ(code, "capture_failed");
    // Only the last URL's failure is reported.
    EXPECT_EQ(message,
              fmt::format("network request failed: HTTP status 404 (client error) for url {}",
                          server.url(c.expected_targets.back())));
    EXPECT_EQ(server.targets(), c.expected_targets);
  }

  // No usable URL at all: nothing is requested.
  sorted reply =
      session.send(capture_request(base_candidate("data:image/png;base64,iVBORw0KGgo=")));
  EXPECT_EQ(failure(reply),
            std::make_pair(std::string("capture_failed"), std::string("unsupported image source")));
}

// --- fallback and filing -----------------------------------------------------

TEST_F(CaptureTest, FallsBackToTheNextUrlAndFilesWhatItDownloaded) {
  const std::string png = testing::png_bytes(12, 9, 200, 40, 40);
  server_.route("/missing.png", testing::respond(404, "gone"));
  server_.route("/Found.png", testing::respond(200, png, "image/png"));
  server_.route("/elsewhere.png",
                testing::respond(200, testing::png_bytes(3, 3, 1, 2, 3), "image/png"));

  sorted candidate = base_candidate(server_.url("/elsewhere.png"));
  // The stored source URL is the ranked text, scheme case and all, while the
  // request itself went to the normalised URL.
  std::string upper = server_.url("/Found.png");
  upper.replace(0, 4, "HTTP");
  candidate["imageUrls"] = {
      {{"url", server_.url("/missing.png")}, {"source", "srcset"}, {"width", 2000}},
      {{"url", " " + upper}, {"source", "srcset"}, {"width", 1000}}};
  candidate["alt"] = "alt text";
  candidate["siteName"] = "Pictures";
  sorted request = capture_request(candidate);
  request["note"] = "from the test";
  request["tags"] = {"red", "test"};

  sorted reply = host().send(request);
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{"/missing.png", "/Found.png"}));
  for (const auto& r : server_.requests()) {
    EXPECT_NE(r.head.find(fmt::format("Host: 127.0.0.1:{}", server_.port())), std::string::npos);
  }

  auto items = items_in(inbox_);
  ASSERT_EQ(items.size(), 1u);
  const Nibbet& item = items[0];
  EXPECT_EQ(reply["nibbetId"], item.id);
  EXPECT_EQ(reply["nibbetIds"], sorted::array({item.id}));
  EXPECT_EQ(reply["thumbnailPath"], item.thumbnail_path);
  EXPECT_TRUE(reply["duplicateOfNibbetId"].is_null());
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply["requestId"], "req-1");
  EXPECT_EQ(item.source_url, upper);
  EXPECT_EQ(item.page_url, "https://pictures.example/page");
  EXPECT_EQ(item.site_name, "Pictures");
  EXPECT_EQ(item.title, "alt text");
  EXPECT_EQ(item.note, "from the test");
  EXPECT_EQ(item.captured_from, "contextMenu");
  EXPECT_EQ(item.width, 12);
  EXPECT_EQ(item.file_size, static_cast<std::int64_t>(png.size()));
  auto tags = core_->nibbet_tags(item.id);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"red", "test"}));
  EXPECT_TRUE(fs::exists(dir_ / "library" / item.thumbnail_path));

  // Every key on the wire, in sorted order.
  const std::string& text = host_->last_reply_text();
  std::vector<std::string> keys;
  const sorted wire = sorted::parse(text);
  for (const auto& [k, v] : wire.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duplicateOfNibbetId", "duplicateOfNibbetIds", "error",
                                            "nibbetId", "nibbetIds", "ok", "requestId",
                                            "thumbnailPath", "type"}));
  EXPECT_EQ(
      text.rfind(R"({"duplicateOfNibbetId":null,"duplicateOfNibbetIds":null,"error":null,)", 0), 0u)
      << text;
}

TEST_F(CaptureTest, EveryUrlFailingReportsOnlyTheLastFailure) {
  server_.route("/huge.png", testing::stall_in_body(png_head(kRasterLimit + 1), "", 0));
  server_.route("/broken", testing::respond(500, "oops", "text/plain"));
  server_.route("/empty.png", testing::respond(200, "", "image/png"));
  server_.route("/page.html",
                testing::respond(200, "<!doctype html><html><body>hi</body></html>", "text/html"));
  server_.route("/later.png",
                testing::respond(200, testing::png_bytes(4, 4, 9, 9, 9), "image/png"));
  HostSession& session = host(5000);

  // Too large first, a 500 last: the 500 is what the reply says.
  sorted c1 = base_candidate(server_.url("/broken"));
  c1["imageUrls"] = {{{"url", server_.url("/huge.png")}, {"source", "srcset"}}};
  auto [code1, message1] = failure(session.send(capture_request(c1)));
  EXPECT_EQ(code1, "capture_failed");
  EXPECT_EQ(message1, "network request failed: HTTP status 500 (server error) for url " +
                          server_.url("/broken"));

  // An empty body is no image.
  auto [code2, message2] =
      failure(session.send(capture_request(base_candidate(server_.url("/empty.png")))));
  EXPECT_EQ(std::make_pair(code2, message2),
            std::make_pair(std::string("capture_failed"), std::string("unsupported image source")));

  // An HTML page passes as SVG text and is refused by the SVG checks while
  // filing; a failed filing tries no further URL. This is also the first
  // filing of this host process, which must not bring the host down.
  sorted c3 = base_candidate(server_.url("/later.png"));
  c3["imageUrls"] = {{{"url", server_.url("/page.html")}, {"source", "srcset"}, {"width", 500}}};
  auto [code3, message3] = failure(session.send(capture_request(c3)));
  EXPECT_NE(code3, "capture_failed") << message3;
  EXPECT_NE(code3.find("svg"), std::string::npos) << code3;
  auto targets = server_.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/later.png"), 0);
  EXPECT_TRUE(items_in(inbox_).empty());
}

// --- limits ------------------------------------------------------------------

struct LimitCase {
  const char* what;
  testing::Handler handler;
  std::string code;  // expected failure code; empty: filed
  std::string message;
};

TEST_F(CaptureTest, SizeLimitsHoldAtTheirEdgesWhateverTheServerAnnounces) {
  const std::string png_at_limit = testing::png_of_size(kRasterLimit, 10);
  const std::string png_over = testing::png_of_size(kRasterLimit + 1, 11);
  const std::string svg_at_limit = svg_of_size(kTextLimit);
  const std::string svg_over = svg_of_size(kTextLimit + 1);
  const std::string small_png = testing::png_bytes(8, 8, 12, 12, 12);
  const std::string too_large = "download is too large";
  const std::string svg_too_large = "SVG exceeds the 5 MiB input limit";
  const std::vector<LimitCase> cases = {
      // An announced length over the limit is refused without reading on:
      // these servers never send the body they announce.
      {"raster announced one byte over",
       testing::stall_in_body(png_head(kRasterLimit + 1), small_png, 32), "capture_failed",
       too_large},
      {"text announced one byte over the text limit",
       testing::stall_in_body(
           fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nContent-Length: {}",
                       kTextLimit + 1),
           svg_at_limit, 64),
       "svg_too_large", svg_too_large},
      {"nothing sniffed, announced beyond every limit",
       testing::stall_in_body(png_head(kRasterLimit * 4), "", 0), "capture_failed", too_large},
      // Without an announced length the limits hold while receiving.
      {"raster chunked one byte over", testing::chunked(png_over, 1 << 16), "capture_failed",
       too_large},
      {"text chunked one byte over", testing::chunked(svg_over, 1 << 16, "image/svg+xml"),
       "svg_too_large", svg_too_large},
      {"text one byte over, honestly announced", testing::respond(200, svg_over, "image/svg+xml"),
       "svg_too_large", svg_too_large},
      // Exactly at the limit passes.
      {"raster exactly at the limit", testing::respond(200, png_at_limit, "image/png"), "", ""},
      {"text exactly at the limit, chunked",
       testing::chunked(svg_at_limit, 1 << 16, "image/svg+xml"), "", ""},
      // An announced length at the limit is no refusal: this body then
      // breaks off, which is a read failure.
      {"raster announced at the limit, cut short", testing::raw(png_head(kRasterLimit), small_png),
       "capture_failed", "file system error: "},
  };
  HostSession& session = host(15'000);
  int n = 0;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = fmt::format("/limit-{}", n++);
    server_.route(path, c.handler);
    sorted reply = session.send(capture_request(base_candidate(server_.url(path))));
    if (c.code.empty()) {
      EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
      continue;
    }
    auto [code, message] = failure(reply);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
  }
  EXPECT_EQ(items_in(inbox_).size(), 2u);
}

TEST_F(CaptureTest, OneBudgetCoversEveryAttempt) {
  const std::string png = testing::png_bytes(8, 8, 50, 60, 70);
  server_.route("/stall.png", testing::stall());
  server_.route("/stall-in-body.png", testing::stall_in_body(png_head(png.size()), png, 40));
  server_.route("/trickle.png",
                testing::trickle(png_head(png.size()), png, std::chrono::milliseconds(40)));
  server_.route("/fine.png", testing::respond(200, png, "image/png"));
  // The budget has to outlast this server's first bytes on a loaded machine,
  // where the serving thread can wait long for its turn: a head that misses
  // it turns the read failures below into failed requests, and an unread
  // request leaves the list of targets empty. The trickle (one byte per
  // 40 ms of a body of some hundred bytes) outlasts it however fast the machine.
  HostSession& session = host(5000);

  // A first URL that never answers uses up the budget: the next one is
  // never tried, and the reply names the budget, not the time-out.
  sorted c1 = base_candidate(server_.url("/fine.png"));
  c1["imageUrls"] = {{{"url", server_.url("/stall.png")}, {"source", "srcset"}}};
  auto [code1, message1] = failure(session.send(capture_request(c1)));
  EXPECT_EQ(code1, "capture_failed");
  EXPECT_EQ(message1, "invalid input: Capture download exceeded the 20 second budget");
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/stall.png"});

  // A body that stops, or arrives too slowly to finish within the budget,
  // is a failed read; the time-out covers the whole body, not just silence.
  for (const char* path : {"/stall-in-body.png", "/trickle.png"}) {
    SCOPED_TRACE(path);
    auto [code, message] =
        failure(session.send(capture_request(base_candidate(server_.url(path)))));
    EXPECT_EQ(code, "capture_failed");
    EXPECT_EQ(message.rfind("file system error: ", 0), 0u) << message;
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  }
  EXPECT_TRUE(items_in(inbox_).empty());
}

TEST_F(CaptureTest, RedirectsStayOnTheWebAndAreCounted) {
  const std::string png = testing::png_bytes(6, 6, 0, 128, 255);
  server_.route("/target.png", testing::respond(200, png, "image/png"));
  for (int i = 1; i <= 11; ++i) {
    server_.route(fmt::format("/hop{}", i),
                  testing::redirect(i == 1 ? "/target.png" : fmt::format("/hop{}", i - 1),
                                    i % 2 ? 302 : 301));
  }
  server_.route("/away-a", testing::redirect("file:///etc/hostname"));
  server_.route("/away-b",
                testing::redirect(fmt::format("ftp://127.0.0.1:{}/target.png", server_.port())));
  HostSession& session = host(10'000);

  // Ten redirects are followed (a relative Location among them).
  sorted ok = session.send(capture_request(base_candidate(server_.url("/hop10"))));
  EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
  auto items = items_in(inbox_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_url, server_.url("/hop10"));

  struct Refused {
    const char* path;
    const char* text;
  };
  for (const Refused& r :
       {Refused{"/hop11", "redirects"}, Refused{"/away-a", "file"}, Refused{"/away-b", "ftp"}}) {
    SCOPED_TRACE(r.path);
    auto [code, message] =
        failure(session.send(capture_request(base_candidate(server_.url(r.path)))));
    EXPECT_EQ(code, "capture_failed");
    EXPECT_EQ(message.rfind("network request failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(r.text), std::string::npos) << message;
  }
  // A refused redirect falls back to the next URL like any other failure.
  LoopbackServer log;
  log.route("/away.png", testing::redirect("file:///etc/hostname"));
  log.route("/again.png", testing::respond(200, png, "image/png"));
  sorted c = base_candidate(log.url("/never"));
  c["imageUrls"] = {{{"url", log.url("/away.png")}, {"source", "srcset"}}};
  c["currentSrc"] = log.url("/again.png");
  sorted reply = session.send(capture_request(c));
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(log.targets(), (std::vector<std::string>{"/away.png", "/again.png"}));
  // The same picture again, into the frame that holds it.
  EXPECT_TRUE(reply["nibbetId"].is_null());
  EXPECT_EQ(reply["duplicateOfNibbetId"], items[0].id) << reply.dump();
}

TEST_F(CaptureTest, TlsPeersMustBeTrustedBySystemStore) {
  // The server would hand out a picture to anyone who talked to it.
  testing::TlsLoopbackServer tls(testing::png_bytes(7, 7, 90, 0, 90));
  server_.route("/to-tls", testing::redirect(tls.url()));
  HostSession& session = host(10'000);
  for (const std::string& src : {tls.url(), server_.url("/to-tls")}) {
    SCOPED_TRACE(src);
    auto [code, message] = failure(session.send(capture_request(base_candidate(src))));
    EXPECT_EQ(code, "capture_failed");
    EXPECT_EQ(message.rfind("network request failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  }
  EXPECT_EQ(tls.connections(), 2);
  EXPECT_EQ(tls.requests(), 0);
  EXPECT_TRUE(items_in(inbox_).empty());
}

// --- destinations and duplicates ---------------------------------------------

TEST_F(CaptureTest, FilesIntoTheRequestedFramesAndReportsDuplicates) {
  const std::string a = frame("A");
  const std::string b = frame("B");
  const std::string c = frame("C");
  const std::string trashed = frame("Old");
  ASSERT_TRUE(core_->delete_frame_with_policy(trashed, 30));
  server_.route("/one.png", testing::respond(200, testing::png_bytes(5, 5, 1, 1, 1), "image/png"));
  server_.route("/two.png", testing::respond(200, testing::png_bytes(5, 5, 2, 2, 2), "image/png"));
  server_.route("/three.png",
                testing::respond(200, testing::png_bytes(5, 5, 3, 3, 3), "image/png"));
  HostSession& session = host();

  auto capture = [&](const std::string& path, const std::function<void(sorted&)>& frames) {
    sorted request = capture_request(base_candidate(server_.url(path)));
    frames(request);
    return session.send(request);
  };
  auto ids_of = [&](const std::string& frame_id) {
    std::vector<std::string> ids;
    for (const Nibbet& n : items_in(frame_id)) ids.push_back(n.id);
    return ids;
  };

  // Blank ids stand for the default frame, which gets the image once.
  sorted r1 = capture("/one.png", [](sorted& r) { r["frameIds"] = {"", "  "}; });
  ASSERT_EQ(r1.value("ok", false), true) << r1.dump();
  EXPECT_EQ(ids_of(inbox_), std::vector<std::string>{r1["nibbetId"]});

  // [A, A] files once; then [A, B] finds it in A and adds it to B.
  sorted r2 = capture("/two.png", [&](sorted& r) { r["frameIds"] = {a, a}; });
  ASSERT_EQ(r2.value("ok", false), true) << r2.dump();
  EXPECT_EQ(r2["nibbetIds"].size(), 1u);
  sorted r3 = capture("/two.png", [&](sorted& r) {
    r["frameIds"] = {a, b};
    r["frameId"] = c;
  });
  ASSERT_EQ(r3.value("ok", false), true) << r3.dump();
  EXPECT_EQ(r3["duplicateOfNibbetIds"], sorted::array({r2["nibbetId"]}));
  EXPECT_EQ(r3["duplicateOfNibbetId"], r2["nibbetId"]);
  EXPECT_EQ(r3["nibbetIds"], sorted::array({ids_of(b).at(0)}));
  EXPECT_TRUE(ids_of(c).empty()) << "frameId counts only without frameIds";

  // Already in every destination: nothing new, duplicates named.
  sorted r4 = capture("/two.png", [&](sorted& r) { r["frameIds"] = {b, a}; });
  ASSERT_EQ(r4.value("ok", false), true) << r4.dump();
  EXPECT_TRUE(r4["nibbetId"].is_null());
  EXPECT_TRUE(r4["nibbetIds"].is_null());
  EXPECT_TRUE(r4["thumbnailPath"].is_null());
  EXPECT_EQ(r4["duplicateOfNibbetIds"], sorted::array({ids_of(b).at(0), ids_of(a).at(0)}));

  // Several new frames in order; frameIds empty falls back to frameId.
  sorted r5 = capture("/three.png", [&](sorted& r) { r["frameIds"] = {c, inbox_, a}; });
  ASSERT_EQ(r5.value("ok", false), true) << r5.dump();
  ASSERT_EQ(r5["nibbetIds"].size(), 3u) << r5.dump();
  const std::vector<std::string> order = {c, inbox_, a};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto ids = ids_of(order[i]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), r5["nibbetIds"][i].get<std::string>()), ids.end())
        << i;
  }
  sorted r6 = capture("/one.png", [&](sorted& r) {
    r["frameIds"] = sorted::array();
    r["frameId"] = b;
  });
  ASSERT_EQ(r6.value("ok", false), true) << r6.dump();
  EXPECT_EQ(ids_of(b).size(), 2u);

  // Frames that do not exist, are in the trash, or carry a blank before a
  // real id fail before anything is downloaded.
  auto before = server_.targets().size();
  for (const std::string& bad : {trashed, " " + a, std::string("no-such-frame")}) {
    SCOPED_TRACE(bad);
    sorted r = capture("/one.png", [&](sorted& req) { req["frameIds"] = {a, bad}; });
    EXPECT_EQ(failure(r),
              std::make_pair(std::string("capture_failed"), std::string("Frame was not found")));
  }
  EXPECT_EQ(server_.targets().size(), before);
  EXPECT_EQ(ids_of(a).size(), 2u);
}

// The library folder moved while the host runs: a capture is refused before
// anything is downloaded, with our message, and nothing is made at the old
// path; the moved library keeps what was filed before.
TEST_F(CaptureTest, AMovedLibraryRefusesCapturesBeforeDownloading) {
  server_.route("/a.png",
                testing::respond(200, testing::png_bytes(6, 6, 10, 200, 10), "image/png"));
  server_.route("/b.png",
                testing::respond(200, testing::png_bytes(6, 6, 200, 10, 10), "image/png"));
  HostSession& session = host();
  sorted filed = session.send(capture_request(base_candidate(server_.url("/a.png"))));
  ASSERT_EQ(filed.value("ok", false), true) << filed.dump();

  const fs::path library = dir_ / "library";
  const fs::path moved = dir_ / "library-moved";
  fs::rename(library, moved);
  sorted refused = session.send(capture_request(base_candidate(server_.url("/b.png"))));
  auto [code, message] = failure(refused);
  EXPECT_EQ(code, "capture_failed");
  EXPECT_EQ(message,
            "The library folder was moved or removed while Nibbet was running; restart Nibbet to "
            "open it again");
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/a.png"});
  EXPECT_FALSE(fs::exists(library));
  host_.reset();
  core_.reset();
  EXPECT_FALSE(fs::exists(library));

  auto reopened = NibbetCore::from_paths(AppPaths(moved));
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto items = reopened->list_all_nibbets();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, filed["nibbetId"]);
  EXPECT_TRUE(fs::exists(moved / (*items)[0].original_path));
}

}  // namespace
}  // namespace nibbet
