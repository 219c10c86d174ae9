/*
 * Turns SVG text into a graph whose nodes are elements and whose edges say how often one element
 * draws another, and gathers the font families its text asks for. One pass over the XML events
 * collects elements, ids, references and style sheet text, and only then are ids resolved into
 * edges. drawn_pixels and reference_depth walk the finished graph from node 0, and image_budget
 * holds the pixel total against a limit. Selectors are not evaluated, so a style sheet reference
 * is charged to each element that paints. needs_substitution compares the font requests with a
 * list such as installed_families returns.
 */
#include "nibbet/svg/document.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "nibbet/base/text.hpp"
#include "nibbet/svg/checks.hpp"
#include "nibbet/svg/css.hpp"
#include "nibbet/svg/xml.hpp"

namespace nibbet::svg {

namespace {

using css::TokenKind;

// A wrapped sum is smaller than its operands, which is how the overflow shows. Sticking at the
// maximum keeps a huge count from wrapping round to a small one that would pass a limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

using text::ascii_lower;

// Comments are dropped here, so the parsers below never meet one between a property and its colon.
std::vector<css::Token> tokenize(std::string_view text) {
  std::vector<css::Token> out;
  css::Tokenizer t(text);
  while (true) {
    auto tok = t.next();
    if (tok.kind == TokenKind::Eof) break;
    if (tok.kind == TokenKind::Comment) continue;
    out.push_back(std::move(tok));
  }
  return out;
}

struct Declaration {
  std::string property;  // lower case
  std::vector<css::Token> value;
};

// Declarations of a style attribute or of every block of a style sheet.
// Selectors that look like "name:..." come out as harmless declarations.
std::vector<Declaration> declarations(std::string_view text) {
  // Blocks are not tracked: braces merely end a value. In "a:hover{fill:red}" the first entry is
  // "a" with value "hover", the '{' is stepped over, and "fill" with value "red" follows.
  auto tokens = tokenize(text);
  std::vector<Declaration> out;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].kind != TokenKind::Ident) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < tokens.size() && tokens[j].kind == TokenKind::Whitespace) ++j;
    if (j >= tokens.size() || tokens[j].kind != TokenKind::Colon) {
      i = j;
      continue;
    }
    Declaration d{ascii_lower(tokens[i].value), {}};
    std::size_t k = j + 1;
    // Inside parentheses a semicolon or brace is part of the value. A parenthesis that is never
    // closed therefore makes the value run to the last token.
    int nesting = 0;
    for (; k < tokens.size(); ++k) {
      auto kind = tokens[k].kind;
      if (nesting == 0 && (kind == TokenKind::Semicolon || kind == TokenKind::LeftBrace ||
                           kind == TokenKind::RightBrace)) {
        break;
      }
      if (kind == TokenKind::Function || kind == TokenKind::LeftParen) ++nesting;
      if (kind == TokenKind::RightParen && nesting > 0) --nesting;
      d.value.push_back(tokens[k]);
    }
    out.push_back(std::move(d));
    i = k + 1;
  }
  return out;
}

bool is_generic(std::string_view name) {
  for (std::string_view g : {"serif", "sans-serif", "cursive", "fantasy", "monospace"}) {
    if (css::ascii_iequals(name, g)) return true;
  }
  return false;
}

bool is_wide_keyword(std::string_view name) {
  for (std::string_view g : {"inherit", "initial", "unset", "revert"}) {
    if (css::ascii_iequals(name, g)) return true;
  }
  return false;
}

// Reads a comma separated family list starting at index from, which may lie beyond the end. From
// the value "A B", C D, serif it returns "A B" and "C D": unquoted words are joined by one space
// and the lone generic name is dropped. A quoted generic name is kept. nullopt means that no name
// at all was found.
std::optional<std::vector<std::string>> families_of(const std::vector<css::Token>& value,
                                                    std::size_t from) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  std::size_t idents = 0;
  bool any = false;
  auto flush = [&] {
    if (quoted || idents > 1 || (idents == 1 && !is_generic(current))) {
      if (!(idents == 1 && !quoted && is_wide_keyword(current))) out.push_back(current);
    }
    // Set even if the name was dropped: "serif" alone gives an empty list, not nullopt, so it
    // still replaces the families taken over from the parent element.
    if (quoted || idents > 0) any = true;
    current.clear();
    quoted = false;
    idents = 0;
  };
  for (std::size_t i = from; i < value.size(); ++i) {
    const auto& t = value[i];
    if (t.kind == TokenKind::Comma) {
      flush();
    } else if (t.kind == TokenKind::String) {
      current = t.value;
      quoted = true;
    } else if (t.kind == TokenKind::Ident) {
      if (idents > 0) current += ' ';
      current += t.value;
      ++idents;
    }
  }
  flush();
  if (!any) return std::nullopt;
  return out;
}

