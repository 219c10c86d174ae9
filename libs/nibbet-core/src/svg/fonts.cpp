// The font fingerprint: the renderer, its version and the files of every
// font folder, hashed, so that a rendering cached under one set of fonts is
// not served after the fonts changed.

#include "nibbet/svg/fonts.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <librsvg/rsvg.h>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/hashing.hpp"
#include "nibbet/svg/records.hpp"

namespace nibbet::svg {

namespace {

// Changes whenever the way fonts are chosen, or warned about, changes: a
// rendering kept under the old policy carries the old warnings. 2: text
// without a family of its own no longer warns.
constexpr int kFontPolicyRevision = 2;
constexpr int kMaxScanDepth = 8;

void scan(const std::filesystem::path& folder, int depth, std::vector<std::string>& lines) {
  if (depth > kMaxScanDepth) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      scan(path, depth + 1, lines);
      continue;
    }
    lines.push_back(fmt::format("{}:{}:{}.{:09}", display_path(path),
                                static_cast<std::uint64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec)));
  }
}

}  // namespace

std::string font_fingerprint_text() {
  std::vector<std::string> lines;
  for (const char* folder :
       {"/System/Library/Fonts", "/Library/Fonts", "/usr/share/fonts", "/usr/local/share/fonts"}) {
    scan(folder, 0, lines);
  }
  if (const char* home = std::getenv("HOME")) {
    scan(std::filesystem::path(home) / "Library/Fonts", 0, lines);
    scan(std::filesystem::path(home) / ".local/share/fonts", 0, lines);
  }
  std::sort(lines.begin(), lines.end());
  std::string text =
      fmt::format("nibbet-svg librsvg-{}.{}.{} font-policy-{}\n", LIBRSVG_MAJOR_VERSION,
                  LIBRSVG_MINOR_VERSION, LIBRSVG_MICRO_VERSION, kFontPolicyRevision);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return text;
}

const std::string& font_fingerprint() {
  static std::once_flag once;
  static std::string value;
  std::call_once(once, [] { value = hashing::sha256_hex(font_fingerprint_text()); });
  return value;
}

RenderWarning font_substitution_warning() {
  return RenderWarning{"font_substitution",
                       "An unavailable font was replaced with an installed fallback. The original "
                       "SVG is unchanged."};
}

}  // namespace nibbet::svg
