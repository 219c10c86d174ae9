/*
 * Makes random identifiers, as version 4 UUIDs or as strings of letters and digits, from OpenSSL's
 * random generator.
 */
#include "nibbet/base/ids.hpp"

#include <array>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace nibbet::ids {

namespace {
// RAND_bytes returns 1 only on success. Ending the process otherwise means that callers never
// build an identifier from unfilled bytes.
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The system's random source is gone; nothing sensible can follow.
    std::abort();
  }
}
}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  // The high four bits hold the UUID version, so 0x9c becomes 0x4c.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits hold the variant, binary 10, so 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string random_alnum(std::size_t count) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    unsigned char byte = 0;
    random_bytes(&byte, 1);
    // 62 * 4 = 248: reject the tail so every character is equally likely.
    if (byte >= 248) continue;
    out += kAlphabet[byte % 62];
  }
  return out;
}

}  // namespace nibbet::ids