// The family part of a "font" shorthand: what follows the size and the
// optional line height.
std::optional<std::vector<std::string>> shorthand_families(const std::vector<css::Token>& v) {
  static constexpr std::array<std::string_view, 9> kSizes = {"xx-small", "x-small", "small",
                                                             "medium",   "large",   "x-large",
                                                             "xx-large", "larger",  "smaller"};
  // The first size token is the landmark. Style and weight before it are skipped, and a weight
  // such as 700 is a plain Number and does not match. In "bold 12px/2 A, serif" the size is 12px,
  // "/2" is stepped over and families_of returns "A".
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool size = v[i].kind == TokenKind::Dimension || v[i].kind == TokenKind::Percentage ||
                (v[i].kind == TokenKind::Ident &&
                 std::any_of(kSizes.begin(), kSizes.end(), [&](std::string_view s) {
                   return css::ascii_iequals(v[i].value, s);
                 }));
    if (!size) continue;
    std::size_t j = i + 1;
    while (j < v.size() && v[j].kind == TokenKind::Whitespace) ++j;
    if (j < v.size() && v[j].kind == TokenKind::Delim && v[j].value == "/") {
      ++j;
      while (j < v.size() && v[j].kind == TokenKind::Whitespace) ++j;
      ++j;  // the line height
    }
    return families_of(v, j);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> declared_families(const Declaration& d) {
  if (d.property == "font-family") return families_of(d.value, 0);
  if (d.property == "font") return shorthand_families(d.value);
  return std::nullopt;
}

// The ids a value refers to with url(#id).
void collect_refs(const std::vector<css::Token>& tokens, std::vector<std::string>& out) {
  // Two token shapes carry a reference: url(#a) is a single Url token, while url("#a") is a
  // Function token followed by a String. The '#' is cut off so that the result matches the value
  // of an id attribute.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.kind == TokenKind::Url && t.value.starts_with('#')) out.push_back(t.value.substr(1));
    if (t.kind == TokenKind::String && t.value.starts_with('#') && i > 0) {
      // Inside url( "..." ): the nearest non-blank token before it opens a url.
      std::size_t k = i;
      while (k > 0 && tokens[k - 1].kind == TokenKind::Whitespace) --k;
      if (k > 0 && tokens[k - 1].kind == TokenKind::Function &&
          css::ascii_iequals(tokens[k - 1].value, "url")) {
        out.push_back(t.value.substr(1));
      }
    }
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The numbers of path data or of a points list as their grammar reads them:
// an optional sign, digits with at most one dot, an optional exponent. A sign
// or a second dot starts the next number, so ".5.5", "-1-2" and "1e-2-3" are
// two numbers each, as many as when spaced. `closes` counts the close-path
// commands of path data.
std::uint64_t grammar_numbers(std::string_view s, std::uint64_t& closes) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool sign = c == '+' || c == '-';
    const std::size_t body = sign ? i + 1 : i;
    const bool starts =
        body < s.size() &&
        (is_digit(s[body]) || (s[body] == '.' && body + 1 < s.size() && is_digit(s[body + 1])));
    if (!starts) {
      if (c == 'z' || c == 'Z') ++closes;
      ++i;
      continue;
    }
    i = body;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    // The exponent is taken only with at least one digit; otherwise i stays at the 'e' and the
    // main loop skips it. Reading "1e-2-3" stops at the second '-', which starts the next number.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && is_digit(s[j])) {
        i = j;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
    }
    ++n;
  }
  return n;
}

