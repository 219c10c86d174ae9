#pragma once
// Whole files as bytes, read and written the plain way.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nibbet::testing {

// The bytes of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nibbet::testing
