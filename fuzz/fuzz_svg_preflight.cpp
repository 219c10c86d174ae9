// The whole check of a document before rendering, and the model behind the
// image budget and the font check for documents that pass it. A passing
// document relabelled for the renderer still passes and needs no second
// relabelling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/svg.hpp"
#include "nibbet/svg/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint32_t tiers[] = {640};
  if (!nibbet::svg::check_document(bytes, tiers)) return 0;
  auto model = nibbet::svg::model_document(nibbet::svg::skip_byte_order_marks(bytes));
  if (model) (void)nibbet::svg::drawn_pixels(*model);
  if (auto relabelled = nibbet::svg::label_images_by_content(bytes)) {
    if (!nibbet::svg::check_document(*relabelled, tiers)) __builtin_trap();
    if (nibbet::svg::label_images_by_content(*relabelled)) __builtin_trap();
    auto again = nibbet::svg::model_document(nibbet::svg::skip_byte_order_marks(*relabelled));
    if (model.has_value() != again.has_value()) __builtin_trap();
    if (model && nibbet::svg::drawn_pixels(*model) != nibbet::svg::drawn_pixels(*again)) {
      __builtin_trap();
    }
  }
  return 0;
}
