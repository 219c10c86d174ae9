#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nibbet/svg.hpp"
#include "nibbet/svg/css.hpp"
#include "nibbet/svg/document.hpp"
#include "nibbet/svg/xml.hpp"
#include "svg_test_support.hpp"

namespace nibbet {
namespace {

using svg_test::png_data_url;
using svg_test::svg_doc;

constexpr std::string_view kCss =
    "SVG styles must use internal references; external styles, fonts and URLs are unsupported";
constexpr std::string_view kNoDtd =
    "SVG DTDs, entities and processing instructions are unsupported";
constexpr std::string_view kLimit = "SVG exceeds the element or nesting limit";
constexpr std::string_view kScripts = "SVG scripts and external resource bases are unsupported";
constexpr std::string_view kExternal =
    "External SVG resources are unsupported; embed images or use internal references";
constexpr std::string_view kKinds = "SVG images must be embedded base64 PNG, JPEG or WebP";

std::string describe(const svg::Expected<void>& r) {
  if (r) return "pass";
  return std::string(svg_error_code_text(r.error().code)) + ": " + r.error().message;
}

std::string refused(SvgErrorCode code, std::string_view message) {
  return std::string(svg_error_code_text(code)) + ": " + std::string(message);
}

// --- XML reader ------------------------------------------------------------

TEST(SvgXmlReader, ReportsEventsInOrderWithReferencesApart) {
  svg::xml::Reader r(
      R"(<?xml version="1.0"?><!--c--><svg a="1"><g/>x&amp;y&#35;<![CDATA[<z>]]></svg >)");
  std::vector<std::string> seen;
  while (true) {
    auto e = r.next();
    ASSERT_TRUE(e) << e.error().what;
    using K = svg::xml::EventKind;
    switch (e->kind) {
      case K::XmlDeclaration:
        seen.push_back("decl");
        break;
      case K::Comment:
        seen.push_back("comment:" + std::string(e->text));
        break;
      case K::StartTag:
        seen.push_back("start:" + std::string(e->name) + std::string(e->text));
        break;
      case K::EmptyTag:
        seen.push_back("empty:" + std::string(e->name));
        break;
      case K::EndTag:
        seen.push_back("end:" + std::string(e->name));
        break;
      case K::Text:
        seen.push_back("text:" + std::string(e->text));
        break;
      case K::CData:
        seen.push_back("cdata:" + std::string(e->text));
        break;
      case K::EntityRef:
        seen.push_back("entity:" + std::string(e->name));
        break;
      case K::CharRef:
        seen.push_back("char:" + std::string(e->text));
        break;
      default:
        seen.push_back("other");
        break;
    }
    if (e->kind == K::End) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"decl", "comment:c", "start:svg a=\"1\"", "empty:g",
                                            "text:x", "entity:amp", "text:y", "char:35",
                                            "cdata:<z>", "end:svg", "other"}));
}

TEST(SvgXmlReader, RefusesMalformedText) {
  for (std::string_view text : {
           "<svg>",           // fine for the reader: the walk judges the missing end
           "<svg></g>",       // wrong end tag
           "</svg>",          // nothing open
           "<svg",            // tag never closed
           "<svg><!-- x",     // comment never closed
           "<svg><![CDATA[",  // CDATA never closed
           "<svg>a & b</svg>",
           "<svg>&#xZZ;</svg>",
           "<svg>&#0;</svg>",
           "<svg a=\"1></svg>",
           "text<svg/>",
           "<svg/><?xml version=\"1.0\"?>",
       }) {
    svg::xml::Reader r(text);
    bool failed = false;
    while (true) {
      auto e = r.next();
      if (!e) {
        failed = true;
        break;
      }
      if (e->kind == svg::xml::EventKind::End) break;
    }
    EXPECT_EQ(failed, text != "<svg>") << text;
  }
}

TEST(SvgXmlAttributes, ParsesUnescapesAndRefusesBadForms) {
  auto a = svg::xml::parse_attributes(R"( x="1" xlink:href = '#a&amp;&#x41;')");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[1].name, "xlink:href");
  EXPECT_EQ(svg::xml::unescape((*a)[1].value).value(), "#a&A");
  for (std::string_view bad : {R"( x="1" x="2")", " x", " x=1", R"( x="1"y="2")", R"( x="<")"}) {
    EXPECT_EQ(svg::xml::parse_attributes(bad).error(), svg::xml::AttributeError::Syntax) << bad;
  }
  EXPECT_FALSE(svg::xml::unescape("&nbsp;"));
  EXPECT_FALSE(svg::xml::unescape("a&b"));
  EXPECT_FALSE(svg::xml::unescape("&#xD800;"));
}

