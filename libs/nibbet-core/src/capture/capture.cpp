/*
 * Turns one capture request into stored nibbets. capture_nibbet settles the destination frames
 * first, then scores the candidate's image addresses and downloads them best first until one
 * yields bytes of a detected format, which go to the store in a single insert. A Download sink
 * bounds each body while the HTTP client feeds it, and all attempts share one deadline. Frame
 * lookups come before the download, so a bad frame id costs no network traffic.
 */
#include "nibbet/capture/capture.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "nibbet/base/logging.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/capture/http_client.hpp"
#include "nibbet/media/media.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/import.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {

namespace capture {

namespace {

// The terms are simply added up. A "srcset" PNG on the CDN with width 736 scores 1500 + 1000 +
// 5000 + 7360 = 14,860, and an "/originals/" path would lift that by 100,000.
constexpr std::int64_t kDirectImageBonus = 1000;
constexpr std::int64_t kCdnOriginalsBonus = 100'000;
constexpr std::int64_t kCdnHostBonus = 5000;
constexpr std::int64_t kLinkedPagePenalty = 10'000;
// Wider images count as this wide, so the width term tops out at 10,000 * 10 = 100,000, no more
// than the originals bonus.
constexpr std::int64_t kWidthCap = 10'000;
constexpr std::int64_t kPerPixel = 10;
constexpr double kPerDensity = 1000;

// Names match exactly, case included, and an unknown one gets 750. The spread is only 750 points,
// worth 75 pixels of width, so the source mostly decides between otherwise similar addresses.
std::int64_t base_score(std::string_view source) {
  if (source == "srcset") return 1500;
  if (source == "currentSrc") return 1200;
  if (source == "src") return 1100;
  if (source == "sourceUrl" || source == "linkedImage") return 1000;
  if (source == "poster" || source == "openGraph" || source == "background") return 900;
  return 750;
}

using text::ascii_lower;

// Signed overflow would be undefined behaviour, so the builtin reports it instead. It can only
// happen when both operands have the same sign, which is why the sign of b alone picks the end.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Halves away from zero; saturating at the ends; not-a-number gives 0.
std::int64_t density_term(double density) {
  // A density of 2 gives 2000 points, as much as 200 pixels of width.
  double scaled = density * kPerDensity;
  if (std::isnan(scaled)) return 0;
  // The literal is 2^63, because the largest int64 has no exact double. Values from there up,
  // infinity included, must be caught before the cast, which is undefined for anything out of
  // range.
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(scaled));
}

// "736x" names a width of 736 on the CDN; so do "+736x" and "-5x" (which
// clamps to nothing). A bare "x", "+x" or "-x" names none.
std::optional<std::int64_t> segment_width(std::string_view segment) {
  // The length check also leaves number with at least one character, which front() below needs.
  if (segment.size() < 2 || segment.back() != 'x') return std::nullopt;
  std::string_view number = segment.substr(0, segment.size() - 1);
  bool negative = false;
  // The sign is taken off by hand: from_chars accepts no plus, and no minus for an unsigned type.
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  // After one sign only digits may follow, so "+-5x" and "12ax" name no width.
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed as unsigned first, so that the one negative value without a
  // positive twin (the lowest i64) still counts.
  std::uint64_t magnitude = 0;
  // With only digits left, the failure that remains is a number too large for 64 bits.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // max + 1 is the magnitude of the lowest i64. It gets its own return because it does not fit the
  // signed type and so cannot be cast and then negated.
  if (magnitude > max + 1) return std::nullopt;
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

bool on_image_cdn(const url::Url& parsed) {
  auto host = parsed.host();
  return host && host->ends_with(kImageCdnDomain);
}

}  // namespace

// Carries no width or density, so such an entry can earn a width term only from a CDN path.
ScoredCaptureUrl ScoredCaptureUrl::legacy(std::string_view url, std::string_view source) {
  return ScoredCaptureUrl{std::nullopt, std::nullopt, std::string(url), std::string(source)};
}

// Keeps the page's own width and density for scoring; the descriptor text is not carried over.
ScoredCaptureUrl ScoredCaptureUrl::from(const ImageUrlCandidate& candidate) {
  return ScoredCaptureUrl{candidate.width, candidate.density, candidate.url, candidate.source};
}

// Looks at the last path segment only, ignoring case: "/a/Photo.JPG" matches and
// "/a/photo.png.html" does not. A segment without a dot is compared whole.
bool direct_image_url(const url::Url& parsed) {
  std::string_view path = parsed.path();
  std::size_t slash = path.rfind('/');
  std::string last = ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::size_t dot = last.rfind('.');
  std::string_view extension =
      dot == std::string::npos ? std::string_view(last) : std::string_view(last).substr(dot + 1);
  for (std::string_view known : {"bmp", "gif", "jpg", "png", "svg", "avif", "jpeg", "webp"}) {
    if (extension == known) return true;
  }
  return false;
}

// Gives nothing for text that is blank, does not parse or is not http(s). The result keeps the
// trimmed text rather than the parsed form, so later duplicate checks compare addresses as they
// were written.
std::optional<ValidScoredCaptureUrl> ScoredCaptureUrl::valid(ScoredCaptureUrl input) {
  std::string trimmed = text::trim(input.url);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = url::parse(trimmed);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;

  std::int64_t score = base_score(input.source);
  if (input.source == "sourceUrl" || input.source == "linkedImage") {
    // A page that links an SVG file is linking the drawing itself.
    if (ascii_lower(parsed->path()).ends_with(".svg")) {
      // This fixed score replaces the sum: no bonus, width or density is added to it.
      return ValidScoredCaptureUrl{std::move(trimmed), kLinkedSvgScore};
    }
  }
  bool direct = direct_image_url(*parsed);
  bool cdn = on_image_cdn(*parsed);
  if (direct) score += kDirectImageBonus;
  if (cdn && parsed->path().find("/originals/") != std::string_view::npos) {
    score += kCdnOriginalsBonus;
  }
  // Adds to the originals bonus, so an original on the CDN gains 105,000 from the two together.
  if (cdn) score += kCdnHostBonus;
  // A link to a page rather than to an image is the weakest guess.
  if (input.source == "sourceUrl" && !direct && !cdn) score -= kLinkedPagePenalty;

  // A width the page gave wins over the path, even when it is zero or negative.
  std::optional<std::int64_t> width = input.width;
  if (!width && cdn) {
    for (std::string_view segment : parsed->path_segments()) {
      // The assignment is intended: the first segment that names a width ends the search, so
      // "/736x/ab/c.jpg" gives 736 and 7360 points.
      if ((width = segment_width(segment))) break;
    }
  }
  // Clamping before multiplying keeps the sum small and turns a negative width into 0. Density has
  // no such cap, so only its addition has to saturate.
  score += std::clamp<std::int64_t>(width.value_or(0), 0, kWidthCap) * kPerPixel;
  if (input.density) score = saturating_add(score, density_term(*input.density));
  return ValidScoredCaptureUrl{std::move(trimmed), score};
}

// The order of insertion matters, because it decides between equal scores: the listed image URLs
// come first, then currentSrc, sourceUrl and src.
Result<std::vector<std::string>> ranked_capture_urls(const ImageCandidate& candidate) {
  std::vector<ScoredCaptureUrl> inputs;
  if (candidate.image_urls) {
    for (const ImageUrlCandidate& entry : *candidate.image_urls) {
      inputs.push_back(ScoredCaptureUrl::from(entry));
    }
  }
  if (candidate.current_src)
    inputs.push_back(ScoredCaptureUrl::legacy(*candidate.current_src, "currentSrc"));
  if (candidate.source_url)
    inputs.push_back(ScoredCaptureUrl::legacy(*candidate.source_url, "sourceUrl"));
  inputs.push_back(ScoredCaptureUrl::legacy(candidate.src, "src"));

  std::vector<ValidScoredCaptureUrl> scored;
  for (ScoredCaptureUrl& input : inputs) {
    if (auto v = ScoredCaptureUrl::valid(std::move(input))) scored.push_back(std::move(*v));
  }
  // The sort must be stable to keep that insertion order among equals.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  std::vector<std::string> ranked;
  for (ValidScoredCaptureUrl& v : scored) {
    // The list is already sorted, so the copy of a repeated address that stays is the one with the
    // highest score.
    if (std::find(ranked.begin(), ranked.end(), v.url) == ranked.end()) {
      ranked.push_back(std::move(v.url));
    }
  }
  // Reached when each address was rejected, for instance when a page offers only a "data:" source.
  if (ranked.empty()) return fail(CoreError::unsupported_image_source());
  return ranked;
}

// Reads the environment on each call. "5000" means five seconds if that is below the default,
// while "5s", "0" and "-1" leave the default in force.
std::chrono::milliseconds download_budget() {
  const char* text = std::getenv(kBudgetOverrideVariable);
  if (!text || *text == '\0') return kDownloadBudget;
  std::string_view value(text);
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Only ever shorter: the variable cannot lift the limit.
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0 ||
      ms >= kDownloadBudget.count()) {
    return kDownloadBudget;
  }
  return std::chrono::milliseconds(ms);
}

