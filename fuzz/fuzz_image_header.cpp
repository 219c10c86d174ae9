// The signature test and the header reading that run on image bytes before
// any decoder does: they must hold for every input, and agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nibbet/media/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto raster = nibbet::media::sniff_raster(bytes);
  const auto format = nibbet::AssetFormat::detect(bytes);
  // A raster signature always wins over the text test.
  if (raster && (!format || format->raster_format() != raster)) std::abort();
  if (const auto head = nibbet::media::read_image_size(bytes)) {
    if (!raster || head->width == 0 || head->height == 0) std::abort();
    // What follows the header never changes the answer.
    std::string longer(bytes);
    longer.append("\xFF\xD9\x00\x00", 4);
    if (nibbet::media::read_image_size(longer) != head) std::abort();
  }
  // The sniff only looks at the first 32 bytes.
  if (size > nibbet::media::kSniffBytes &&
      nibbet::media::sniff_raster(bytes.substr(0, nibbet::media::kSniffBytes)) != raster) {
    std::abort();
  }
  return 0;
}
