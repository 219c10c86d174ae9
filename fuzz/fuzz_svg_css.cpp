// The CSS tokenizer and the style rules built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/svg.hpp"
#include "nibbet/svg_css.hpp"
#include "nibbet/svg_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nibbet::svg::css::Tokenizer t(text);
  // Every token but the last consumes input.
  for (std::size_t i = 0; i <= 4 * size + 1; ++i) {
    if (t.next().kind == nibbet::svg::css::TokenKind::Eof) break;
  }
  (void)nibbet::svg::validate_css(text);
  (void)nibbet::svg::font_families(text);
  return 0;
}
