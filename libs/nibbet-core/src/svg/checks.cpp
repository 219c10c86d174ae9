// The checks a document passes before the renderer sees it: CSS that could
// reach outside the document, embedded images and their sizes, and the walk
// over the raw text.

#include "nibbet/svg/checks.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "nibbet/base/text.hpp"
#include "nibbet/svg/css.hpp"
#include "nibbet/svg/xml.hpp"

namespace nibbet::svg {

namespace {

constexpr std::string_view kCssMessage =
    "SVG styles must use internal references; external styles, fonts and URLs are unsupported";
constexpr std::string_view kMalformed = "Malformed SVG XML";
constexpr std::string_view kNoDtd =
    "SVG DTDs, entities and processing instructions are unsupported";
constexpr std::string_view kLimit = "SVG exceeds the element or nesting limit";
constexpr std::string_view kScripts = "SVG scripts and external resource bases are unsupported";
constexpr std::string_view kExternal =
    "External SVG resources are unsupported; embed images or use internal references";

std::unexpected<SvgError> unsupported(std::string_view message) {
  return std::unexpected(SvgError::unsupported(std::string(message)));
}
std::unexpected<SvgError> invalid(std::string_view message) {
  return std::unexpected(SvgError::invalid(std::string(message)));
}

// An unsigned sum that wrapped is smaller than either operand. Staying at the maximum keeps a huge
// pixel total above the limit instead of letting it wrap round to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// The byte readers do no bounds check; callers make sure the bytes exist. The cast to unsigned
// char matters where char is signed: a byte of 0xFF would otherwise widen to a value with all high
// bits set.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

enum class Format { Png, Jpeg, Webp, Other, Unknown };

// Goes by the leading bytes alone. Other stands for image formats that are recognised but not
// accepted, so that raster_pixels can give them a different message from data it cannot place at
// all.
Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  using namespace std::string_view_literals;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Other;
  if (b.starts_with("BM")) return Format::Other;
  // The sv suffix keeps the zero bytes in these literals. As plain C strings they would end at the
  // first zero, and the icon signatures below would become empty prefixes that match any input.
  if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return Format::Other;
  if (b.starts_with("\0\0\1\0"sv) || b.starts_with("\0\0\2\0"sv)) return Format::Other;  // ICO, CUR
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return Format::Other;  // HEIF, AVIF
  if (b.starts_with("\xFF\x0A") || b.starts_with("\0\0\0\x0CJXL "sv)) return Format::Other;
  return Format::Unknown;
}

// The IHDR chunk must come first: its length is at offset 8, its type at 12, the width at 16 and
// the height at 20. Hence the minimum of 24 bytes, and of 8 for the chunk length.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR" || be32(b, 8) < 8) return std::nullopt;
  return std::pair{be32(b, 16), be32(b, 20)};
}