// --- CSS -------------------------------------------------------------------

TEST(SvgCssTokenizer, DecodesEscapesInNamesAndUrls) {
  svg::css::Tokenizer t(R"(u\72l(\#a) "s\"t" @imp\6frt x/*c*/)");
  auto f = t.next();
  EXPECT_EQ(f.kind, svg::css::TokenKind::Url);
  EXPECT_EQ(f.value, "#a");
  t.next();
  auto s = t.next();
  EXPECT_EQ(s.kind, svg::css::TokenKind::String);
  EXPECT_EQ(s.value, "s\"t");
  t.next();
  auto at = t.next();
  EXPECT_EQ(at.kind, svg::css::TokenKind::AtKeyword);
  EXPECT_EQ(at.value, "import");
  t.next();
  EXPECT_EQ(t.next().kind, svg::css::TokenKind::Ident);
  EXPECT_EQ(t.next().kind, svg::css::TokenKind::Comment);
  EXPECT_EQ(t.next().kind, svg::css::TokenKind::Eof);
}

TEST(SvgValidateCss, AllowsOnlySameDocumentReferences) {
  struct Case {
    std::string_view css;
    bool passes;
  };
  const Case cases[] = {
      {"url(#g)", true},
      {"url( #g )", true},
      {"URL(#g)", true},
      {"url(\"#g\")", true},
      {"url( '#g' )", true},
      {"u\\72l(#g)", true},
      {"fill: red; font-family: 'Open Sans', serif", true},
      {"rect.a:hover > g { fill: url(#p) } [x=\"y\"] { }", true},
      {"x: attr(\"data\") foo(\"http://a\")", true},
      {"url(\"#g\"", true},         // closed by the end of the text
      {"url(url(\"#g\"))", false},  // a bad url: "(" and a quote inside an unquoted url
      {"url(http://example.com/a.svg#g)", false},
      {"background:url(a.png)", false},
      {"url(\"data:image/png;base64,AAAA\")", false},
      {"url('https://example.com')", false},
      {"url()", false},
      {"url('')", false},
      {"u\\72l(a.png)", false},
      {"@import 'a.css';", false},
      {"@font-face { src: url(#f) }", false},
      {"@media print { }", false},
      {"url(\"#a\" b)", false},
      {"url(\"#a\" \"#b\")", false},
      {"'broken\nstring'", false},
      {"url(#a b)", false},
      {"url(#a\"b)", false},
      {"f(g(h(url(x))))", false},
      {"{{{{ url(x) }}}}", false},
  };
  for (const auto& c : cases) {
    auto r = svg::validate_css(c.css);
    EXPECT_EQ(describe(r), c.passes ? "pass" : refused(SvgErrorCode::UnsupportedSvg, kCss))
        << c.css;
  }
}

TEST(SvgValidateCss, RefusesNestingPastTheLimitWithoutExhaustingTheStack) {
  const std::string message = "SVG styles nest deeper than the limit of 32 levels";
  auto nested = [](std::size_t n, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name;
    std::string css;
    bool passes;
  };
  const Case cases[] = {
      {"33 selectors", "a" + nested(33, ":not(", ")") + "{}", false},
      {"32 selectors", "a" + nested(32, ":not(", ")") + "{}", true},
      {"31 selectors in a rule", "a{b" + nested(31, ":not(", ")") + "{}}", true},
      {"32 selectors in a rule", "a{b" + nested(32, ":not(", ")") + "{}}", false},
      {"32 brackets", nested(32, "[", "]"), true},
      {"33 blocks", nested(33, "{", "}"), false},
      {"siblings never add up", nested(40, "f(a) ", ""), true},
      {"urls close their parentheses", nested(40, "fill:url('#a');", "") + nested(31, "(", ")"),
       true},
      {"two million", std::string(2'000'000, '('), false},
  };
  for (const auto& c : cases) {
    auto r = svg::validate_css(c.css);
    EXPECT_EQ(bool(r), c.passes) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, message) << c.name;
    }
  }
}

