// The whole check of a document before rendering, and the model behind the
// image budget and the font check for documents that pass it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/svg.hpp"
#include "nibbet/svg_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint32_t tiers[] = {640};
  if (!nibbet::svg::check_document(bytes, tiers)) return 0;
  auto model = nibbet::svg::model_document(nibbet::svg::skip_byte_order_marks(bytes));
  if (model) (void)nibbet::svg::drawn_pixels(*model);
  return 0;
}