// An upper bound on the vertices of a shape that can carry markers. Every
// vertex of a path but the first takes a number of its own, even where
// compact arc flags share one, or is the end of a close path.
std::uint64_t vertex_bound(std::string_view element, std::string_view d, std::string_view points) {
  std::uint64_t closes = 0;
  if (element == "line") return 2;
  if (element == "path") {
    // "M0 0L9 0z" has four numbers and one close path, so the bound is 4 + 1 + 1 = 6.
    auto numbers = grammar_numbers(d, closes);
    return sat_add(sat_add(numbers, closes), 1);
  }
  if (element == "polyline" || element == "polygon") {
    // Two numbers make one point: "0,0 9,0 9,9" gives 6 / 2 + 2 = 5.
    return grammar_numbers(points, closes) / 2 + 2;
  }
  return 0;
}

// model_document leaves out a parent's edge to such a child, so its content counts only where a
// reference reaches it.
bool never_drawn_directly(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kResources = {
      "defs",  "clipPath", "mask",           "pattern",        "marker", "filter",  "symbol",
      "style", "title",    "linearGradient", "radialGradient", "desc",   "metadata"};
  return std::find(kResources.begin(), kResources.end(), name) != kResources.end();
}

// Elements that get an edge to whatever the style sheets refer to.
bool paints(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kPainted = {
      "path",     "rect", "circle", "ellipse", "line", "polyline", "polygon", "text",  "tspan",
      "textPath", "use",  "image",  "g",       "svg",  "a",        "switch",  "symbol"};
  return std::find(kPainted.begin(), kPainted.end(), name) != kPainted.end();
}

bool is_text_element(std::string_view name) {
  return name == "text" || name == "tspan" || name == "textPath";
}

// What one start or empty tag yields before ids can be resolved. The index in raw doubles as the
// node number in the finished model, so entries must not be reordered or removed.
struct RawNode {
  std::string name;
  std::vector<std::uint32_t> children;
  std::vector<std::pair<std::string, std::uint64_t>> refs;  // id, times
  // Every "#id" reference and every image of the href attributes: the
  // renderer takes one of href and xlink:href, and either may be the costly one.
  std::vector<std::string> hrefs;
  std::uint64_t own_pixels = 0;
  std::uint64_t vertices = 0;
};

}  // namespace

std::vector<std::string> font_families(std::string_view value) {
  return families_of(tokenize(value), 0).value_or(std::vector<std::string>{});
}

