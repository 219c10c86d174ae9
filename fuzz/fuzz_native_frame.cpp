// Feeds arbitrary bytes to the native-messaging frame reader as if they came
// from the browser, and checks that every message it accepts is written back
// in a form that reads again and writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nibbet/host/native_messaging.hpp"

namespace {

using nibbet::host::native_messaging::MemoryReader;
using nibbet::host::native_messaging::StringWriter;

void check_round_trip(const nibbet::json::sorted& value) {
  StringWriter first;
  auto written = nibbet::host::native_messaging::write_message(first, value);
  if (!written) {
    // Only a value whose written form outgrew the limit may be refused.
    if (written.error().kind() !=
            nibbet::host::native_messaging::ProtocolError::Kind::MessageTooLarge ||
        !first.bytes.empty()) {
      __builtin_trap();
    }
    return;
  }
  MemoryReader again(first.bytes);
  auto reread = nibbet::host::native_messaging::read_message(again);
  if (!reread || !*reread) __builtin_trap();
  StringWriter second;
  if (!nibbet::host::native_messaging::write_message(second, **reread) ||
      second.bytes != first.bytes) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first pass takes the input whole, the second in small pieces: both
  // must see the same messages.
  MemoryReader whole(bytes);
  MemoryReader pieces(bytes, 3);
  for (;;) {
    auto a = nibbet::host::native_messaging::read_message(whole);
    auto b = nibbet::host::native_messaging::read_message(pieces);
    if (a.has_value() != b.has_value()) __builtin_trap();
    if (!a) {
      if (a.error().message() != b.error().message()) __builtin_trap();
      break;
    }
    if (a->has_value() != b->has_value()) __builtin_trap();
    if (!*a) break;
    if (**a != **b) __builtin_trap();
    check_round_trip(**a);
  }
  return 0;
}