namespace {

// One download's body, held to its limit while it arrives: the announced
// length is checked first, the leading bytes then choose the limit, and at
// most one byte beyond the limit is ever kept.
class Download final : public http::ResponseSink {
 public:
  // The kind of content is still unknown here, so only kMaxDownloadBytes can be applied;
  // choose_limit compares the announced length again once the kind is known. A missing length
  // passes.
  Status on_head(const http::ResponseHead& head) override {
    announced_ = head.content_length;
    if (announced_ && *announced_ > kMaxDownloadBytes) return fail(CoreError::download_too_large());
    return {};
  }

  Status on_body(std::string_view chunk) override {
    if (!limit_) {
      // While limit_ is unset bytes_ is shorter than kSniffBytes, so the subtraction cannot wrap.
      std::size_t take = std::min(chunk.size(), kSniffBytes - bytes_.size());
      bytes_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      // Still short of the sniff length means the whole chunk was taken, so nothing is lost by
      // returning.
      if (bytes_.size() < kSniffBytes) return {};
      NIBBET_TRY(choose_limit());
    }
    // The extra byte is what reveals an overrun. With a limit of 10 and 8 bytes held, a chunk of 5
    // adds 3, and 11 > 10 fails. This relies on both limits being no smaller than the sniff
    // length.
    std::size_t room = *limit_ + 1 - bytes_.size();
    bytes_.append(chunk.substr(0, std::min(room, chunk.size())));
    if (bytes_.size() > *limit_) return fail(too_large());
    return {};
  }