// Builds the model in two phases. The event loop fills raw, ids, the font requests and the style
// sheet data; the edges are made afterwards, because a reference may come before the element it
// names. Malformed XML, a bad attribute or an embedded image that embedded_pixels rejects ends the
// work with an error.
svg::Expected<DocumentModel> model_document(std::string_view text) {
  xml::Reader reader(text);
  std::vector<RawNode> raw;
  std::unordered_map<std::string, std::vector<std::uint32_t>> ids;
  // One entry per element that is still open. families and in_text are handed down to the
  // children, as text may sit several levels below the element that names its font.
  struct Open {
    std::uint32_t node;
    std::optional<std::vector<std::string>> families;
    bool in_text;
  };
  std::vector<Open> open;
  std::vector<FontRequest> requests;
  std::vector<std::vector<std::string>> sheet_families;
  std::vector<std::pair<std::string, bool>> sheet_refs;  // id, marker property
  bool has_text = false;
  std::string style_text;
  bool in_style = false;

  auto add_request = [&](std::vector<std::string> named) {
    FontRequest r{std::move(named)};
    if (std::find(requests.begin(), requests.end(), r) == requests.end()) {
      requests.push_back(std::move(r));
    }
  };

  while (true) {
    auto e = reader.next();
    if (!e) return std::unexpected(SvgError::invalid("Malformed SVG XML"));
    if (e->kind == xml::EventKind::End) break;
    switch (e->kind) {
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag: {
        // The slot this element takes in raw at the push_back below. The parent records it
        // beforehand, so nothing may be added to raw in between.
        auto index = static_cast<std::uint32_t>(raw.size());
        RawNode node;
        node.name = std::string(xml::local_name(e->name));
        if (!open.empty()) raw[open.back().node].children.push_back(index);
        auto attrs = xml::parse_attributes(e->text);
        if (!attrs) return std::unexpected(SvgError::invalid("Invalid SVG attribute"));
        std::optional<std::vector<std::string>> presentation_family;
        std::optional<std::vector<std::string>> style_family;
        std::string d, points;
        std::vector<std::pair<std::string_view, std::string>> values;
        for (const auto& a : *attrs) {
          auto value = xml::unescape(a.value);
          if (!value) return std::unexpected(SvgError::invalid("Invalid SVG attribute encoding"));
          values.emplace_back(xml::local_name(a.name), std::move(*value));
        }
        // d and points are read first because marker references further down are multiplied by the
        // vertex count, and the attributes may come in any order.
        for (const auto& [name, value] : values) {
          if (name == "d") d = value;
          if (name == "points") points = value;
        }
        node.vertices = vertex_bound(node.name, d, points);
        for (const auto& [name, value] : values) {
          if (name == "id") {
            ids[value].push_back(index);
          } else if (name == "href") {
            if (value.starts_with('#')) {
              node.hrefs.push_back(value.substr(1));
            } else if ((node.name == "image" || node.name == "feImage") &&
                       value.starts_with("data:")) {
              auto n = embedded_pixels(value);
              if (!n) return std::unexpected(n.error());
              // Added rather than assigned, so an element with an image in both href and
              // xlink:href is charged for both.
              node.own_pixels = sat_add(node.own_pixels, *n);
            }
          } else if (name == "font-family") {
            presentation_family = families_of(tokenize(value), 0);
          } else if (name == "font") {
            presentation_family = shorthand_families(tokenize(value));
          } else if (name == "style") {
            for (const auto& decl : declarations(value)) {
              // The last declaration that names families wins; one that names none leaves the
              // earlier result in place.
              if (auto f = declared_families(decl)) style_family = std::move(f);
              std::vector<std::string> found;
              collect_refs(decl.value, found);
              bool marker = decl.property.starts_with("marker");
              for (auto& id : found) {
                // A marker may be drawn at every vertex, so its reference counts that often; other
                // references count once.
                node.refs.emplace_back(std::move(id), marker ? node.vertices : 1);
              }
            }
          } else if (name == "fill" || name == "stroke" || name == "filter" || name == "mask" ||
                     name == "clip-path" || name.starts_with("marker")) {
            std::vector<std::string> found;
            collect_refs(tokenize(value), found);
            bool marker = name.starts_with("marker");
            for (auto& id : found)
              node.refs.emplace_back(std::move(id), marker ? node.vertices : 1);
          }
        }
        Open o{index, std::nullopt, is_text_element(node.name)};
        // Families start as the parent's. The element's own style overrides them, and a
        // presentation attribute counts only if the style names no families.
        if (!open.empty()) {
          o.families = open.back().families;
          o.in_text = o.in_text || open.back().in_text;
        }
        if (style_family) {
          o.families = std::move(style_family);
        } else if (presentation_family) {
          o.families = std::move(presentation_family);
        }
        raw.push_back(std::move(node));
        // An empty tag must not be pushed, as no end tag will pop it; the next end tag would then
        // close the wrong element.
        if (e->kind == xml::EventKind::StartTag) {
          open.push_back(std::move(o));
          if (raw.back().name == "style") {
            in_style = true;
            style_text.clear();
          }
        }
        break;
      }
      case xml::EventKind::EndTag:
        if (in_style && !open.empty() && raw[open.back().node].name == "style") {
          in_style = false;
          // The sheet is parsed as a whole once its element closes, as its text may arrive in
          // several pieces of text, CDATA and references.
          for (const auto& decl : declarations(style_text)) {
            if (auto f = declared_families(decl)) sheet_families.push_back(std::move(*f));
            std::vector<std::string> found;
            collect_refs(decl.value, found);
            for (auto& id : found) {
              sheet_refs.emplace_back(std::move(id), decl.property.starts_with("marker"));
            }
          }
        }
        if (!open.empty()) open.pop_back();
        break;
      case xml::EventKind::Text:
      case xml::EventKind::CData: {
        if (in_style) {
          style_text.append(e->text);
          break;
        }
        bool blank = std::all_of(e->text.begin(), e->text.end(), [](char c) {
          return c == ' ' || c == '\t' || c == '\n' || c == '\r';
        });
        // Blank runs, such as indentation between tspans, ask for no font.
        if (blank || open.empty() || !open.back().in_text) break;
        has_text = true;
        if (open.back().families) add_request(*open.back().families);
        break;
      }
      case xml::EventKind::EntityRef:
      case xml::EventKind::CharRef:
        // References arrive as events of their own. In a style sheet their decoded value joins the
        // text; inside a text element they count as text without the test for blanks.
        if (in_style) {
          style_text.append(e->kind == xml::EventKind::EntityRef
                                ? xml::predefined_entity(e->name)
                                : xml::character_reference(e->text, e->hex));
        } else if (!open.empty() && open.back().in_text) {
          has_text = true;
          if (open.back().families) add_request(*open.back().families);
        }
        break;
      default:
        break;
    }
  }

  DocumentModel model;
  // Style sheet rules may reach any text. Text without a family the document
  // names asks for none: the renderer's default family standing in for it
  // replaces nothing the document asked for, so it is no font request.
  if (has_text) {
    for (auto& f : sheet_families) add_request(std::move(f));
  }
  model.fonts = std::move(requests);

  // Virtual nodes keep the graph linear in the size of the text: one per id
  // that several elements share, and two for what the style sheets reach.
  model.nodes.resize(raw.size());
  std::unordered_map<std::string, std::uint32_t> target_of;
  for (const auto& [id, elements] : ids) {
    if (elements.size() == 1) {
      target_of.emplace(id, elements.front());
      continue;
    }
    // With 100 references to an id that 100 elements share, this takes 100 edges into the virtual
    // node and 100 out of it, instead of 10000.
    auto v = static_cast<std::uint32_t>(model.nodes.size());
    model.nodes.emplace_back();
    for (auto el : elements) model.nodes[v].uses.push_back({el, 1});
    target_of.emplace(id, v);
  }
  auto target = [&](const std::string& id) -> std::optional<std::uint32_t> {
    auto it = target_of.find(id);
    if (it == target_of.end()) return std::nullopt;
    return it->second;
  };
  // The two sheet nodes are the last ones added. After the resize below the vector no longer
  // grows, so the references into it that the final loop takes stay valid.
  const auto sheet = static_cast<std::uint32_t>(model.nodes.size());
  const auto sheet_markers = sheet + 1;
  model.nodes.resize(model.nodes.size() + 2);
  bool sheet_used = false, sheet_markers_used = false;
  // Marker references get a node of their own because they are multiplied by each shape's vertex
  // count, while the rest count once per painting element. Ids that no element carries are passed
  // over.
  for (const auto& [id, marker] : sheet_refs) {
    if (auto t = target(id)) {
      model.nodes[marker ? sheet_markers : sheet].uses.push_back({*t, 1});
      (marker ? sheet_markers_used : sheet_used) = true;
    }
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& r = raw[i];
    auto& n = model.nodes[i];
    n.own_pixels = r.own_pixels;
    for (auto child : r.children) {
      if (!never_drawn_directly(raw[child].name)) n.uses.push_back({child, 1});
    }
    // hrefs was collected for every element, but only on these does it become an edge, so the
    // target of a link adds no cost.
    if (r.name == "use" || r.name == "feImage" || r.name == "pattern") {
      for (const auto& href : r.hrefs) {
        if (auto t = target(href)) n.uses.push_back({*t, 1});
      }
    }
    for (const auto& [id, times] : r.refs) {
      if (auto t = target(id)) n.uses.push_back({*t, times});
    }
    if (paints(r.name)) {
      if (sheet_used) n.uses.push_back({sheet, 1});
      if (sheet_markers_used && r.vertices > 0) n.uses.push_back({sheet_markers, r.vertices});
    }
  }
  return model;
}

