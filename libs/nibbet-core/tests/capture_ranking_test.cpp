// Scores and order of a captured image's candidate URLs, including the CDN
// rules that no loopback server can stand in for.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/capture/capture.hpp"
#include "nibbet/capture/http_client.hpp"

namespace nibbet::capture {
namespace {

// One row of the score table. An empty width or density means the page gave none, and an empty
// score means valid() has to refuse the URL.
struct ScoreCase {
  const char* url;
  const char* source;
  std::optional<std::int64_t> width;
  std::optional<double> density;
  std::optional<std::int64_t> score;  // none: unusable
};

// A score is a sum: a base for the source kind (srcset 1500, src 1100, poster 900, an unlisted
// kind 750), 1000 for an image extension, then the size. A width counts ten per pixel within 0 to
// 10000, so 1200 gives 1500 + 1000 + 12000 = 14500. A density counts a thousandfold, rounded:
// 0.0025 gives 2.5, hence 903. A sourceUrl starts at 1000 and loses 10000 when it looks like no
// image. A CDN host adds 5000 and lifts that penalty, and the first usable size segment of its
// path counts only when no width is given.
TEST(CaptureRanking, ScoresOfSingleInputs) {
  const std::vector<ScoreCase> cases = {
      {"https://a.example/photo.JPG", "srcset", 1200, {}, 14500},
      {"https://a.example/p.png", "srcset", 50000, {}, 1500 + 1000 + 100000},
      {"https://a.example/p.png", "srcset", -20, {}, 2500},
      {"https://a.example/p.png", "srcset", 10001, {}, 2500 + 100000},
      {"https://a.example/view", "src", {}, {}, 1100},
      {"https://a.example/p.webp", "src", {}, 2.0, 4100},
      {"https://a.example/view", "poster", {}, 0.0025, 903},
      {"https://a.example/view", "poster", {}, -1.5, 900 - 1500},
      {"https://a.example/view", "sourceUrl", {}, {}, -9000},
      {"https://a.example/p.png", "sourceUrl", {}, {}, 2000},
      {"https://a.example/Drawing.SVG", "linkedImage", {}, {}, kLinkedSvgScore},
      {"https://a.example/d.svg?x=.png#f", "sourceUrl", {}, {}, kLinkedSvgScore},
      // Only the linking kinds get the SVG score; src gets the image bonus.
      {"https://a.example/d.svg", "src", {}, {}, 2100},
      {"https://a.example/d.svg", "SRCSET", {}, {}, 1750},
      {"https://a.example/d", "mystery", {}, {}, 750},
      // The CDN: every sub-domain and the bare name, compared at the end of the host.
      {"https://i.pinimg.com/originals/ab/cd.html", "linkedImage", {}, {}, 106000},
      {"https://pinimg.com/736x/ab/cd", "src", {}, {}, 1100 + 5000 + 7360},
      {"https://i.pinimg.com/736x/ab/cd.jpg", "src", {}, {}, 1100 + 5000 + 7360 + 1000},
      {"https://i.pinimg.com/x/+x/-x/x236x/236x/564x/a", "src", {}, {}, 1100 + 5000 + 2360},
      {"https://i.pinimg.com/+300x/a", "src", {}, {}, 1100 + 5000 + 3000},
      {"https://i.pinimg.com/-300x/600x/a", "src", {}, {}, 1100 + 5000},
      {"https://i.pinimg.com/99999999999999999999x/600x/a", "src", {}, {}, 1100 + 5000 + 6000},
      {"https://i.pinimg.com/736X/a", "src", {}, {}, 6100},
      {"https://i.pinimg.com/736x/a", "src", 100, {}, 1100 + 5000 + 1000},
      {"https://notpinimg.com/736x/a", "src", {}, {}, 1100 + 5000 + 7360},
      {"https://i.pinimg.com/a/Originals/b", "src", {}, {}, 6100},
      {"https://i.pinimg.com/view", "sourceUrl", {}, {}, 6000},
      {"https://pinimg.com.example/736x/view", "sourceUrl", {}, {}, -9000},
      // Not usable.
      {"data:image/png;base64,AAAA", "src", {}, {}, {}},
      {"ftp://a.example/p.png", "background", {}, {}, {}},
      {"/relative.png", "src", {}, {}, {}},
      {" \t ", "src", {}, {}, {}},
      {"http://[::1", "src", {}, {}, {}},
  };
  // Among the CDN rows, x236x and a number too big for the integer are passed over and the search
  // goes on, while -300x is taken as a size worth nothing and ends it, so the 600x after it adds
  // nothing.
  for (const ScoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.source);
    // The kind is matched by its exact text, which is why SRCSET falls to the base of 750 instead
    // of 1500.
    ScoredCaptureUrl input = ScoredCaptureUrl::legacy(c.url, c.source);
    input.width = c.width;
    input.density = c.density;
    auto valid = ScoredCaptureUrl::valid(input);
    // This has to be an ASSERT: once both sides agree, a valid result means c.score holds a value
    // and can be dereferenced below.
    ASSERT_EQ(valid.has_value(), c.score.has_value());
    if (valid) {
      EXPECT_EQ(valid->score, *c.score);
    }
  }
}

// The density is multiplied by 1000 before it becomes an integer, so 1e300 lies far outside 64
// bits. The conversion and the sum after it both have to stop at the limits, since signed overflow
// is undefined behaviour.
TEST(CaptureRanking, ExtremeDensitiesSaturateInsteadOfWrapping) {
  ScoredCaptureUrl big = ScoredCaptureUrl::legacy("https://a.example/p.png", "srcset");
  big.density = 1e300;
  // The size part is already the maximum here, so adding the 2500 of base and image bonus must
  // leave it there.
  EXPECT_EQ(ScoredCaptureUrl::valid(big)->score, std::numeric_limits<std::int64_t>::max());
  big.density = -1e300;
  // The size part stops at the minimum first and the 2500 is added afterwards, which is why the
  // result lies just above the limit.
  EXPECT_EQ(ScoredCaptureUrl::valid(big)->score, std::numeric_limits<std::int64_t>::min() + 2500);
  big.density = std::numeric_limits<double>::quiet_NaN();
  // Not-a-number has no integer value, so it counts as a size of zero and only 1500 + 1000 remain.
  EXPECT_EQ(ScoredCaptureUrl::valid(big)->score, 2500);
}

// The text after the last dot of the last path segment decides, in any letter case; a segment
// without a dot is compared whole, so a bare "png" counts. A closing slash leaves the last segment
// empty, the query is not looked at, and %2E is not decoded into a dot.
TEST(CaptureRanking, DirectImageUrlLooksOnlyAtTheLastSegment) {
  struct Case {
    const char* url;
    bool direct;
  };
  for (const Case& c : std::vector<Case>{{"https://a.example/x.AVIF", true},
                                         {"https://a.example/png", true},
                                         {"https://a.example/img.png/", false},
                                         {"https://a.example/img.png/view", false},
                                         {"https://a.example/a%2Epng", false},
                                         {"https://a.example/view?f=a.png", false},
                                         {"https://a.example/a.tar.gz", false},
                                         {"https://a.example/a.b.jpeg", true}}) {
    SCOPED_TRACE(c.url);
    auto parsed = url::parse(c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(direct_image_url(*parsed), c.direct);
  }
}

TEST(CaptureRanking, RankedListKeepsTheBestCopyOfEachText) {
  ImageCandidate c;
  // Differs from current_src only by the blanks around it, so the two must fall together into one
  // entry once trimmed.
  c.src = " https://a.example/same.png ";
  c.current_src = "https://a.example/same.png";
  c.source_url = "https://a.example/article";
  c.image_urls = std::vector<ImageUrlCandidate>{
      {"https://a.example/same.png", "srcset", std::nullopt, 10, std::nullopt},
      {"HTTPS://A.EXAMPLE/same.png", "srcset", std::nullopt, 10, std::nullopt},
      {"https://i.pinimg.com/originals/x.jpg", "openGraph", std::nullopt, std::nullopt,
       std::nullopt},
  };
  auto ranked = ranked_capture_urls(c);
  ASSERT_TRUE(ranked);
  // Equality is that of the text, so the HTTPS spelling stays as an entry of its own. It has the
  // same inputs as the lower-case srcset copy and follows it in input order; had a lower-scoring
  // copy of same.png been kept, the HTTPS one would come first. The article page scores lowest but
  // stays in the list.
  EXPECT_EQ(*ranked, (std::vector<std::string>{
                         "https://i.pinimg.com/originals/x.jpg", "https://a.example/same.png",
                         "HTTPS://A.EXAMPLE/same.png", "https://a.example/article"}));

  // A blob URL and a blank text are both unusable. With nothing left to try the caller gets an
  // error, not an empty list.
  ImageCandidate none;
  none.src = "blob:https://a.example/123";
  none.current_src = "   ";
  auto empty = ranked_capture_urls(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::UnsupportedImageSource);
}

// An override counts only if the whole text is a positive number below the default of 20000 ms.
// Thus 250 is taken, 60000 is not, and 12abc is refused outright instead of being read as 12.
TEST(CaptureBudget, OverrideOnlyShortensAndTimeoutsAreNeverZero) {
  struct Case {
    const char* value;
    long ms;
  };
  for (const Case& c : std::vector<Case>{{"", 20000},
                                         {"250", 250},
                                         {"0", 20000},
                                         {"-5", 20000},
                                         {"60000", 20000},
                                         {"12abc", 20000}}) {
    SCOPED_TRACE(c.value);
    ::setenv(kBudgetOverrideVariable, c.value, 1);
    // The variable is read at each call, so every row takes effect without a new process.
    EXPECT_EQ(download_budget().count(), c.ms);
  }
  ::unsetenv(kBudgetOverrideVariable);
  EXPECT_EQ(download_budget(), kDownloadBudget);

  using namespace std::chrono_literals;
  // Zero would mean no limit at all to the HTTP library.
  EXPECT_EQ(http::request_timeout(0ns).count(), 1);
  EXPECT_EQ(http::request_timeout(-5ms).count(), 1);
  EXPECT_EQ(http::request_timeout(1us).count(), 1);
  // Parts of a millisecond round up, so 1500 µs become 2 ms; cutting them off would turn the 1 µs
  // above into the zero that must not occur.
  EXPECT_EQ(http::request_timeout(1500us).count(), 2);
  EXPECT_EQ(http::request_timeout(20s).count(), 20000);
}

}  // namespace
}  // namespace nibbet::capture