  // The body ended; a body shorter than the sniff still gets its limit.
  Status finish() {
    if (!limit_) NIBBET_TRY(choose_limit());
    return {};
  }

  // Empties the sink, so call it once, after finish has succeeded.
  std::string take_bytes() { return std::move(bytes_); }

 private:
  // raster_ has to be set before the length check, because too_large chooses its error by it.
  Status choose_limit() {
    raster_ = media::sniff_raster(bytes_).has_value();
    limit_ = raster_ ? kMaxDownloadBytes : kMaxTextDownloadBytes;
    if (announced_ && *announced_ > *limit_) return fail(too_large());
    return {};
  }

  // Content not recognised as raster is held to the text limit and reported as an SVG that is too
  // large.
  CoreError too_large() const {
    return raster_ ? CoreError::download_too_large() : CoreError(SvgError::too_large());
  }

  std::optional<std::uint64_t> announced_;
  // Unset until the leading bytes have been sniffed, which is also how on_body and finish tell the
  // two phases apart.
  std::optional<std::size_t> limit_;
  bool raster_ = false;
  std::string bytes_;
};

// url is the ranked text that worked, not the address reached after redirects.
struct Downloaded {
  std::string url;
  std::string bytes;
  AssetFormat format;
};

// Tries the ranked texts in order; only the last failure is kept.
Result<Downloaded> download_first(const http::Client& client,
                                  const std::vector<std::string>& ranked) {
  using std::chrono::steady_clock;
  // One deadline covers the whole list: if the budget is 20 seconds and the first address used 15,
  // the rest share 5.
  const auto deadline = steady_clock::now() + download_budget();
  std::optional<CoreError> last;
  for (const std::string& text : ranked) {
    auto parsed = url::parse(text);
    if (!parsed) {
      last = std::move(parsed).error();
      continue;
    }
    auto now = steady_clock::now();
    // Once time is up this error takes the place of an earlier attempt's failure.
    if (now >= deadline) {
      return fail(CoreError::invalid_input("Capture download exceeded the 20 second budget"));
    }
    // Each attempt needs a new sink, since the old one still holds its bytes and limit.
    Download body;
    Status got = client.get(*parsed, http::request_timeout(deadline - now), body);
    if (got) got = body.finish();
    if (got) {
      std::string bytes = body.take_bytes();
      // An unrecognised format counts as a failed attempt, so a web page served with status 200
      // leads on to the next address.
      auto format = AssetFormat::detect(bytes);
      if (format) return Downloaded{text, std::move(bytes), *format};
      got = std::unexpected(std::move(format).error());
    }
    logging::info("capture download failed", {{"url", text}, {"error", got.error().message()}});
    // Moves the error out, so it has to come after the log line that reads it.
    last = std::move(got).error();
  }
  // The ranking never hands over an empty list; this only keeps the type whole.
  if (!last) return fail(CoreError::unsupported_image_source());
  return fail(std::move(*last));
}

}  // namespace