// Returns the pixels drawn from node 0, the first element: its own plus, for each edge, the
// target's sum times the edge's count. Ten levels that each use the next one twice turn an image
// of 1000 pixels into 1024 * 1000 = 1024000, yet each node is summed only once.
std::uint64_t drawn_pixels(const DocumentModel& model) {
  if (model.nodes.empty()) return 0;
  // Post-order over the reference graph with memoised sums, iterative so
  // that long chains of uses cannot exhaust the stack. A reference back into
  // an element still being summed is a cycle the renderer refuses; it adds
  // nothing here.
  enum : std::uint8_t { kNew, kActive, kDone };
  std::vector<std::uint8_t> state(model.nodes.size(), kNew);
  std::vector<std::uint64_t> sum(model.nodes.size(), 0);
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  std::vector<Frame> stack{{0, 0}};
  state[0] = kActive;
  sum[0] = model.nodes[0].own_pixels;
  while (!stack.empty()) {
    auto& f = stack.back();
    const auto& node = model.nodes[f.node];
    if (f.next < node.uses.size()) {
      auto ref = node.uses[f.next];
      if (state[ref.target] == kDone) {
        sum[f.node] = sat_add(sum[f.node], sat_mul(sum[ref.target], ref.times));
        ++f.next;
      } else if (state[ref.target] == kActive) {
        ++f.next;
      } else {
        // The parent's next stays on this edge while the target is summed, since the edge's count
        // is still needed when the target is done.
        state[ref.target] = kActive;
        sum[ref.target] = model.nodes[ref.target].own_pixels;
        stack.push_back({ref.target, 0});
      }
      continue;
    }
    state[f.node] = kDone;
    stack.pop_back();
    if (!stack.empty()) {
      auto& parent = stack.back();
      auto ref = model.nodes[parent.node].uses[parent.next];
      sum[parent.node] = sat_add(sum[parent.node], sat_mul(sum[f.node], ref.times));
      ++parent.next;
    }
  }
  return sum[0];
}

