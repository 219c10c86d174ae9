// The checks a document passes before the renderer sees it: CSS that could
// reach outside the document, embedded images and their sizes, and the walk
// over the raw text.

#include "nibbet/svg/checks.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nibbet/base/text.hpp"
#include "nibbet/media/media.hpp"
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
constexpr std::string_view kCssNesting = "SVG styles nest deeper than the limit of 32 levels";
constexpr std::string_view kKernel = "SVG filter kernels are limited to 32 x 32 values";
constexpr std::string_view kExternal =
    "External SVG resources are unsupported; embed images or use internal references";

std::unexpected<SvgError> unsupported(std::string_view message) {
  return std::unexpected(SvgError::unsupported(std::string(message)));
}
std::unexpected<SvgError> invalid(std::string_view message) {
  return std::unexpected(SvgError::invalid(std::string(message)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

enum class Format { Png, Jpeg, Webp, Other, Unknown };

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  using namespace std::string_view_literals;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Other;
  if (b.starts_with("BM")) return Format::Other;
  if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return Format::Other;
  if (b.starts_with("\0\0\1\0"sv) || b.starts_with("\0\0\2\0"sv)) return Format::Other;  // ICO, CUR
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return Format::Other;  // HEIF, AVIF
  if (b.starts_with("\xFF\x0A") || b.starts_with("\0\0\0\x0CJXL "sv)) return Format::Other;
  return Format::Unknown;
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
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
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
        if (close == std::string_view::npos) return decl.substr(i + 1);
        return decl.substr(i + 1, close - i - 1);
      }
    }
    at += 8;
  }
  return std::nullopt;
}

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

constexpr std::array<std::string_view, 9> kCssAttributes = {
    "style",     "fill",         "stroke",     "filter",    "mask",
    "clip-path", "marker-start", "marker-mid", "marker-end"};

bool could_hold_url(std::string_view value) {
  if (value.find('\\') != std::string_view::npos) return true;
  for (std::size_t i = 0; i + 3 <= value.size(); ++i) {
    if (css::ascii_iequals(value.substr(i, 3), "url")) return true;
  }
  return false;
}

// The numbers of a list (white space or commas between them), or none when
// something else is in it.
std::optional<std::vector<double>> numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t i = 0;
  auto separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
  };
  while (true) {
    while (i < text.size() && separator(text[i])) ++i;
    if (i >= text.size()) return out;
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string item(text.substr(i, end - i));
    char* stop = nullptr;
    const double v = std::strtod(item.c_str(), &stop);
    if (stop != item.c_str() + item.size()) return std::nullopt;
    out.push_back(v);
    i = end;
  }
}

// An order of at most 32 a side, and a matrix of at most 32 x 32 values:
// the renderer allocates the kernel whole and aborts on what it cannot.
bool kernel_fits(std::string_view name, std::string_view value) {
  auto list = numbers(value);
  if (!list) return true;  // the renderer ignores what it cannot parse
  if (name == "order") {
    return list->size() <= 2 && std::all_of(list->begin(), list->end(),
                                            [](double v) { return !(v > double(kMaxKernelSide)); });
  }
  return list->size() <= std::size_t{kMaxKernelSide} * kMaxKernelSide;
}

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

struct Walk {
  std::uint64_t elements = 0;
  std::uint64_t depth = 0;
  bool root_seen = false;
  std::uint64_t pixels = 0;
  bool collecting = false;
  std::uint64_t style_depth = 0;
  std::string style;

  Expected<void> attribute(std::string_view element, const xml::Attribute& a) {
    auto value = xml::unescape(a.value);
    if (!value) return invalid("Invalid SVG attribute encoding");
    auto name = xml::local_name(a.name);
    if (name.size() >= 2 && name.starts_with("on")) return unsupported(kScripts);
    if (name == "base") return unsupported(kScripts);
    if (name == "href") {
      if (element == "a") return {};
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
    if (element == "feConvolveMatrix" && (name == "order" || name == "kernelMatrix")) {
      if (!kernel_fits(name, *value)) return unsupported(kKernel);
    }
    // Any other attribute the renderer may read as a property (cursor,
    // marker, ...) is held to the same rules once it could spell a url: the
    // word itself, or a CSS escape that could make it.
    if (could_hold_url(*value)) return validate_css(*value);
    return {};
  }

  Expected<void> element(const xml::Event& e) {
    // A style element holds text only. The renderer reads a style element's
    // own text around any element inside it, and a nested style element
    // starts a sheet of its own, so a single collected text could not stand
    // for what it reads.
    if (collecting) return unsupported(kCssMessage);
    if (++elements > kMaxElements) return unsupported(kLimit);
    if (depth >= kMaxDepth) return unsupported(kLimit);
    auto name = xml::local_name(e.name);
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
    if (pixels > kMaxImagePixels)
      return unsupported("Embedded images exceed the 32 megapixel limit");
    if (e.kind == xml::EventKind::StartTag) {
      ++depth;
      if (name == "style") {
        collecting = true;
        style.clear();
        style_depth = depth;
      }
    }
    return {};
  }
};

}  // namespace