Result<CaptureNibbetResponse> capture_nibbet(const Store& store, const http::Client& client,
                                             CaptureNibbetRequest request) {
  if (request.type != kMessageType) {
    return fail(CoreError::invalid_input("unsupported capture message type"));
  }
  // Refused before anything is downloaded.
  NIBBET_TRY(store.check_writes());
  // A non-empty frame_ids wins over frame_id; an empty list counts as not given.
  std::vector<std::string> requested;
  if (request.frame_ids && !request.frame_ids->empty()) {
    requested = std::move(*request.frame_ids);
  } else if (request.frame_id) {
    requested.push_back(std::move(*request.frame_id));
  }

  // Made even when no requested id needs it, so a capture can always land.
  NIBBET_ASSIGN(std::string default_id, store.default_frame_id());
  std::vector<std::string> destinations;
  for (std::string& id : requested) {
    // A blank id stands for the default frame. Trimming is only the test; any other id is used as
    // written.
    std::string resolved = text::trim(id).empty() ? default_id : std::move(id);
    // Compared after blanks are resolved, so a blank id and the default's own id make one
    // destination.
    if (std::find(destinations.begin(), destinations.end(), resolved) != destinations.end())
      continue;
    // Called only for its failure: one frame that cannot be fetched refuses the whole capture.
    NIBBET_TRY(store.get_frame(resolved));
    destinations.push_back(std::move(resolved));
  }
  if (destinations.empty()) {
    NIBBET_TRY(store.get_frame(default_id));
    destinations.push_back(default_id);
  }

  NIBBET_ASSIGN(std::vector<std::string> ranked, ranked_capture_urls(request.candidate));
  NIBBET_ASSIGN(Downloaded download, download_first(client, ranked));

  ImageCandidate& candidate = request.candidate;
  NewNibbetAsset asset;
  asset.bytes = std::move(download.bytes);
  // alt is used only when title is absent; a title that is present but empty still wins.
  asset.title = candidate.title ? std::move(candidate.title) : std::move(candidate.alt);
  asset.note = std::move(request.note);
  asset.source_url = std::move(download.url);
  asset.page_url = std::move(candidate.page_url);
  asset.site_name = std::move(candidate.site_name);
  asset.captured_from = std::move(candidate.source);
  asset.format = download.format;
  // The import pipeline releases the image library's per-thread state after
  // each staging, which crashes in a process that never started the library;
  // a host whose first capture is an SVG would be such a process.
  if (!thumbnails::ensure_vips()) return fail(ImageError{"the image library could not be started"});
  std::vector<std::string> tags =
      request.tags ? std::move(*request.tags) : std::vector<std::string>{};
  NIBBET_ASSIGN(
      MembershipBatchResult filed,
      store.insert_nibbets_from_asset(destinations, std::move(asset), tags, /*allow_link=*/true));

  // One capture can create nibbets in some frames and find existing ones in others, so both halves
  // of the reply may be filled. ok is true even if nothing new was created.
  CaptureNibbetResponse reply;
  reply.request_id = std::move(request.request_id);
  reply.ok = true;
  if (!filed.created.empty()) {
    reply.nibbet_id = filed.created.front().id;
    reply.thumbnail_path = filed.created.front().thumbnail_path;
    // The list is made only when it has entries; otherwise it stays absent rather than empty.
    reply.nibbet_ids.emplace();
    for (const Nibbet& n : filed.created) reply.nibbet_ids->push_back(n.id);
  }
  if (!filed.existing.empty()) {
    reply.duplicate_of_nibbet_id = filed.existing.front().nibbet_id;
    reply.duplicate_of_nibbet_ids.emplace();
    for (const ExistingMembership& m : filed.existing) {
      reply.duplicate_of_nibbet_ids->push_back(m.nibbet_id);
    }
  }
  return reply;
}

CaptureNibbetResponse capture_error_response(std::string request_id, std::string code,
                                             std::string message) {
  CaptureNibbetResponse reply;
  reply.request_id = std::move(request_id);
  reply.ok = false;
  reply.error = CaptureError{std::move(code), std::move(message)};
  return reply;
}

}  // namespace capture

}  // namespace nibbet
