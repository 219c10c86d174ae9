// The strict JSON reader and the record readers built on it, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nibbet/base/json.hpp"
#include "nibbet/store/models.hpp"
#include "nibbet/svg/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nibbet::json::parse(text);
  if (!value) return 0;
  // Whatever was read must write back without throwing, invalid UTF-8 or not.
  (void)nibbet::json::dump(nibbet::json::to_dom(*value));
  if (auto filter = nibbet::read_nibbet_filter(*value)) {
    (void)nibbet::json::dump(nibbet::to_json(*filter));
    if (filter->color) (void)filter->color->lab();
  }
  (void)nibbet::svg_worker::read_response(*value);
  (void)nibbet::svg_worker::read_request(*value);
  return 0;
}
