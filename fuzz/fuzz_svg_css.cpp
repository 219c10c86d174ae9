// The CSS tokenizer and the style rules built on it, and the same text as the
// document walk meets it inside a style element: alone it gets the verdict
// of the style rules, and wrapped around a nested style element it is always
// refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nibbet/svg.hpp"
#include "nibbet/svg/css.hpp"
#include "nibbet/svg/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nibbet::svg::css::Tokenizer t(text);
  // Every token but the last consumes input.
  for (std::size_t i = 0; i <= 4 * size + 1; ++i) {
    if (t.next().kind == nibbet::svg::css::TokenKind::Eof) break;
  }
  const bool passes = nibbet::svg::validate_css(text).has_value();
  (void)nibbet::svg::font_families(text);

  // Text that is character data as it stands.
  if (text.find_first_of("<&") != std::string_view::npos) return 0;
  if (text.find("]]>") != std::string_view::npos) return 0;
  const std::string open = "<svg xmlns=\"http://www.w3.org/2000/svg\"><style>";
  const std::string close = "</style></svg>";
  if (nibbet::svg::preflight(open + std::string(text) + close).has_value() != passes) {
    __builtin_trap();
  }
  const auto half = text.substr(0, size / 2);
  const auto rest = text.substr(size / 2);
  const std::string nested =
      open + std::string(half) + "<style></style>" + std::string(rest) + "</style></svg>";
  if (nibbet::svg::preflight(nested).has_value()) __builtin_trap();
  return 0;
}