// Counts nodes, not edges: a lone root gives 1, and a root holding a group that holds an image
// gives 3. Virtual nodes count as a step too.
std::uint64_t reference_depth(const DocumentModel& model) {
  if (model.nodes.empty()) return 0;
  // The longest path from the root, in the same iterative post-order; an
  // element still being measured (a cycle) adds nothing.
  enum : std::uint8_t { kNew, kActive, kDone };
  std::vector<std::uint8_t> state(model.nodes.size(), kNew);
  std::vector<std::uint64_t> height(model.nodes.size(), 1);
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  std::vector<Frame> stack{{0, 0}};
  state[0] = kActive;
  while (!stack.empty()) {
    auto& f = stack.back();
    const auto& node = model.nodes[f.node];
    if (f.next < node.uses.size()) {
      const auto target = node.uses[f.next].target;
      if (state[target] == kNew) {
        state[target] = kActive;
        stack.push_back({target, 0});
        continue;
      }
      if (state[target] == kDone) height[f.node] = std::max(height[f.node], height[target] + 1);
      ++f.next;
      continue;
    }
    state[f.node] = kDone;
    // f points into the stack, so the node number is copied before pop_back ends the frame's life.
    const auto done = f.node;
    stack.pop_back();
    if (!stack.empty()) {
      auto& parent = stack.back();
      height[parent.node] = std::max(height[parent.node], height[done] + 1);
      ++parent.next;
    }
  }
  return height[0];
}

// installed must be sorted and in lower case, as installed_families returns it, or the binary
// search misses names. One family that is not installed is enough for true, even if others in the
// same list are; a request with no names needs nothing.
bool needs_substitution(const std::vector<FontRequest>& requests,
                        const std::vector<std::string>& installed) {
  for (const auto& r : requests) {
    for (const auto& name : r.named) {
      if (!std::binary_search(installed.begin(), installed.end(), ascii_lower(name))) return true;
    }
  }
  return false;
}

std::vector<std::string> installed_families() {
  std::vector<std::string> out;
  // If fontconfig cannot start, the list is empty, and needs_substitution then reports any named
  // family as missing.
  if (!FcInit()) return out;
  // An empty pattern matches all fonts, and the object set limits the result to the family
  // property.
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  if (fonts != nullptr) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* family = nullptr;
      // A font can carry several family names, so k runs until fontconfig has no more. The strings
      // belong to the font set and are copied before it is destroyed.
      for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &family) == FcResultMatch;
           ++k) {
        out.push_back(ascii_lower(reinterpret_cast<const char*>(family)));
      }
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  // unique drops only equal neighbours, so the sort must come first; it also gives the order the
  // binary search needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace nibbet::svg

namespace nibbet::render {

// Passes on the model's own error if the text cannot be modelled, and otherwise fails only above
// the limit, so a total exactly at it is accepted. An image drawn several times counts each time.
svg::Expected<void> image_budget(std::string_view text) {
  auto model = svg::model_document(text);
  if (!model) return std::unexpected(model.error());
  if (svg::drawn_pixels(*model) > svg::kMaxImagePixels) {
    return std::unexpected(SvgError::unsupported("Rendered embedded images exceed 32 megapixels"));
  }
  return {};
}

}  // namespace nibbet::render