// Walks the segments after the two-byte start marker until a frame header gives the size. A
// segment's length counts its own two bytes but not the marker: with a length of 16, adding 16 to
// the offset of the length field lands on the next marker.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::string_view b) {
  std::size_t i = 2;
  while (i < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    while (i < b.size() && static_cast<unsigned char>(b[i]) == 0xFF) ++i;
    if (i >= b.size()) return std::nullopt;
    auto marker = static_cast<unsigned char>(b[i]);
    ++i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no payload
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame header
    if (i + 2 > b.size()) return std::nullopt;
    std::uint32_t length = be16(b, i);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie inside the range of frame markers but do not start a frame: they are the
    // Huffman tables, a reserved code and the arithmetic coding conditions.
    bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // From i on come the length (2 bytes), the precision (1), the height (2) and the width (2).
      // The height is stored first, so the pair swaps them to give width, height.
      if (length < 7 || i + 7 > b.size()) return std::nullopt;
      return std::pair{be16(b, i + 5), be16(b, i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

// Each of the three WebP layouts keeps its size in another place, chosen by the type of the first
// chunk at offset 12. A known type with too few bytes falls through to the empty result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_size(std::string_view b) {
  if (b.size() < 16) return std::nullopt;
  auto chunk = b.substr(12, 4);
  if (chunk == "VP8 " && b.size() >= 30) {
    if (b.substr(23, 3) != "\x9D\x01\x2A") return std::nullopt;
    // The lower 14 bits are the size; the upper two are a scaling hint and are masked off.
    return std::pair{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L" && b.size() >= 25) {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    // Width and height are packed as two 14-bit numbers, each one less than the real size: a 100
    // by 50 image holds 99 in the low bits and 49 in the next 14.
    std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return std::pair{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  // The canvas size is also stored less one, in three bytes each: 7F 07 00 reads as 1919 and gives
  // a width of 1920.
  if (chunk == "VP8X" && b.size() >= 30) return std::pair{le24(b, 24) + 1, le24(b, 27) + 1};
  return std::nullopt;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padding where due, nothing else, zero trailing bits.
std::optional<std::string> base64_decode(std::string_view s) {
  // Empty input passes and decodes to an empty string, which sniff then reports as Unknown.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      // Padding is accepted only in the last two places of the last group; anywhere else it
      // reaches base64_value, which answers -1 for it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding leaves over must be zero, so that a byte string has one accepted spelling.
    // "TQ==" gives n = 0x4D0000 and decodes to "M"; "TR==" gives 0x4D1000, whose low 16 bits are
    // not zero, and is refused.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool is_trivia(css::TokenKind k) {
  return k == css::TokenKind::Whitespace || k == css::TokenKind::Comment;
}

// The end of input is not trivia, so the loop stops there at the latest.
css::Token next_significant(css::Tokenizer& t) {
  while (true) {
    auto tok = t.next();
    if (!is_trivia(tok.kind)) return tok;
  }
}

// After the function token of a url with a quoted argument: exactly one
// same-document reference, possibly inside nested url functions, then the
// closing parentheses. Iterative, so nesting cannot exhaust the stack.
bool url_function_passes(css::Tokenizer& t) {
  // Starts at 1 for the function token validate_css has already taken. One more url function
  // before the reference makes it 2, and then two closing parentheses are needed.
  std::size_t open = 1;
  while (true) {
    auto tok = next_significant(t);
    if (tok.kind == css::TokenKind::Function && css::ascii_iequals(tok.value, "url")) {
      ++open;
      continue;
    }
    if (tok.kind != css::TokenKind::String && tok.kind != css::TokenKind::Url) return false;
    if (!tok.value.starts_with('#')) return false;
    // An unquoted url inside a nested function has closed nothing.
    break;
  }
  for (std::size_t i = 0; i < open; ++i) {
    auto tok = next_significant(t);
    if (tok.kind == css::TokenKind::Eof) return true;  // closed by the end of input
    if (tok.kind != css::TokenKind::RightParen) return false;
  }
  return true;
}

// The XML declaration's encoding, when it names one.
std::optional<std::string_view> declared_encoding(std::string_view decl) {
  std::size_t at = 0;
  // The word may turn up without an equals sign and a quoted value after it; such a hit is passed
  // over and the search goes on behind it.
  while ((at = decl.find("encoding", at)) != std::string_view::npos) {
    std::size_t i = at + 8;
    auto skip = [&] {
      while (i < decl.size() &&
             (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) {
        ++i;
      }
    };
    skip();
    if (i < decl.size() && decl[i] == '=') {
      ++i;
      skip();
      if (i < decl.size() && (decl[i] == '"' || decl[i] == '\'')) {
        auto close = decl.find(decl[i], i + 1);
        // An unclosed quote yields the rest of the declaration, which the caller then compares
        // like any other name.
        if (close == std::string_view::npos) return decl.substr(i + 1);
        return decl.substr(i + 1, close - i - 1);
      }
    }
    at += 8;
  }
  return std::nullopt;
}

// An allow list, compared by exact case against the local name: what is missing here, such as
// script or foreignObject, is refused by Walk::element. Before adding a name, check whether the
// element can load a resource or carry CSS, since attribute handles only the cases it knows.
constexpr std::array<std::string_view, 55> kElements = {
    "svg",
    "g",
    "defs",
    "title",
    "desc",
    "metadata",
    "path",
    "rect",
    "circle",
    "ellipse",
    "line",
    "polyline",
    "polygon",
    "text",
    "tspan",
    "textPath",
    "use",
    "symbol",
    "a",
    "switch",
    "image",
    "linearGradient",
    "radialGradient",
    "stop",
    "pattern",
    "clipPath",
    "mask",
    "marker",
    "filter",
    "feBlend",
    "feColorMatrix",
    "feComponentTransfer",
    "feComposite",
    "feConvolveMatrix",
    "feDiffuseLighting",
    "feDisplacementMap",
    "feDistantLight",
    "feDropShadow",
    "feFlood",
    "feFuncA",
    "feFuncB",
    "feFuncG",
    "feFuncR",
    "feGaussianBlur",
    "feImage",
    "feMerge",
    "feMergeNode",
    "feMorphology",
    "feOffset",
    "fePointLight",
    "feSpecularLighting",
    "feSpotLight",
    "feTile",
    "feTurbulence",
    "style",
};

// Attributes whose values are read as CSS and can hold a url reference; attribute sends them
// through validate_css.
constexpr std::array<std::string_view, 9> kCssAttributes = {
    "style",     "fill",         "stroke",     "filter",    "mask",
    "clip-path", "marker-start", "marker-mid", "marker-end"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// What preflight remembers between events of one document: the count of elements, how many are
// open, the pixels of the embedded images so far, and the text of the style element being read.
// attribute and element return an error at the first breach, and preflight then stops.
struct Walk {
  std::uint64_t elements = 0;
  std::uint64_t depth = 0;
  bool root_seen = false;
  std::uint64_t pixels = 0;
  bool collecting = false;
  std::uint64_t style_depth = 0;
  std::string style;

  Expected<void> attribute(std::string_view element, const xml::Attribute& a) {
    // Unescaped first, so that the checks see the value the parser will see: a reference written
    // as "&#x23;a" is judged as "#a".
    auto value = xml::unescape(a.value);
    if (!value) return invalid("Invalid SVG attribute encoding");
    auto name = xml::local_name(a.name);
    // The prefix covers event handlers such as onload and onclick without a list of them.
    if (name.size() >= 2 && name.starts_with("on")) return unsupported(kScripts);
    if (name == "base") return unsupported(kScripts);
    if (name == "href") {
      // A link's target is not loaded to draw the picture, so it may point outside the document.
      if (element == "a") return {};
      // Only these two elements may carry a data URL; on another element, such as use, it falls
      // through to the test for an internal reference and is refused.
      if ((element == "image" || element == "feImage") && value->size() >= 5 &&
          value->starts_with("data:")) {
        auto n = embedded_pixels(*value);
        if (!n) return std::unexpected(n.error());
        pixels = saturating_add(pixels, *n);
        return {};
      }
      if (value->empty() || !value->starts_with('#')) return unsupported(kExternal);
      return {};
    }
    if (contains(kCssAttributes, name)) return validate_css(*value);
    return {};
  }

  Expected<void> element(const xml::Event& e) {
    // A style element holds text only. The renderer reads a style element's
    // own text around any element inside it, and a nested style element
    // starts a sheet of its own, so a single collected text could not stand
    // for what it reads.
    if (collecting) return unsupported(kCssMessage);
    // Counted before the comparison, so exactly kMaxElements elements pass. The depth is compared
    // before it grows, which lets kMaxDepth elements be open at once.
    if (++elements > kMaxElements) return unsupported(kLimit);
    if (depth >= kMaxDepth) return unsupported(kLimit);
    auto name = xml::local_name(e.name);
    // At depth 0 the tag is outside every element: the first must be svg, and a second one would
    // be another root.
    if (depth == 0) {
      if (name != "svg" || root_seen) return invalid("Expected one SVG root element");
      root_seen = true;
    }
    if (!contains(kElements, name)) {
      return unsupported("Unsupported SVG element: " + std::string(name));
    }
    auto attrs = xml::parse_attributes(e.text);
    if (!attrs) {
      return invalid(attrs.error() == xml::AttributeError::Syntax
                         ? "Invalid SVG attribute"
                         : "Invalid SVG attribute encoding");
    }
    for (const auto& a : *attrs) {
      if (auto r = attribute(name, a); !r) return r;
    }
    // The sum runs over the whole document, so several images that would each pass alone can still
    // exceed the limit together.
    if (pixels > kMaxImagePixels)
      return unsupported("Embedded images exceed the 32 megapixel limit");
    // An empty tag has no end tag to lower the depth again, and an empty style element has no text
    // to collect.
    if (e.kind == xml::EventKind::StartTag) {
      ++depth;
      if (name == "style") {
        collecting = true;
        style.clear();
        // Taken after the increase, so it equals the depth preflight sees at the matching end tag,
        // before lowering it.
        style_depth = depth;
      }
    }
    return {};
  }
};

}  // namespace

// Reads style sheets and attribute values alike as one flat run of tokens, without parsing rules.
// At-keywords are refused whatever their name, so @media fails along with @import and @font-face.
Expected<void> validate_css(std::string_view text) {
  css::Tokenizer t(text);
  while (true) {
    auto tok = t.next();
    switch (tok.kind) {
      case css::TokenKind::Eof:
        return {};
      case css::TokenKind::AtKeyword:
      case css::TokenKind::BadUrl:
      case css::TokenKind::BadString:
        return unsupported(kCssMessage);
      case css::TokenKind::Url:
        // An unquoted url arrives as a single token. A quoted one arrives as a function token, and
        // url_function_passes then reads on in the same tokenizer up to its closing parenthesis.
        if (tok.value.empty() || !tok.value.starts_with('#')) return unsupported(kCssMessage);
        break;
      case css::TokenKind::Function:
        if (css::ascii_iequals(tok.value, "url") && !url_function_passes(t)) {
          return unsupported(kCssMessage);
        }
        // Other functions and blocks: their contents follow in the same stream.
        break;
      default:
        break;
    }
  }
}

// The part before the first comma must match one of three spellings exactly; another case or an
// extra parameter is refused. The label is not compared with the content: a PNG labelled as JPEG
// is measured as PNG.
Expected<std::uint64_t> embedded_pixels(std::string_view href) {
  constexpr std::string_view kKinds = "SVG images must be embedded base64 PNG, JPEG or WebP";
  auto comma = href.find(',');
  if (comma == std::string_view::npos) return unsupported(kKinds);
  auto prefix = href.substr(0, comma);
  if (prefix != "data:image/png;base64" && prefix != "data:image/jpeg;base64" &&
      prefix != "data:image/webp;base64") {
    return unsupported(kKinds);
  }
  auto bytes = base64_decode(href.substr(comma + 1));
  if (!bytes) return invalid("Invalid embedded image encoding");
  return raster_pixels(*bytes);
}

// Reads only the header to find the size and decodes no pixels. An 8000 by 4000 image gives
// 32,000,000. The product of two 32-bit numbers fits in 64 bits, so it cannot overflow.
Expected<std::uint64_t> raster_pixels(std::string_view bytes) {
  auto format = sniff(bytes);
  if (format == Format::Unknown) return unsupported("Invalid embedded image");
  if (format == Format::Other) return unsupported("Embedded SVG images must be PNG, JPEG or WebP");
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (format == Format::Png) size = png_size(bytes);
  if (format == Format::Jpeg) size = jpeg_size(bytes);
  if (format == Format::Webp) size = webp_size(bytes);
  if (!size || size->first == 0 || size->second == 0) {
    return invalid("Invalid embedded image dimensions");
  }
  return static_cast<std::uint64_t>(size->first) * size->second;
}

// One pass over the reader's events, ended by the first error. Style text can arrive in pieces, as
// text, CDATA and references, so it is joined in w.style and judged whole at the end tag:
// "u&#114;l(" is checked as "url(".
Expected<void> preflight(std::string_view text) {
  xml::Reader reader(text);
  Walk w;
  while (true) {
    auto e = reader.next();
    if (!e) return invalid(kMalformed);
    switch (e->kind) {
      case xml::EventKind::XmlDeclaration: {
        // The parser would honour another declared encoding while these
        // checks read UTF-8: such a document would be judged as other text.
        auto enc = declared_encoding(e->text);
        if (enc && !css::ascii_iequals(*enc, "utf-8")) return invalid("SVG must be UTF-8");
        break;
      }
      case xml::EventKind::ProcessingInstruction:
      case xml::EventKind::Doctype:
        return unsupported(kNoDtd);
      case xml::EventKind::Comment:
        break;
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag:
        if (auto r = w.element(*e); !r) return r;
        break;
      case xml::EventKind::EndTag:
        // Must run before the depth is lowered, since style_depth was noted with the style element
        // itself counted as open.
        if (w.collecting && w.depth == w.style_depth) {
          w.collecting = false;
          if (auto r = validate_css(w.style); !r) return r;
        }
        --w.depth;
        break;
      case xml::EventKind::Text:
      case xml::EventKind::CData:
        if (w.collecting) w.style.append(e->text);
        break;
      case xml::EventKind::EntityRef:
        if (w.collecting) {
          // An empty answer means the entity has no predefined character; its text would be
          // unknown here, so the style cannot be judged.
          auto ch = xml::predefined_entity(e->name);
          if (ch.empty()) return invalid("Invalid style entity");
          w.style.append(ch);
        }
        break;
      case xml::EventKind::CharRef:
        if (w.collecting) {
          auto ch = xml::character_reference(e->text, e->hex);
          if (ch.empty()) return invalid("Invalid style entity");
          w.style.append(ch);
        }
        break;
      case xml::EventKind::End:
        // The input may end only with every element closed and a root seen, which also refuses
        // empty text.
        if (w.depth != 0 || !w.root_seen) return invalid("Incomplete SVG document");
        return {};
    }
  }
}

// Corrects the media type of embedded images whose bytes show another format, and returns nothing
// if no label needed it. Source text is copied in stretches, with `copied` marking how far it has
// been taken over. What cannot be read is left as it is, without an error; a reader error ends the
// search and the rest is copied unchanged.
std::optional<std::string> label_images_by_content(std::string_view bytes) {
  // The reader walks the same text as the preflight; offsets into it are
  // offsets into `bytes`.
  const auto text = skip_byte_order_marks(bytes);
  xml::Reader reader(text);
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  while (true) {
    auto e = reader.next();
    if (!e || e->kind == xml::EventKind::End) break;
    if (e->kind != xml::EventKind::StartTag && e->kind != xml::EventKind::EmptyTag) continue;
    auto name = xml::local_name(e->name);
    if (name != "image" && name != "feImage") continue;
    auto attrs = xml::parse_attributes(e->text);
    if (!attrs) continue;
    for (const auto& a : *attrs) {
      if (xml::local_name(a.name) != "href") continue;
      auto value = xml::unescape(a.value);
      if (!value) continue;
      auto comma = value->find(',');
      if (comma == std::string::npos) continue;
      std::string_view prefix = std::string_view(*value).substr(0, comma);
      if (prefix != "data:image/png;base64" && prefix != "data:image/jpeg;base64" &&
          prefix != "data:image/webp;base64") {
        continue;
      }
      auto payload = std::string_view(*value).substr(comma + 1);
      auto decoded = base64_decode(payload);
      if (!decoded) continue;
      std::string_view wanted;
      switch (sniff(*decoded)) {
        case Format::Png:
          wanted = "data:image/png;base64";
          break;
        case Format::Jpeg:
          wanted = "data:image/jpeg;base64";
          break;
        case Format::Webp:
          wanted = "data:image/webp;base64";
          break;
        default:
          continue;
      }
      // Labels that are already right cause no copy, so a document with only such images returns
      // nothing.
      if (prefix == wanted) continue;
      // The base64 payload needs no escaping in either kind of quotes.
      const auto at = static_cast<std::size_t>(a.value.data() - bytes.data());
      out.append(bytes.substr(copied, at - copied));
      out.append(wanted);
      out.push_back(',');
      out.append(payload);
      // Continues behind the old value, so its closing quote comes from the source with the next
      // stretch.
      copied = at + a.value.size();
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  out.append(bytes.substr(copied));
  return out;
}

// Marks are removed for as long as one leads the text. The result is a view into the same memory,
// which the offsets in label_images_by_content depend on.
std::string_view skip_byte_order_marks(std::string_view bytes) {
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// The size limit comes first, so that the later passes run over bounded input, and UTF-8 is
// verified before preflight reads the text. The tiers are looked at last: a bad document is
// reported ahead of a bad tier list.
Expected<void> check_document(std::string_view bytes, std::span<const std::uint32_t> tiers) {
  if (bytes.size() > kMaxSvgBytes) return std::unexpected(SvgError::too_large());
  if (!text::is_valid_utf8(bytes)) return invalid("SVG must be UTF-8");
  if (auto r = preflight(skip_byte_order_marks(bytes)); !r) return r;
  // One to three tiers are accepted, each from the four fixed sizes.
  bool tiers_ok = !tiers.empty() && tiers.size() <= 3 &&
                  std::all_of(tiers.begin(), tiers.end(), [](std::uint32_t t) {
                    return t == 640 || t == 1600 || t == 3200 || t == 4096;
                  });
  if (!tiers_ok) return invalid("Invalid SVG render tier");
  return {};
}

}  // namespace nibbet::svg
