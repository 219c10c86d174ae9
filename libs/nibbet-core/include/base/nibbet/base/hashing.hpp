#pragma once

#include <string>
#include <string_view>

namespace nibbet::hashing {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace nibbet::hashing