// --- embedded images -------------------------------------------------------

TEST(SvgEmbeddedPixels, MeasuresHeadersAndRefusesOtherKinds) {
  using svg_test::base64;
  struct Case {
    std::string name;
    std::string href;
    std::optional<std::uint64_t> pixels;
    std::string refusal;
  };
  const std::string gif = "GIF89a\x01\x00\x01\x00";
  const Case cases[] = {
      {"png", png_data_url(640, 480), 307'200, ""},
      {"jpeg labelled png", "data:image/png;base64," + base64(svg_test::jpeg_header(30, 20)), 600,
       ""},
      {"jpeg", "data:image/jpeg;base64," + base64(svg_test::jpeg_header(300, 200)), 60'000, ""},
      {"webp", "data:image/webp;base64," + base64(svg_test::webp_vp8x(5000, 3)), 15'000, ""},
      {"line break", "data:image/png;base64," + base64(svg_test::png_header(4, 4)).insert(8, "\n"),
       std::nullopt, refused(SvgErrorCode::InvalidSvg, "Invalid embedded image encoding")},
      {"bad padding", "data:image/png;base64,AAA", std::nullopt,
       refused(SvgErrorCode::InvalidSvg, "Invalid embedded image encoding")},
      {"trailing bits", "data:image/png;base64,AB==", std::nullopt,
       refused(SvgErrorCode::InvalidSvg, "Invalid embedded image encoding")},
      {"no base64", "data:image/png," + base64(svg_test::png_header(4, 4)), std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, kKinds)},
      {"gif type", "data:image/gif;base64," + base64(gif), std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, kKinds)},
      {"charset", "data:image/png;charset=utf-8;base64,AAAA", std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, kKinds)},
      {"upper case", "DATA:image/png;base64,AAAA", std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, kKinds)},
      {"no comma", "data:image/png;base64", std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, kKinds)},
      {"gif bytes", "data:image/png;base64," + base64(gif), std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, "Embedded SVG images must be PNG, JPEG or WebP")},
      {"bmp bytes", "data:image/png;base64," + base64("BM\x10\x00\x00\x00"), std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, "Embedded SVG images must be PNG, JPEG or WebP")},
      {"unknown bytes", "data:image/png;base64," + base64("hello world"), std::nullopt,
       refused(SvgErrorCode::UnsupportedSvg, "Invalid embedded image")},
      {"broken png", "data:image/png;base64," + base64(svg_test::png_header(4, 4).substr(0, 14)),
       std::nullopt, refused(SvgErrorCode::InvalidSvg, "Invalid embedded image dimensions")},
      {"zero width", png_data_url(0, 4), std::nullopt,
       refused(SvgErrorCode::InvalidSvg, "Invalid embedded image dimensions")},
  };
  for (const auto& c : cases) {
    auto r = svg::embedded_pixels(c.href);
    if (c.pixels) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.pixels) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(refused(r.error().code, r.error().message), c.refusal) << c.name;
    }
  }
}

// --- the document walk ----------------------------------------------------

