// Parses arbitrary bytes as a URL, and as a reference relative to a base when
// the bytes hold a NUL (base before it, reference after). Every URL that parses
// must read back from its own text as the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nibbet/base/url.hpp"

namespace {

void check_round_trip(const nibbet::url::Url& url) {
  auto again = nibbet::url::parse(url.href());
  if (!again || again->href() != url.href() || again->host() != url.host() ||
      again->path() != url.path() || again->query() != url.query() ||
      again->fragment() != url.fragment() || again->host_kind() != url.host_kind()) {
    std::abort();
  }
  // The components are views into the text; the text starts with the scheme.
  if (url.href().substr(0, url.scheme().size() + 1) != std::string(url.scheme()) + ":") {
    std::abort();
  }
  (void)url.origin();
  (void)url.path_segments();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto url = nibbet::url::parse(bytes)) check_round_trip(*url);

  std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) {
    if (auto base = nibbet::url::parse(bytes.substr(0, nul))) {
      if (auto url = nibbet::url::parse(bytes.substr(nul + 1), &*base)) check_round_trip(*url);
    }
  }
  return 0;
}
