#pragma once
// Unicode helpers over UTF-8 text (ICU underneath).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nibbet::text {

// Strips leading and trailing characters with the White_Space property.
std::string trim(std::string_view s);
// Full Unicode lower-casing (one character can become several).
std::string to_lower(std::string_view s);
// A-Z lowered and every other byte kept, so lengths and offsets stay: for
// protocol names, header values, markup and file extensions.
std::string ascii_lower(std::string_view s);
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Number of Unicode scalar values; invalid bytes count one each.
std::size_t scalar_count(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of one Unicode scalar value (the caller checks it is one).
void append_utf8(std::string& out, char32_t c);

}  // namespace nibbet::text