TEST(SvgPreflight, JudgesEveryRule) {
  const std::string img4000 = png_data_url(4000, 4000);
  std::string nested;
  for (int i = 0; i < 127; ++i) nested += "<g>";
  std::string nested_close;
  for (int i = 0; i < 127; ++i) nested_close += "</g>";
  struct Case {
    std::string name;
    std::string doc;
    std::string expect;
  };
  const auto pass = std::string("pass");
  const auto invalid = [](std::string_view m) { return refused(SvgErrorCode::InvalidSvg, m); };
  const auto unsupported = [](std::string_view m) {
    return refused(SvgErrorCode::UnsupportedSvg, m);
  };
  const std::vector<Case> cases = {
      {"plain", svg_doc("<rect width='1' height='1'/>"), pass},
      {"byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + svg_doc(""), pass},
      {"xml declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + svg_doc(""), pass},
      {"declaration lower case", "<?xml version='1.0' encoding='utf-8'?>" + svg_doc(""), pass},
      {"declared utf-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + svg_doc(""),
       invalid("SVG must be UTF-8")},
      {"declared latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + svg_doc(""),
       invalid("SVG must be UTF-8")},
      {"not utf-8", svg_doc("<text>\xFF</text>"), invalid("SVG must be UTF-8")},
      {"utf-16 bytes", std::string("\xFF\xFE<\0s\0", 6), invalid("SVG must be UTF-8")},
      {"stylesheet pi", "<?xml-stylesheet href=\"a.css\"?>" + svg_doc(""), unsupported(kNoDtd)},
      {"pi inside", svg_doc("<?php x ?>"), unsupported(kNoDtd)},
      {"doctype", "<!DOCTYPE svg>" + svg_doc(""), unsupported(kNoDtd)},
      {"entities", "<!DOCTYPE svg [<!ENTITY a \"b\">]>" + svg_doc("&a;"), unsupported(kNoDtd)},
      {"malformed", "<svg><g></svg>", invalid("Malformed SVG XML")},
      {"empty", "", invalid("Incomplete SVG document")},
      {"blank", " \n\t", invalid("Incomplete SVG document")},
      {"only comments", "<!-- a --><!-- b -->", invalid("Incomplete SVG document")},
      {"unclosed root", "<svg xmlns=\"http://www.w3.org/2000/svg\">",
       invalid("Incomplete SVG document")},
      {"two roots", svg_doc("") + svg_doc(""), invalid("Expected one SVG root element")},
      {"g root", "<g/>", invalid("Expected one SVG root element")},
      {"prefixed root", "<x:svg xmlns:x=\"http://www.w3.org/2000/svg\"/>", pass},
      {"script", svg_doc("<script>alert(1)</script>"),
       unsupported("Unsupported SVG element: script")},
      {"prefixed script", svg_doc("<svg:script xmlns:svg=\"http://www.w3.org/2000/svg\"/>"),
       unsupported("Unsupported SVG element: script")},
      {"foreignObject", svg_doc("<foreignObject/>"),
       unsupported("Unsupported SVG element: foreignObject")},
      {"xinclude",
       svg_doc("<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"/etc/passwd\"/>"),
       unsupported("Unsupported SVG element: include")},
      {"animate", svg_doc("<animate/>"), unsupported("Unsupported SVG element: animate")},
      {"case matters", svg_doc("<Rect/>"), unsupported("Unsupported SVG element: Rect")},
      {"onload", svg_doc("", "onload=\"x()\""), unsupported(kScripts)},
      {"onclick prefixed", svg_doc("<rect a:onclick='x'/>"), unsupported(kScripts)},
      {"attribute one", svg_doc("<rect one='1'/>"), unsupported(kScripts)},
      {"attribute o", svg_doc("<rect o='1'/>"), pass},
      {"Onload is not an event", svg_doc("<rect Onload='1'/>"), pass},
      {"xml:base", svg_doc("<g xml:base='http://a/'/>"), unsupported(kScripts)},
      {"repeated attribute", svg_doc("<rect x='1' x='2'/>"), invalid("Invalid SVG attribute")},
      {"unquoted attribute", svg_doc("<rect x=1/>"), invalid("Invalid SVG attribute")},
      {"bad entity in attribute", svg_doc("<rect x='&nbsp;'/>"),
       invalid("Invalid SVG attribute encoding")},
      {"use internal", svg_doc("<use href='#a'/>"), pass},
      {"use external", svg_doc("<use href='other.svg#a'/>"), unsupported(kExternal)},
      {"use empty", svg_doc("<use href=''/>"), unsupported(kExternal)},
      {"xlink external", svg_doc("<use xlink:href='file:///etc/passwd'/>"), unsupported(kExternal)},
      {"escaped external", svg_doc("<use href='&#104;ttp://a/#x'/>"), unsupported(kExternal)},
      {"pattern external", svg_doc("<pattern href='p.svg#p'/>"), unsupported(kExternal)},
      {"image file", svg_doc("<image href='/etc/passwd'/>"), unsupported(kExternal)},
      {"image web", svg_doc("<image href='http://127.0.0.1/a.png'/>"), unsupported(kExternal)},
      {"image svg data", svg_doc("<image href='data:image/svg+xml;base64,PHN2Zy8+'/>"),
       unsupported(kKinds)},
      {"feImage file", svg_doc("<filter><feImage href='a.png'/></filter>"), unsupported(kExternal)},
      {"link", svg_doc("<a href='https://example.com/'><rect/></a>"), pass},
      {"fill url", svg_doc("<rect fill='url(#g)'/>"), pass},
      {"fill external", svg_doc("<rect fill='url(http://a/b#g)'/>"), unsupported(kCss)},
      {"any attribute that spells a url", svg_doc("<rect stroke-width='url(x)'/>"),
       unsupported(kCss)},
      {"a word with url in it", svg_doc("<rect id='curly'/>"), pass},
      {"clip-path external", svg_doc("<g clip-path='url(c.svg#c)'/>"), unsupported(kCss)},
      {"marker external", svg_doc("<path marker-end='url(m.svg#m)'/>"), unsupported(kCss)},
      {"style attribute", svg_doc("<rect style='background:url(a.png)'/>"), unsupported(kCss)},
      {"style escaped", svg_doc("<rect style='fill:u\\72l(a.png)'/>"), unsupported(kCss)},
      {"style element import", svg_doc("<style>@import url(a.css);</style>"), unsupported(kCss)},
      {"style element font-face", svg_doc("<style>@font-face{font-family:x;src:url(#f)}</style>"),
       unsupported(kCss)},
      {"style in cdata", svg_doc("<style><![CDATA[rect{fill:url(a.png)}]]></style>"),
       unsupported(kCss)},
      {"style split by entity", svg_doc("<style>@&#105;mport 'a';</style>"), unsupported(kCss)},
      {"style ok", svg_doc("<style>rect &gt; g { fill: url(#a) }</style>"), pass},
      {"style nbsp", svg_doc("<style>&nbsp;</style>"), invalid("Invalid style entity")},
      {"text nbsp", svg_doc("<text>&nbsp;</text>"), pass},
      {"empty style", svg_doc("<style/>"), pass},
      {"nesting 128", svg_doc(nested + nested_close), pass},
      {"nesting 129", svg_doc(nested + "<g/>" + nested_close), unsupported(kLimit)},
      {"two 16 MP images",
       svg_doc("<image href='" + img4000 + "'/><image href='" + img4000 + "'/>"), pass},
      {"one pixel more",
       svg_doc("<image href='" + img4000 + "'/><image href='" + img4000 + "'/><image href='" +
               png_data_url(1, 1) + "'/>"),
       unsupported("Embedded images exceed the 32 megapixel limit")},
      {"feImage counted",
       svg_doc("<image href='" + img4000 + "'/><filter><feImage href='" + img4000 +
               "'/><feImage xlink:href='" + png_data_url(1, 1) + "'/></filter>"),
       unsupported("Embedded images exceed the 32 megapixel limit")},
  };
  const std::uint32_t tiers[] = {640};
  for (const auto& c : cases) {
    EXPECT_EQ(describe(svg::check_document(c.doc, tiers)), c.expect) << c.name;
  }
}

// The renderer reads a style element's own text around any element inside
// it, and a nested style element as a sheet of its own, so style elements
// hold text only.
TEST(SvgPreflight, StyleElementsHoldOnlyText) {
  const std::string import = "@import url(\"data:text/css,rect%7Bfill:lime%7D\");";
  const std::string css_svg =
      "rect{fill:url(\"data:image/svg+xml;base64," +
      svg_test::base64(
          svg_doc("<pattern id='p'><image href='" + png_data_url(20000, 20000) + "'/></pattern>")) +
      "#p\")}";
  struct Case {
    std::string name;
    std::string body;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"import after a nested style", "<style><style></style>" + import + "</style>", false},
      {"import before a nested style", "<style>" + import + "<style></style></style>", false},
      {"import around an empty style", "<style>" + import + "<style/></style>", false},
      {"style sheet loading a document", "<style><style/>" + css_svg + "</style>", false},
      {"comment opened inside a child", "<style><g>/*</g>" + import + "</style>", false},
      {"harmless child", "<style><g/>rect{fill:url(#a)}</style>", false},
      {"prefixed nested style", "<x:style xmlns:x='urn:x'><style/>a{}</x:style>", false},
      {"text, comments and sections",
       "<style>rect{<!-- a -->fill:<![CDATA[url(#a)]]>}&#10;</style><style>g{}</style>", true},
      {"empty", "<style/><style></style>", true},
  };
  const std::uint32_t tiers[] = {640};
  for (const auto& c : cases) {
    EXPECT_EQ(describe(svg::check_document(svg_doc(c.body), tiers)),
              c.passes ? "pass" : refused(SvgErrorCode::UnsupportedSvg, kCss))
        << c.name;
  }
}

TEST(SvgPreflight, CountsElementsUpToTheLimit) {
  std::string body;
  for (std::uint64_t i = 1; i < svg::kMaxElements; ++i) body += "<g/>";
  const std::uint32_t tiers[] = {640};
  EXPECT_TRUE(svg::check_document(svg_doc(body), tiers));
  EXPECT_EQ(describe(svg::check_document(svg_doc(body + "<g/>"), tiers)),
            refused(SvgErrorCode::UnsupportedSvg, kLimit));
}

TEST(SvgPreflight, ChecksSizeFirstAndTiersLast) {
  struct Case {
    std::vector<std::uint32_t> tiers;
    bool passes;
  };
  const Case cases[] = {
      {{}, false},    {{640, 1600, 3200, 4096}, false}, {{640, 640}, true},
      {{500}, false}, {{4096, 3200, 1600}, true},       {{641}, false},
  };
  for (const auto& c : cases) {
    auto r = svg::check_document(svg_doc(""), c.tiers);
    EXPECT_EQ(describe(r),
              c.passes ? "pass" : refused(SvgErrorCode::InvalidSvg, "Invalid SVG render tier"));
  }
  // The document is judged before the tiers.
  const std::uint32_t bad[] = {500};
  EXPECT_EQ(describe(svg::check_document("<g/>", bad)),
            refused(SvgErrorCode::InvalidSvg, "Expected one SVG root element"));
  // Size before anything else, and exactly 5 MiB is not too large.
  std::string doc = svg_doc("");
  std::string exact = doc + "<!--" + std::string(5'242'880 - doc.size() - 7, 'x') + "-->";
  ASSERT_EQ(exact.size(), 5'242'880u);
  const std::uint32_t ok[] = {640};
  EXPECT_TRUE(svg::check_document(exact, ok));
  EXPECT_EQ(describe(svg::check_document(exact + "\xFF", bad)),
            refused(SvgErrorCode::SvgTooLarge, "SVG exceeds the 5 MiB input limit"));
}

// --- the model behind the image budget and the font check --------------------

TEST(SvgImageBudget, CountsEveryUseOfAnImage) {
  const std::string img = png_data_url(4000, 4000);  // 16 MP
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t pixels;
  };
  const std::vector<Case> cases = {
      {"two images", "<image href='" + img + "'/><image href='" + img + "'/>", 32'000'000},
      {"in defs only", "<defs><image id='i' href='" + img + "'/></defs>", 0},
      {"used three times",
       "<defs><image id='i' href='" + img +
           "'/></defs><use href='#i'/><use href='#i'/><use "
           "href='#i'/>",
       48'000'000},
      {"pattern on three shapes",
       "<pattern id='p'><image href='" + img +
           "'/></pattern><rect fill='url(#p)'/><rect "
           "style='stroke:url(#p)'/><circle fill='url(\"#p\")'/>",
       48'000'000},
      // A style sheet may reach every element that draws, the root included.
      {"pattern through a style sheet",
       "<style>rect{fill:url(#p)}</style><pattern id='p'><image href='" + img +
           "'/></pattern><rect/><rect/>",
       48'000'000},
      {"markers on each vertex",
       "<marker id='m'><image href='" + png_data_url(10, 10) +
           "'/></marker><path d='M0 0 L1 1 L2 2' marker-mid='url(#m)'/>",
       700},
      {"feImage of an element",
       "<defs><image id='i' href='" + img +
           "'/></defs><filter id='f'><feImage href='#i'/></filter>"
           "<rect filter='url(#f)'/><rect filter='url(#f)'/>",
       32'000'000},
      {"cycle", "<g id='a'><use href='#b'/></g><g id='b'><use href='#a'/></g>", 0},
      // The renderer takes one of href and xlink:href; either may be the costly one.
      {"image with both hrefs",
       "<defs><image id='i' href='" + img + "' xlink:href='" + png_data_url(1, 1) +
           "'/></defs><use href='#i'/><use href='#i'/>",
       32'000'002},
      {"use with both hrefs",
       "<defs><g id='a'/><image id='b' href='" + img +
           "'/></defs><use href='#b' xlink:href='#a'/><use xlink:href='#b' href='#a'/>",
       32'000'000},
  };
  for (const auto& c : cases) {
    auto m = svg::model_document(svg_doc(c.body));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(svg::drawn_pixels(*m), c.pixels) << c.name;
  }
  auto over = render::image_budget(svg_doc(cases[2].body));
  EXPECT_EQ(describe(over),
            refused(SvgErrorCode::UnsupportedSvg, "Rendered embedded images exceed 32 megapixels"));
  EXPECT_TRUE(render::image_budget(svg_doc(cases[0].body)));
}

