/*
 * Turns the host part of a URL into its normal written form and percent-encodes bytes for the
 * other parts. parse_host picks the route: bracketed text is parsed and rewritten as IPv6, an
 * opaque host is checked and escaped byte by byte, and other hosts are percent-decoded, mapped to
 * an ASCII domain and, if the last label looks numeric, read as IPv4. The encode sets share one
 * table built at compile time, which append_encoded consults for each byte. The inner parsers
 * report failure as an empty optional, which parse_host turns into a URL error.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include "nibbet/base/text.hpp"
#include "url_host.hpp"

namespace nibbet::url::detail {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// One bit per set, per byte.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  // EncodeSet values serve as shift counts into these bits in in_encode_set, so the order here
  // must match the enumerators.
  constexpr std::uint8_t c0 = 1, fragment = 2, query = 4, special_query = 8, path = 16,
                         userinfo = 32;
  constexpr std::uint8_t all = c0 | fragment | query | special_query | path | userinfo;
  for (int b = 0; b < 256; ++b) {
    // Controls, DEL and every non-ASCII byte are in all sets, so UTF-8 text can be escaped one
    // byte at a time.
    if (b < 0x20 || b > 0x7E) t[static_cast<std::size_t>(b)] = all;
  }
  add(" \"<>`", fragment);
  // "%" is in no set, which leaves escapes already present in the input untouched.
  add(" \"#<>", query | special_query | path | userinfo);
  add("'", special_query);
  add("?`{}", path | userinfo);
  add("/:;=@[\\]^|", userinfo);
  return t;
}
constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(unsigned char c) {
  // Expects a byte that passed is_ascii_hex. The order of the tests relies on ASCII placing digits
  // before upper case and upper case before lower case.
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
using text::ascii_lower;

bool is_forbidden_host_byte(unsigned char c) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the leading NUL is searched for instead of
  // ending the string.
  return "\0\t\n\r #/:<>?@[\\]^|"sv.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    // An incomplete or malformed escape is copied as it is; parse_host then refuses the "%" that
    // is left over.
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives at least one part even for empty input, so callers may use back() at once; "a." gives "a"
// and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Large enough to mark a number as out of range for any IPv4 part, small enough
// never to overflow while digits keep coming.
constexpr std::uint64_t kIpv4Overflow = std::uint64_t{1} << 40;

// An IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // A bare "0x" leaves no digits and reads as 0.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
    }
    value = value * radix + digit;
    // Capping after each digit means at most 2^40 * 16 + 15 is computed, which fits in 64 bits,
    // while 2^40 still exceeds the largest limit in parse_ipv4, 2^32.
    if (value > kIpv4Overflow) value = kIpv4Overflow;
  }
  return value;
}

// Whether the host must be read as an IPv4 address: its last label (ignoring one
// trailing dot) is all digits or a hexadecimal number.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Tested apart from parse_ipv4_number because "09" is not valid octal yet must count as a
  // number, so that parse_ipv4 rejects it instead of it passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the others leave. With parts 1, 2 and 3 the limit is 1 << 16
  // = 65536, and the result is 0x01020003.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills groups from the left and notes in compress the index just after the "::"; once the input
// ends, the groups read after it are moved to the right end. Without a "::" exactly eight groups
// are needed. A syntax error gives an empty result.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one group, which stays zero.
    compress = ++group;
  }
  while (at(p) != -1) {
    // Guards the writes to address[group], which has eight slots.
    if (group == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two groups.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      p -= length;
      if (group > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> octet;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!octet) {
            octet = number;
          } else if (*octet == 0) {
            return std::nullopt;  // a leading zero
          } else {
            *octet = *octet * 10 + number;
          }
          if (*octet > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a group: 1 and 2 give 1 * 0x100 + 2 = 0x0102, and group moves on after
        // the second and the fourth.
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon has to be followed by something.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    // For "1::2" compress is 2 and group is 3, so one swap moves address[2] to address[7] and
    // leaves a zero behind. Working from the right keeps the moved groups in order.
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex groups with the first longest run of two or more zero groups
// compressed to "::".
std::string serialise_ipv6(const Ipv6& a) {
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero group written out; the strict comparison below keeps the
  // first of equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier group its ":" is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const icu::IDNA* uts46() {
  // The options of the web's "domain to ASCII": nontransitional processing,
  // bidi and joiner checks, no STD3 rules; hyphen and length checks are
  // switched off below by ignoring their error bits, which ICU cannot turn off.
  // Created once and never freed: it is immutable and shared by all threads.
  static const icu::IDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNA* idna = icu::IDNA::createUTS46Instance(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                                         UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                                     status);
    if (U_FAILURE(status)) {
      delete idna;
      return static_cast<icu::IDNA*>(nullptr);
    }
    return idna;
  }();
  return instance;
}

// Empty labels, as in "a..b", are let through along with the hyphen and length errors.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // A label starting with "xn--" holds Punycode, which ICU has to check, so such a name may not
  // take the ASCII shortcut.
  bool has_ace_label = false;
  if (ascii) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        has_ace_label = true;
        break;
      }
    }
  }
  std::string result;
  if (ascii && !has_ace_label) {
    // For plain ASCII the mapping is only lower-casing.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    const icu::IDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    icu::StringByteSink<std::string> sink(&result);
    icu::IDNAInfo info;
    UErrorCode status = U_ZERO_ERROR;
    idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())),
                           sink, info, status);
    if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  }
  // The mapping can remove everything, for example when the host is a single soft hyphen.
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace

bool in_encode_set(EncodeSet set, unsigned char byte) {
  return (kEncodeTable[byte] & (1u << static_cast<unsigned>(set))) != 0;
}

void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (in_encode_set(set, byte)) {
    out += '%';
    out += kHexUpper[byte >> 4];
    out += kHexUpper[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(url_error("invalid IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(url_error("invalid IPv6 address"));
    return ParsedHost{HostKind::Ipv6, serialise_ipv6(*address)};
  }

  if (is_opaque) {
    std::string out;
    for (char c : input) {
      auto b = static_cast<unsigned char>(c);
      if (is_forbidden_host_byte(b)) return fail(url_error("invalid domain character"));
      // "%" is neither forbidden nor encoded here, so escapes in an opaque host are kept
      // undecoded.
      append_encoded(out, b, EncodeSet::C0Control);
    }
    // Braced initialisers are evaluated left to right, so out is tested before it is moved from.
    return ParsedHost{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
  }

  // Decoding comes before the checks, so an escaped "/" ("%2F") is refused like a plain one.
  std::string domain = percent_decode(input);
  // Bytes that are not UTF-8 would decode to U+FFFD, which IDNA refuses.
  if (!text::is_valid_utf8(domain)) return fail(url_error("invalid international domain name"));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(url_error("invalid international domain name"));
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return fail(url_error("invalid domain character"));
    }
  }
  // Looked at only after the mapping, so digits and dots in full-width form are recognised as
  // well.
  if (ends_in_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return fail(url_error("invalid IPv4 address"));
    return ParsedHost{HostKind::Ipv4, serialise_ipv4(*ipv4)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace nibbet::url::detail