Expected<void> validate_css(std::string_view text) {
  css::Tokenizer t(text);
  // The renderer's style parser descends once per block and function: a
  // selector nested thousands deep overflows its stack.
  std::uint64_t nesting = 0;
  while (true) {
    auto tok = t.next();
    switch (tok.kind) {
      case css::TokenKind::Function:
      case css::TokenKind::LeftParen:
      case css::TokenKind::LeftBracket:
      case css::TokenKind::LeftBrace:
        if (++nesting > kMaxCssNesting) return unsupported(kCssNesting);
        break;
      case css::TokenKind::RightParen:
      case css::TokenKind::RightBracket:
      case css::TokenKind::RightBrace:
        if (nesting > 0) --nesting;
        break;
      default:
        break;
    }
    switch (tok.kind) {
      case css::TokenKind::Eof:
        return {};
      case css::TokenKind::AtKeyword:
      case css::TokenKind::BadUrl:
      case css::TokenKind::BadString:
        return unsupported(kCssMessage);
      case css::TokenKind::Url:
        if (tok.value.empty() || !tok.value.starts_with('#')) return unsupported(kCssMessage);
        break;
      case css::TokenKind::Function:
        if (css::ascii_iequals(tok.value, "url")) {
          if (!url_function_passes(t)) return unsupported(kCssMessage);
          --nesting;  // its parentheses are closed
        }
        // Other functions and blocks: their contents follow in the same stream.
        break;
      default:
        break;
    }
  }
}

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

Expected<std::uint64_t> raster_pixels(std::string_view bytes) {
  auto format = sniff(bytes);
  if (format == Format::Unknown) return unsupported("Invalid embedded image");
  if (format == Format::Other) return unsupported("Embedded SVG images must be PNG, JPEG or WebP");
  // The same reading as the import's, which follows the decoders' own: what
  // they would read otherwise is refused here.
  auto size = media::read_image_size(bytes);
  if (!size) return invalid("Invalid embedded image dimensions");
  return static_cast<std::uint64_t>(size->width) * size->height;
}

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
        if (w.depth != 0 || !w.root_seen) return invalid("Incomplete SVG document");
        return {};
    }
  }
}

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
      if (prefix == wanted) continue;
      // The base64 payload needs no escaping in either kind of quotes.
      const auto at = static_cast<std::size_t>(a.value.data() - bytes.data());
      out.append(bytes.substr(copied, at - copied));
      out.append(wanted);
      out.push_back(',');
      out.append(payload);
      copied = at + a.value.size();
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  out.append(bytes.substr(copied));
  return out;
}

std::vector<std::string> embedded_images(std::string_view bytes) {
  const auto text = skip_byte_order_marks(bytes);
  xml::Reader reader(text);
  std::vector<std::string> out;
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
      if (!value || !value->starts_with("data:")) continue;
      auto comma = value->find(',');
      if (comma == std::string::npos) continue;
      if (auto decoded = base64_decode(std::string_view(*value).substr(comma + 1))) {
        out.push_back(std::move(*decoded));
      }
    }
  }
  return out;
}

std::string_view skip_byte_order_marks(std::string_view bytes) {
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

Expected<void> check_document(std::string_view bytes, std::span<const std::uint32_t> tiers) {
  if (bytes.size() > kMaxSvgBytes) return std::unexpected(SvgError::too_large());
  if (!text::is_valid_utf8(bytes)) return invalid("SVG must be UTF-8");
  if (auto r = preflight(skip_byte_order_marks(bytes)); !r) return r;
  bool tiers_ok = !tiers.empty() && tiers.size() <= 3 &&
                  std::all_of(tiers.begin(), tiers.end(), [](std::uint32_t t) {
                    return t == 640 || t == 1600 || t == 3200 || t == 4096;
                  });
  if (!tiers_ok) return invalid("Invalid SVG render tier");
  return {};
}

}  // namespace nibbet::svg