// Marker images are counted once per vertex the path data or the points can
// give; numbers written without separators count as many as spaced ones.
TEST(SvgImageBudget, CountsVerticesAsThePathGrammarReadsThem) {
  const std::string marker = "<marker id='m'><image href='" + png_data_url(10, 10) + "'/></marker>";
  auto pixels = [&](std::string_view shape) {
    auto m = svg::model_document(svg_doc(marker + std::string(shape)));
    EXPECT_TRUE(m) << shape;
    return m ? svg::drawn_pixels(*m) : 0;
  };
  struct Case {
    std::string compact, spaced;
    std::uint64_t pixels;  // 100 per vertex the bound allows
  };
  const std::vector<Case> cases = {
      {"<path marker-mid='url(#m)' d='M0 0L.5.5.5.5'/>",
       "<path marker-mid='url(#m)' d='M 0 0 L 0.5 0.5 0.5 0.5'/>", 700},
      {"<path marker-mid='url(#m)' d='M-1-2l1e-2-3'/>",
       "<path marker-mid='url(#m)' d='M -1 -2 l 1e-2 -3'/>", 500},
      {"<path marker-mid='url(#m)' d='M1.5.5L+1+2E+1.5'/>",
       "<path marker-mid='url(#m)' d='M 1.5 .5 L 1 2E+1 .5'/>", 600},
      {"<path marker-mid='url(#m)' d='M0,0zzz'/>", "<path marker-mid='url(#m)' d='M 0 0 z z z'/>",
       600},
      {"<polyline style='marker:url(#m)' points='0-1.5.5-2e1-3'/>",
       "<polyline style='marker:url(#m)' points='0 -1.5 .5 -2e1 -3'/>", 400},
      {"<polygon marker-start='url(#m)' points='.1.2.3.4.5.6.7.8'/>",
       "<polygon marker-start='url(#m)' points='.1 .2 .3 .4 .5 .6 .7 .8'/>", 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixels(c.compact), c.pixels) << c.compact;
    EXPECT_EQ(pixels(c.spaced), c.pixels) << c.spaced;
  }

  // A 2000 x 2000 image on each vertex of a compact path of 6000 numbers.
  std::string d = "M0 0L";
  for (int i = 0; i < 3000; ++i) d += ".5.5";
  const std::string doc = svg_doc("<marker id='m'><image href='" + png_data_url(2000, 2000) +
                                  "'/></marker><path marker-mid='url(#m)' d='" + d + "'/>");
  const std::uint32_t tiers[] = {640};
  EXPECT_TRUE(svg::check_document(doc, tiers));
  EXPECT_EQ(describe(render::image_budget(doc)),
            refused(SvgErrorCode::UnsupportedSvg, "Rendered embedded images exceed 32 megapixels"));
}

