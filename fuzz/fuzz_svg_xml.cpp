// The XML pull reader, with attribute reading and unescaping on every tag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/svg/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nibbet::svg::xml::Reader reader(text);
  // Every event consumes input, so this many calls always reach the end.
  for (std::size_t i = 0; i <= size + 1; ++i) {
    auto e = reader.next();
    if (!e || e->kind == nibbet::svg::xml::EventKind::End) break;
    if (e->kind == nibbet::svg::xml::EventKind::StartTag ||
        e->kind == nibbet::svg::xml::EventKind::EmptyTag) {
      if (auto attrs = nibbet::svg::xml::parse_attributes(e->text)) {
        for (const auto& a : *attrs) (void)nibbet::svg::xml::unescape(a.value);
      }
    }
  }
  return 0;
}