TEST(SvgImageBudget, NestedUsesSaturateQuickly) {
  // Ten levels of ten uses each: 10^10 draws of one image, counted without
  // walking them.
  std::string body = "<defs><image id='l0' href='" + png_data_url(2, 2) + "'/>";
  for (int level = 1; level <= 10; ++level) {
    body += "<g id='l" + std::to_string(level) + "'>";
    for (int i = 0; i < 10; ++i) body += "<use href='#l" + std::to_string(level - 1) + "'/>";
    body += "</g>";
  }
  body += "</defs><use href='#l10'/>";
  auto m = svg::model_document(svg_doc(body));
  ASSERT_TRUE(m);
  EXPECT_EQ(svg::drawn_pixels(*m), 40'000'000'000ull);
}

TEST(SvgFonts, CollectsTheFamiliesTextAsksFor) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<svg::FontRequest> fonts;
  };
  const std::vector<Case> cases = {
      {"no text", "<rect font-family='Nope'/>", {}},
      {"no family of its own", "<text>a</text>", {}},
      {"generic only", "<text font-family='serif, monospace'>a</text>", {{{}}}},
      {"inherited",
       "<g font-family=\"'My Font', Other Font, sans-serif\"><text>a</text></g>",
       {{{"My Font", "Other Font"}}}},
      {"style beats attribute", "<text font-family='A' style='font-family: B'>a</text>", {{{"B"}}}},
      {"shorthand",
       "<text style='font: italic bold 12px/30px Georgia, serif'>a</text>",
       {{{"Georgia"}}}},
      {"style sheet", "<style>text{font-family:Sheet}</style><text>a</text>", {{{"Sheet"}}}},
      {"blank text", "<text font-family='A'> </text>", {}},
  };
  for (const auto& c : cases) {
    auto m = svg::model_document(svg_doc(c.body));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->fonts, c.fonts) << c.name;
  }
  const std::vector<std::string> installed = {"dejavu sans", "helvetica"};
  EXPECT_FALSE(svg::needs_substitution({{{"DejaVu SANS"}}}, installed));
  EXPECT_TRUE(svg::needs_substitution({{{"Helvetica", "Missing"}}}, installed));
  EXPECT_FALSE(svg::needs_substitution({{{}}}, installed));
}

TEST(SvgFontFingerprint, IsStableAndNamesTheRenderer) {
  const auto& fp = svg::font_fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&fp, &svg::font_fingerprint());
  auto text = svg::font_fingerprint_text();
  EXPECT_EQ(text, svg::font_fingerprint_text());
  EXPECT_TRUE(text.starts_with("nibbet-svg librsvg-2.54.")) << text.substr(0, 60);
  EXPECT_NE(text.find("/usr/share/fonts/"), std::string::npos);
}

}  // namespace
// The renderer picks an image's decoder by its declared type; it is given
// the type of the bytes instead.
TEST(SvgLabelImages, NamesTheTypeOfTheBytes) {
  using svg_test::base64;
  const std::string png = base64(svg_test::png_header(2, 2));
  const std::string jpeg = base64(svg_test::jpeg_header(2, 2));
  const std::string webp = base64(svg_test::webp_vp8x(2, 2));
  struct Case {
    std::string name, doc;
    std::optional<std::string> relabelled;
  };
  const std::vector<Case> cases = {
      {"jpeg labelled png", svg_doc("<image href='data:image/png;base64," + jpeg + "'/>"),
       svg_doc("<image href='data:image/jpeg;base64," + jpeg + "'/>")},
      {"png labelled webp in a filter",
       svg_doc("<filter><feImage xlink:href=\"data:image/webp;base64," + png +
               "\"/></filter><rect/>"),
       svg_doc("<filter><feImage xlink:href=\"data:image/png;base64," + png +
               "\"/></filter><rect/>")},
      {"escaped label, two hrefs, byte order mark",
       "\xEF\xBB\xBF" + svg_doc("<image a='1' href='data&#58;image/jpeg;base64," + webp +
                                "' xlink:href='data:image/webp;base64," + webp + "'/>"),
       "\xEF\xBB\xBF" + svg_doc("<image a='1' href='data:image/webp;base64," + webp +
                                "' xlink:href='data:image/webp;base64," + webp + "'/>")},
      {"labels that fit",
       svg_doc("<image href='data:image/png;base64," + png +
               "'/><image href='data:image/jpeg;base64," + jpeg + "'/>"),
       std::nullopt},
      {"references and other elements",
       svg_doc("<use href='#i'/><a href='data:image/png;base64," + jpeg + "'><rect/></a>"),
       std::nullopt},
  };
  const std::uint32_t tiers[] = {640};
  for (const auto& c : cases) {
    ASSERT_TRUE(svg::check_document(c.doc, tiers)) << c.name;
    auto r = svg::label_images_by_content(c.doc);
    EXPECT_EQ(r, c.relabelled) << c.name;
    if (r) {
      EXPECT_TRUE(svg::check_document(*r, tiers)) << c.name;
    }
  }
}

}  // namespace nibbet
