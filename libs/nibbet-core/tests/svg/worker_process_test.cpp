// The worker role as a process: the request on standard input, the reply on
// standard output, the PNG files and the exit status.

#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../svg_test_support.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/svg.hpp"
#include "nibbet/svg/document.hpp"
#include "nibbet/svg/worker.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using svg_test::png_data_url;
using svg_test::svg_doc;

// Runs the worker binary as a child process and judges what it leaves behind: its exit status,
// standard output, standard error and PNG files. The fixture gives each test a temporary folder,
// writes the document there and builds a JSON request, which run_program feeds to the child before
// it collects the results. Replies are compared as whole strings, so key order, spacing and
// wording are part of what is tested. A refused document comes back as an Err reply with a
// successful exit, while an unreadable request gives exit code 1 and an empty standard output.
// Later tests look at pixels, memory use, system calls and how the worker ends.
struct ProcessRun {
  spawn::ExitStatus status;
  std::string out;
  std::string err;
};

// Reads until end of file or an error, which are treated alike: what arrived before is returned.
// On a pipe, end of file comes when the last write end closes, so for a child's output this
// normally waits until the child has ended.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A read may return fewer bytes than asked for, so the count is passed on. It also keeps zero
    // bytes, which a C string append would stop at.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// `memory_limit`, when given, is set on the child as the worker client sets
// its memory ceiling: after the start, before the request is written.
ProcessRun run_program(const fs::path& program, std::vector<std::string> args,
                       std::string_view input, rlim_t memory_limit = 0) {
  spawn::Options o;
  o.program = program;
  o.args = std::move(args);
  o.in = spawn::Stdio::pipe();
  o.out = spawn::Stdio::pipe();
  // A file, so that neither pipe can fill while the other is being read.
  char err_path[] = "/tmp/nibbet-svg-err-XXXXXX";
  // mkstemp replaces the X characters in place, so err_path then holds the real name that unlink
  // needs at the end.
  int err_fd = ::mkstemp(err_path);
  // The parent keeps err_fd to read the text back after the child has ended. The child's writes
  // move the offset of the same open file, which is why it is rewound to 0 before reading.
  o.err = spawn::Stdio::from_fd(err_fd);
  auto child = spawn::start(o);
  EXPECT_TRUE(child) << child.error().message();
  // EXPECT_TRUE records the failure but does not leave the function, so this return is what
  // prevents the use of a child that was not started.
  if (!child) return {};
  // Zero, the default, means that the child keeps the limits it inherits.
  if (memory_limit != 0) {
    // The soft and hard limits are equal, so an unprivileged child cannot raise its own limit
    // again. On Linux, RLIMIT_DATA also counts private writable mappings, so large allocations
    // made through mmap fall under it too.
    const struct rlimit limit { memory_limit, memory_limit };
    EXPECT_EQ(::prlimit(child->pid(), RLIMIT_DATA, &limit, nullptr), 0);
  }
  (void)child->write_stdin(input);
  // Closing the pipe is what tells the child that the request is complete. A reader that waits for
  // end of file would hang without it, and read_all below would hang with it.
  child->close_stdin();
  ProcessRun r;
  // Output is drained before the wait. In the other order, a reply larger than the pipe's buffer
  // would block the child in its write while the parent waited for it to exit.
  r.out = read_all(child->stdout_fd());
  r.status = child->wait().value();
  ::lseek(err_fd, 0, SEEK_SET);
  r.err = read_all(err_fd);
  ::close(err_fd);
  ::unlink(err_path);
  return r;
}

// Runs the worker without a memory limit and without a client process id; tests that need either
// call run_program themselves.
ProcessRun run_worker(std::string_view request) {
  return run_program(NIBBET_SVG_TESTHOST, {"--render-svg"}, request);
}

// Both values are pasted between the quotes without JSON escaping, so neither may contain a double
// quote or a backslash. An apostrophe, as in "the renderer's limits", needs no escape.
std::string err_reply(std::string_view code, std::string_view message) {
  return R"({"result":{"Err":{"code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}}})";
}

// Width and height are the document's own size, not that of a PNG. Warnings and tiers are pasted
// as raw JSON, so callers pass complete arrays in compact form, such as "[640,1600]". The
// fingerprint is computed in the test process and has to equal the one the worker computes for
// itself.
std::string ok_reply(std::int64_t w, std::int64_t h, std::string_view warnings,
                     std::string_view tiers) {
  return R"({"result":{"Ok":{"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
         R"(,"fingerprint":")" + svg::font_fingerprint() + R"(","warnings":)" +
         std::string(warnings) + R"(,"tiers":)" + std::string(tiers) + "}}}";
}

// A complete JSON array with one entry, ready to be passed to ok_reply as its warnings.
constexpr std::string_view kFontWarning =
    R"([{"code":"font_substitution","message":"An unavailable font was replaced with an installed fallback. The original SVG is unchanged."}])";

// The defaults stand for a file that is missing or too short: no valid PNG has a width of 0 or a
// colour type of -1, so a comparison with expected values fails.
struct PngInfo {
  std::uint32_t width = 0, height = 0;
  int color_type = -1;
};

// Reads the header fields at their fixed places without decoding pixels. The signature takes 8
// bytes, the chunk length and type 4 each, so the width starts at byte 16, the height at 20, and
// the colour type is byte 25. That makes 26 bytes the least that can be read.
PngInfo png_info(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() < 26) return {};
  // PNG stores integers with the highest byte first. Each char goes through unsigned char, because
  // a signed one of 0x80 or more would spread its sign bit over the higher bytes. The bytes 00 00
  // 02 80 give 2 * 256 + 128 = 640.
  auto be = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<unsigned char>(b[at + 3]);
  };
  return {be(16), be(20), static_cast<unsigned char>(b[25])};
}

// GoogleTest builds a new fixture object for each test, so tests do not share a folder. Within one
// test, source.svg and the out folder are reused from render to render.
class SvgWorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nibbet-svg-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The client makes the output folder before it starts the worker.
    fs::create_directory(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same source.svg. The stream is a temporary that closes at the end of
  // its statement, so the whole document is on disk before a worker starts.
  fs::path write_svg(std::string_view doc) {
    auto p = dir_ / "source.svg";
    std::ofstream(p, std::ios::binary) << doc;
    return p;
  }
  // Tiers are given as JSON text rather than numbers, so a test can ask for values the worker must
  // refuse, such as [-640] or [640.0]. The input path is named whether or not source.svg exists,
  // and an empty output means the out folder.
  std::string request(std::string_view tiers, const fs::path& output = {}) {
    json::ordered j = json::ordered::object();
    j["input"] = (dir_ / "source.svg").native();
    j["output"] = (output.empty() ? dir_ / "out" : output).native();
    j["tiers"] = json::ordered::parse(tiers);
    return json::dump(j);
  }
  // PNG files from an earlier call stay in place. A loop that checks for files after several
  // successful renders has to empty the out folder itself.
  ProcessRun render(std::string_view doc, std::string_view tiers = "[640]") {
    write_svg(doc);
    return run_worker(request(tiers));
  }

  fs::path dir_;
};

TEST_F(SvgWorkerProcess, RefusesEveryUnsafeDocumentWithItsCodeAndMessage) {
  // One such image counts 16,000,000 pixels, so two reach exactly the limit of 32 million. The
  // "text pixels" case therefore adds a 1 x 1 image to go one pixel over, while "drawn pixels"
  // embeds one image and uses it three times, for 48 million.
  const std::string img4000 = png_data_url(4000, 4000);
  std::string deep;
  // 128 open groups around one empty group make 129 levels below the root, with few enough
  // elements that depth is what gets refused.
  for (int i = 0; i < 128; ++i) deep += "<g>";
  deep += "<g/>";
  for (int i = 0; i < 128; ++i) deep += "</g>";
  std::string many;
  // The elements are siblings, so the nesting stays shallow and the count alone has to trigger the
  // same message as the deep document.
  for (int i = 0; i < 100'000; ++i) many += "<g/>";
  // Ten levels of ten uses: the renderer gives up drawing it.
  std::string bomb = "<defs><rect id='l0' width='1' height='1'/>";
  // Each level uses the one below it ten times, so l1 stands for 10 rectangles, l2 for 100 and l10
  // for 10,000,000,000, from little more than a hundred elements. An element count cannot catch
  // this; the drawing has to fail.
  for (int level = 1; level <= 10; ++level) {
    bomb += "<g id='l" + std::to_string(level) + "'>";
    for (int i = 0; i < 10; ++i) bomb += "<use href='#l" + std::to_string(level - 1) + "'/>";
    bomb += "</g>";
  }
  bomb += "</defs><use href='#l10'/>";
  // Valid, and beyond what the renderer takes: a chain of 5,000 uses, and
  // patterns each drawn 20 times larger inside the next.
  std::string chain = "<defs><rect id='u0' width='1' height='1'/>";
  // Each use points to the one before it, so nothing multiplies and only the depth of references
  // grows. The expected message names that depth limit, unlike the one for the bomb.
  for (int i = 1; i <= 5000; ++i) {
    chain += "<use id='u" + std::to_string(i) + "' href='#u" + std::to_string(i - 1) + "'/>";
  }
  chain += "</defs><use href='#u5000'/>";
  std::string patterns =
      "<defs><pattern id='p0' width='10' height='10' patternUnits='userSpaceOnUse'>"
      "<rect width='5' height='5'/></pattern>";
  // p1 to p7 each scale by 20 and fill with the pattern before them, so the scales multiply to
  // 20^7 = 1,280,000,000 by the time p0 is reached.
  for (int i = 1; i < 8; ++i) {
    patterns += "<pattern id='p" + std::to_string(i) +
                "' width='10' height='10' patternUnits='userSpaceOnUse' "
                "patternTransform='scale(20)'><rect width='10' height='10' fill='url(#p" +
                std::to_string(i - 1) + ")'/></pattern>";
  }
  patterns += "</defs><rect width='10' height='10' fill='url(#p7)'/>";
  std::string nested_selector = "a";
  // The :not( parts are opened and closed the same number of times, so the selector is balanced
  // and what is left to refuse is its depth, 5,000 against a limit of 32.
  for (int i = 0; i < 5000; ++i) nested_selector += ":not(";
  nested_selector += "b";
  for (int i = 0; i < 5000; ++i) nested_selector += ")";
  const std::string css =
      "SVG styles must use internal references; external styles, fonts and URLs are unsupported";
  const std::string ext =
      "External SVG resources are unsupported; embed images or use internal references";
  const std::string scripts = "SVG scripts and external resource bases are unsupported";
  const std::string dtd = "SVG DTDs, entities and processing instructions are unsupported";
  // The name appears only in failure output; code and message are compared as part of the whole
  // reply.
  struct Case {
    std::string name, doc, code, message;
  };
  // The codes separate two kinds of refusal: unsupported_svg for content that is forbidden or over
  // a checked limit, invalid_svg for text, sizes or images that cannot be read, and for drawings
  // the renderer gives up on. Some neighbours differ in one point, such as the two GIF cases: one
  // is refused by its declared type, the other by its bytes although it is labelled PNG.
  const std::vector<Case> cases = {
      {"script", svg_doc("<script>x()</script>"), "unsupported_svg",
       "Unsupported SVG element: script"},
      {"foreignObject", svg_doc("<foreignObject><p/></foreignObject>"), "unsupported_svg",
       "Unsupported SVG element: foreignObject"},
      {"event attribute", svg_doc("<rect onclick='x()'/>"), "unsupported_svg", scripts},
      {"root event attribute", svg_doc("", "onload='x()'"), "unsupported_svg", scripts},
      {"xml:base", svg_doc("", "xml:base='http://example.com/'"), "unsupported_svg", scripts},
      {"use href", svg_doc("<use href='http://127.0.0.1/x.svg#a'/>"), "unsupported_svg", ext},
      {"use xlink:href", svg_doc("<use xlink:href='x.svg#a'/>"), "unsupported_svg", ext},
      {"image file", svg_doc("<image href='/etc/hosts'/>"), "unsupported_svg", ext},
      {"image file url", svg_doc("<image href='file:///etc/hosts'/>"), "unsupported_svg", ext},
      {"textPath href", svg_doc("<text><textPath href='p.svg#p'>a</textPath></text>"),
       "unsupported_svg", ext},
      {"gradient href", svg_doc("<linearGradient href='g.svg#g'/>"), "unsupported_svg", ext},
      {"feImage href", svg_doc("<filter><feImage href='a.png'/></filter>"), "unsupported_svg", ext},
      {"fill", svg_doc("<rect fill='url(http://127.0.0.1/a#b)'/>"), "unsupported_svg", css},
      {"stroke", svg_doc("<rect stroke='url(s.svg#b)'/>"), "unsupported_svg", css},
      {"filter", svg_doc("<rect filter='url(f.svg#f)'/>"), "unsupported_svg", css},
      {"mask", svg_doc("<rect mask='url(m.svg#m)'/>"), "unsupported_svg", css},
      {"clip-path", svg_doc("<rect clip-path='url(c.svg#c)'/>"), "unsupported_svg", css},
      {"marker-start", svg_doc("<path marker-start='url(m.svg#m)'/>"), "unsupported_svg", css},
      {"style attribute", svg_doc("<rect style='fill:url(\"a.svg#b\")'/>"), "unsupported_svg", css},
      {"style element import", svg_doc("<style>@import 'a.css';</style>"), "unsupported_svg", css},
      {"style element font", svg_doc("<style>@font-face{src:url(f.woff)}</style>"),
       "unsupported_svg", css},
      {"style element url", svg_doc("<style>rect{fill:url(//127.0.0.1/a)}</style>"),
       "unsupported_svg", css},
      {"doctype", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\">" + svg_doc(""),
       "unsupported_svg", dtd},
      {"entity", "<!DOCTYPE svg [<!ENTITY e SYSTEM \"file:///etc/hosts\">]>" + svg_doc("&e;"),
       "unsupported_svg", dtd},
      {"processing instruction", "<?xml-stylesheet href=\"a.css\"?>" + svg_doc(""),
       "unsupported_svg", dtd},
      {"nesting", svg_doc(deep), "unsupported_svg", "SVG exceeds the element or nesting limit"},
      {"elements", svg_doc(many), "unsupported_svg", "SVG exceeds the element or nesting limit"},
      {"gif image", svg_doc("<image href='data:image/gif;base64,R0lGODlhAQABAAAAACw='/>"),
       "unsupported_svg", "SVG images must be embedded base64 PNG, JPEG or WebP"},
      {"gif bytes", svg_doc("<image href='data:image/png;base64,R0lGODlhAQABAAAAACw='/>"),
       "unsupported_svg", "Embedded SVG images must be PNG, JPEG or WebP"},
      {"svg image", svg_doc("<image href='data:image/svg+xml;base64,PHN2Zy8+'/>"),
       "unsupported_svg", "SVG images must be embedded base64 PNG, JPEG or WebP"},
      {"bad base64", svg_doc("<image href='data:image/png;base64,%%%%'/>"), "invalid_svg",
       "Invalid embedded image encoding"},
      {"text pixels",
       svg_doc("<image href='" + img4000 + "'/><image href='" + img4000 + "'/><image href='" +
               png_data_url(1, 1) + "'/>"),
       "unsupported_svg", "Embedded images exceed the 32 megapixel limit"},
      {"drawn pixels",
       svg_doc("<defs><image id='i' href='" + img4000 +
               "'/></defs><use href='#i'/><use "
               "href='#i'/><use href='#i'/>"),
       "unsupported_svg", "Rendered embedded images exceed 32 megapixels"},
      {"pattern pixels",
       svg_doc("<pattern id='p' width='1' height='1'><image href='" + img4000 +
               "'/></pattern><rect fill='url(#p)'/><rect fill='url(#p)'/><rect fill='url(#p)'/>"),
       "unsupported_svg", "Rendered embedded images exceed 32 megapixels"},
      {"utf-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + svg_doc("+ADw-script+AD4-"),
       "invalid_svg", "SVG must be UTF-8"},
      {"not utf-8", svg_doc("\xC0\xAF"), "invalid_svg", "SVG must be UTF-8"},
      {"malformed", "<svg><g></svg>", "invalid_svg", "Malformed SVG XML"},
      {"incomplete", "<svg xmlns='http://www.w3.org/2000/svg'>", "invalid_svg",
       "Incomplete SVG document"},
      {"not svg", "<html/>", "invalid_svg", "Expected one SVG root element"},
      {"bad attribute", svg_doc("<rect x='1' x='1'/>"), "invalid_svg", "Invalid SVG attribute"},
      {"style entity", svg_doc("<style>&copy;</style>"), "invalid_svg", "Invalid style entity"},
      {"zero size", "<svg xmlns='http://www.w3.org/2000/svg' width='0' height='10'/>",
       "invalid_svg", "SVG could not be parsed"},
      {"negative size", "<svg xmlns='http://www.w3.org/2000/svg' width='-5' height='10'/>",
       "invalid_svg", "SVG could not be parsed"},
      {"drawing fails", svg_doc(bomb), "invalid_svg", "SVG exceeds the renderer's limits"},
      {"use chain", svg_doc(chain), "invalid_svg",
       "SVG exceeds the renderer's limits: references nest deeper than 256 levels"},
      {"scaled patterns", svg_doc(patterns), "invalid_svg", "SVG exceeds the renderer's limits"},
      {"cursor", svg_doc("<rect cursor='url(data:image/png;base64,AAAA),auto'/>"),
       "unsupported_svg", css},
      {"marker", svg_doc("<path d='M0 0L5 5' marker='url(data:image/svg+xml;base64,AAAA)'/>"),
       "unsupported_svg", css},
      {"escaped url in any attribute", svg_doc("<rect cursor='u\\72l(c.cur)'/>"), "unsupported_svg",
       css},
      {"deep selector", svg_doc("<style>" + nested_selector + "{fill:red}</style><rect/>"),
       "unsupported_svg", "SVG styles nest deeper than the limit of 32 levels"},
      {"large kernel",
       svg_doc("<filter id='f'><feConvolveMatrix order='300' kernelMatrix='1'/></filter>"
               "<rect width='5' height='5' filter='url(#f)'/>"),
       "unsupported_svg", "SVG filter kernels are limited to 32 x 32 values"},
      {"frame hidden behind a stuffed zero",
       svg_doc(
           "<image width='5' height='5' href='data:image/jpeg;base64," +
           svg_test::base64(svg_test::jpeg_with_hidden_frame(svg_test::jpeg_header(7000, 5000))) +
           "'/>"),
       "unsupported_svg", "Embedded images exceed the 32 megapixel limit"},
      {"image that does not decode",
       svg_doc("<image width='5' height='5' href='" + png_data_url(4, 4) + "'/>"), "invalid_svg",
       "An embedded image of the SVG could not be decoded"},
      {"unresolvable size", "<svg xmlns='http://www.w3.org/2000/svg' width='50%'/>", "invalid_svg",
       "SVG could not be parsed"},
  };
  for (const auto& c : cases) {
    auto r = render(c.doc);
    // A refusal is still an answer, so the process succeeds and the error is found in the reply.
    EXPECT_TRUE(r.status.success()) << c.name;
    EXPECT_EQ(r.out, err_reply(c.code, c.message)) << c.name;
    // The out folder is not emptied between cases, since no case may write to it. A PNG left by
    // one case would therefore make the later ones fail as well.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "640.png")) << c.name;
  }
}

TEST_F(SvgWorkerProcess, FitsEachTierIntoItsSquare) {
  struct Case {
    std::string root;
    std::string tiers;
    std::int64_t width, height;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> pngs;
  };
  // The longer side is scaled to the tier and the other follows: 300 x 150 at 640 gives 150 * 640
  // / 300 = 320. For 100.5 x 50.4 the reply rounds to 101 x 50, yet the PNG height comes from the
  // exact size: 50.4 * 640 / 100.5 = 320.96, so 321. For 4000 x 3 the height would be 0.48 and is
  // expected as 1. A repeated tier is accepted, and repeated in the reply.
  const std::vector<Case> cases = {
      {"width='300' height='150'", "[640,1600]", 300, 150, {{640, 640, 320}, {1600, 1600, 800}}},
      {"width='100.5' height='50.4'", "[640]", 101, 50, {{640, 640, 321}}},
      {"width='4000' height='3'", "[640]", 4000, 3, {{640, 640, 1}}},
      {"width='16' height='16'", "[4096]", 16, 16, {{4096, 4096, 4096}}},
      {"width='100' height='300'", "[3200]", 100, 300, {{3200, 1067, 3200}}},
      {"viewBox='0 0 30 20'", "[640,640]", 30, 20, {{640, 640, 427}}},
      {"width='2in' height='1in'", "[640]", 192, 96, {{640, 640, 320}}},
  };
  for (const auto& c : cases) {
    // Several cases write 640.png, so a file left from the case before could pass for this one's
    // result.
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    auto doc = "<svg xmlns='http://www.w3.org/2000/svg' " + c.root +
               "><rect width='100%' height='100%' fill='#0a0'/></svg>";
    auto r = render(doc, c.tiers);
    EXPECT_TRUE(r.status.success()) << c.root;
    EXPECT_EQ(r.out, ok_reply(c.width, c.height, "[]", c.tiers)) << c.root;
    for (auto [tier, w, h] : c.pngs) {
      auto info = png_info(dir_ / "out" / (std::to_string(tier) + ".png"));
      EXPECT_EQ(info.width, w) << c.root << " " << tier;
      EXPECT_EQ(info.height, h) << c.root << " " << tier;
      // Colour type 6 is RGB with alpha.
      EXPECT_EQ(info.color_type, 6) << "8-bit RGBA";
    }
  }
}

TEST_F(SvgWorkerProcess, HandlesTheOutputFolder) {
  // The client makes the folder; the worker never does, so a folder its
  // client has swept stays gone.
  write_svg(svg_doc(""));
  // The output here is the fixture's own folder, which exists, so the PNG lands beside source.svg.
  auto r = run_worker(request("[640]", dir_));
  EXPECT_EQ(r.out, ok_reply(10, 10, "[]", "[640]"));
  EXPECT_TRUE(fs::exists(dir_ / "640.png"));
  const std::string missing = err_reply("svg_worker_unavailable", "SVG staging folder is missing");
  // Neither a nor a/b exists. The check on a below shows that the worker does not create even the
  // first missing parent.
  auto nested = dir_ / "a" / "b";
  r = run_worker(request("[640]", nested));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, missing);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // An output path that is a file cannot take the PNGs.
  std::ofstream(dir_ / "file") << "x";
  r = run_worker(request("[640]", dir_ / "file"));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, missing);
  // A later tier that cannot be written leaves the earlier one in place.
  fs::create_directories(dir_ / "two" / "1600.png" / "occupied");
  // The folder 1600.png holds another folder, so it can be neither opened for writing nor replaced
  // by a file. The 640 tier comes first in the request and is finished by then, but the reply as a
  // whole is still an error.
  r = run_worker(request("[640,1600]", dir_ / "two"));
  EXPECT_EQ(r.out, err_reply("invalid_svg", "SVG PNG write failed"));
  EXPECT_EQ(png_info(dir_ / "two" / "640.png").width, 640u);
}

TEST_F(SvgWorkerProcess, WarnsOnceWhenAFontIsReplaced) {
  // The binary search relies on the list being sorted and on its names being in lower case.
  const auto installed = svg::installed_families();
  ASSERT_TRUE(std::binary_search(installed.begin(), installed.end(), "dejavu sans"))
      << "the tests need fonts-dejavu-core";
  struct Case {
    std::string body;
    bool warns;
  };
  // The cases fix these rules: generic names such as serif do not warn, names match without regard
  // to case, one missing name in a list warns even if an installed one comes before it, and a
  // family set on a group without text does not count.
  const std::vector<Case> cases = {
      {"<text y='9' font-family='No Such Font 7'>a</text>", true},
      {"<text y='9' font-family='serif'>a</text><text font-family='monospace'>b</text>", false},
      {"<text y='9' font-family='DejaVu Sans'>a</text>", false},
      {"<text y='9' font-family='dejavu SANS'>a</text>", false},
      {"<text y='9' font-family='DejaVu Sans, No Such Font'>a</text>", true},
      {"<text y='9' style='font-family:No Such Font'>a</text><text>b</text>", true},
      {"<g font-family='No Such Font'><rect width='1' height='1'/></g>", false},
      // The document asked for no font: whether the renderer's default
      // family is installed or not, nothing it asked for was replaced.
      {"<text y='9'>no family of its own</text>", false},
  };
  for (const auto& c : cases) {
    auto r = render(svg_doc(c.body));
    EXPECT_EQ(r.out, ok_reply(10, 10, c.warns ? kFontWarning : "[]", "[640]")) << c.body;
  }
}

TEST_F(SvgWorkerProcess, AcceptsExactly5MiBAndRefusesOneByteMore) {
  std::string doc = svg_doc("");
  // 5,242,880 is 5 * 1024 * 1024. The 7 bytes taken off are the comment marks, 4 to open and 3 to
  // close, so the filler brings the document exactly to the limit.
  std::string exact = doc + "<!--" + std::string(5'242'880 - doc.size() - 7, 'x') + "-->";
  ASSERT_EQ(exact.size(), 5'242'880u);
  auto r = render(exact);
  EXPECT_EQ(r.out, ok_reply(10, 10, "[]", "[640]"));
  // A space after the root element is valid XML, so the size is the one thing that changes.
  r = render(exact + " ");
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, err_reply("svg_too_large", "SVG exceeds the 5 MiB input limit"));
}

TEST_F(SvgWorkerProcess, JudgesTheRequest) {
  write_svg(svg_doc(""));
  const std::string good = request("[640]");
  struct Case {
    std::string name;
    std::string input;
    bool answers;
  };
  // The closing brace is cut off so that another key can be added to the object. The filler then
  // stops 2 bytes short of 16,384, which leaves room for the final quote and brace.
  std::string padded = good.substr(0, good.size() - 1) + ",\"pad\":\"";
  padded += std::string(16'384 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 16'384u);
  // Trailing white space is accepted, as the "trailing newline" case shows, so this request can be
  // refused only for being one byte too long.
  std::string over = good + std::string(16'385 - good.size(), ' ');
  // Unknown keys are ignored, but a repeated key is refused; it is spliced in as text because a
  // JSON object built in code would hold it once. 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold.
  const std::vector<Case> cases = {
      {"plain", good, true},
      {"exactly 16384 bytes", padded, true},
      {"16385 bytes", over, false},
      {"trailing newline", good + "\n \t", true},
      {"trailing text", good + "x", false},
      {"extra key", good.substr(0, good.size() - 1) + ",\"future\":{\"a\":[1]}}", true},
      {"tiers twice", good.substr(0, good.size() - 1) + ",\"tiers\":[640]}", false},
      {"missing tiers", R"({"input":"/x","output":"/y"})", false},
      {"negative tier", request("[-640]"), false},
      {"fractional tier", request("[640.0]"), false},
      {"huge tier", request("[4294967296]"), false},
      {"not json", "render please", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = run_worker(c.input);
    if (c.answers) {
      EXPECT_TRUE(r.status.success()) << c.name;
      EXPECT_EQ(r.out, ok_reply(10, 10, "[]", "[640]")) << c.name;
    } else {
      // Without a readable request there is no JSON reply: standard output stays empty, and the
      // host prints the reason after "Error: " and returns 1.
      EXPECT_TRUE(r.status.exited && r.status.code == 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(r.err.starts_with("Error: ")) << c.name << ": " << r.err;
    }
  }
  EXPECT_EQ(run_worker(over).err, "Error: Oversized private SVG request\n");
  // Tiers are judged after the document, in the reply.
  for (std::string tiers : {"[]", "[640,1600,3200,4096]", "[500]"}) {
    // These requests are well formed, so they get a reply. Each tier in the list of four is
    // accepted elsewhere in these tests, and so is a list of three, which leaves the number of
    // tiers as the reason for refusal.
    auto r = run_worker(request(tiers));
    EXPECT_EQ(r.out, err_reply("invalid_svg", "Invalid SVG render tier")) << tiers;
  }
}

TEST_F(SvgWorkerProcess, AnswersAMissingInputWithTheSystemText) {
  // No write_svg call comes first, so the request names a source.svg that does not exist.
  auto r = run_worker(request("[640]"));
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, err_reply("svg_worker_unavailable", "No such file or directory"));
}

TEST_F(SvgWorkerProcess, DrawsEmbeddedImagesAndSkipsInternalImageReferences) {
  // The second image refers to itself. It has to be skipped without an endless loop, an error or a
  // warning, so the reply is the same as for the first image alone.
  auto doc =
      svg_doc("<image width='10' height='10' href='" + std::string(svg_test::kTinyPngDataUrl) +
              "'/><image id='x' href='#x' width='5' height='5'/>");
  auto r = render(doc);
  EXPECT_EQ(r.out, ok_reply(10, 10, "[]", "[640]"));
}

// The renderer reads a style element's text around a nested style element;
// a document holding one is refused, whatever the text would load.
TEST_F(SvgWorkerProcess, RefusesStyleElementsThatHoldElements) {
  const std::string css =
      "SVG styles must use internal references; external styles, fonts and URLs are unsupported";
  // A stylesheet inside a data URL, with its braces percent-encoded. It needs no file or network
  // access, and is still to be refused.
  const std::string lime = "@import url(\"data:text/css,rect%7Bfill:lime%7D\");";
  // Style text that loads another document, which draws an image of its own.
  auto loading = [](std::string_view image) {
    return "rect{fill:url(\"data:image/svg+xml;base64," +
           svg_test::base64(svg_doc("<pattern id='p' width='1' height='1'><image width='1' "
                                    "height='1' href='" +
                                    std::string(image) + "'/></pattern>")) +
           "#p\")}";
  };
  const std::string gif = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=";
  struct Case {
    std::string name, style;
  };
  // The nested element comes before the loading text in some cases and after it in others, so a
  // check that reads only the text on one side of a child would miss some of them.
  const std::vector<Case> cases = {
      {"import after a nested style", "<style><style></style>" + lime + "</style>"},
      {"import before a nested style", "<style>" + lime + "<style></style></style>"},
      {"comment opened in a child", "<style><g>/*</g>" + lime + "</style>"},
      {"a document with a GIF", "<style><style/>" + loading(gif) + "</style>"},
      {"a document with a 20000 x 20000 PNG",
       "<style>" + loading(png_data_url(20000, 20000)) + "<style/></style>"},
  };
  for (const auto& c : cases) {
    // A 640.png from an earlier case would make the check for no output meaningless.
    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    auto r = render(svg_doc(c.style + "<rect width='10' height='10' fill='red'/>"));
    EXPECT_TRUE(r.status.success()) << c.name;
    EXPECT_EQ(r.out, err_reply("unsupported_svg", css)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "640.png")) << c.name;
  }
}

// A marker image on every vertex of path data written without separators is
// counted per vertex before anything is drawn.
TEST_F(SvgWorkerProcess, RefusesCompactMarkerPathsByTheImageBudget) {
  std::string d = "M0 0L";
  // A second dot starts a new number, so ".5.5" is a full coordinate pair and 3,000 of them follow
  // without any separator. A count based on spaces or commas would find almost no vertices.
  for (int i = 0; i < 3000; ++i) d += ".5.5";
  std::string points = "0 0";
  // Here a minus sign starts each x value and a dot each y value, so "-.5.5" is the pair -0.5 and
  // 0.5.
  for (int i = 0; i < 3000; ++i) points += "-.5.5";
  // Each drawing of the marker costs 4 million pixels, so eight reach the 32 million limit and the
  // ninth passes it. Both shapes have 2,999 vertices between their first and last.
  const std::string marker = "<marker id='m'><image width='9' height='9' href='" +
                             png_data_url(2000, 2000) + "'/></marker>";
  // The marker is set once by attribute and once by style property, so both ways have to be
  // counted.
  for (const auto& shape : {"<path marker-mid='url(#m)' d='" + d + "'/>",
                            "<polyline style='marker-mid:url(#m)' points='" + points + "'/>"}) {
    auto r = render(svg_doc(marker + shape));
    EXPECT_TRUE(r.status.success());
    EXPECT_EQ(r.out, err_reply("unsupported_svg", "Rendered embedded images exceed 32 megapixels"))
        << shape.substr(0, 40);
  }
}

// The alpha and colour of the pixel at the middle of a tier.
struct Pixel {
  unsigned r = 0, g = 0, b = 0, a = 0;
};
// A file that cannot be read, or that loads in another pixel format, gives the zero Pixel; its
// alpha of 0 then fails the callers' check for 255. Cairo stores colours multiplied by alpha, so
// they can be compared directly only where alpha is 255.
Pixel middle_pixel(const fs::path& png) {
  Pixel p;
  // Cairo returns an error surface rather than null on failure, so the status has to be checked,
  // and the destroy call below is right in both cases.
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    // Rows are stride bytes apart, which may be more than the width times 4, so the row is found
    // in bytes before it is read as 32-bit pixels.
    const auto* row = cairo_image_surface_get_data(s) +
                      static_cast<std::size_t>(h / 2) * cairo_image_surface_get_stride(s);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[w / 2];
    p = {(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v >> 24};
  }
  cairo_surface_destroy(s);
  return p;
}

// An embedded image is drawn by what its bytes are, whatever its data URL
// declares.
TEST_F(SvgWorkerProcess, DrawsEmbeddedImagesByTheirBytes) {
  struct Case {
    std::string name, type, payload;
    Pixel colour;
  };
  // The expected colour follows the payload and not the declared type: both PNG entries expect the
  // same colour under different labels, and so do both JPEG entries.
  const std::vector<Case> cases = {
      {"jpeg labelled png", "image/png", std::string(svg_test::kOpaqueJpegBase64), {200, 30, 30}},
      {"png labelled webp", "image/webp", std::string(svg_test::kOpaquePngBase64), {32, 64, 200}},
      {"png labelled jpeg", "image/jpeg", std::string(svg_test::kOpaquePngBase64), {32, 64, 200}},
      {"jpeg labelled jpeg", "image/jpeg", std::string(svg_test::kOpaqueJpegBase64), {200, 30, 30}},
  };
  for (const auto& c : cases) {
    for (std::string element : {"image", "feImage"}) {
      fs::remove_all(dir_ / "out");
      fs::create_directory(dir_ / "out");
      const std::string href = "href='data:" + c.type + ";base64," + c.payload + "'";
      // feImage draws only as part of a filter, so it is applied to a rectangle. In both forms
      // preserveAspectRatio='none' stretches the image over the whole 10 x 10 area, so the middle
      // pixel belongs to it.
      const std::string body =
          element == "image"
              ? "<image width='10' height='10' preserveAspectRatio='none' " + href + "/>"
              : "<filter id='f' x='0' y='0' width='1' height='1'><feImage "
                "preserveAspectRatio='none' " +
                    href + "/></filter><rect width='10' height='10' filter='url(#f)'/>";
      auto r = render(svg_doc(body));
      // An assertion, so that a failed render ends the test here instead of adding misleading
      // pixel failures.
      ASSERT_EQ(r.out, ok_reply(10, 10, "[]", "[640]")) << c.name << " " << element;
      auto p = middle_pixel(dir_ / "out" / "640.png");
      EXPECT_EQ(p.a, 255u) << c.name << " " << element;
      // The margin of 12 per channel allows for lossy JPEG data and for scaling; the different
      // colours of the two payloads stay far enough apart to be told from each other.
      EXPECT_NEAR(p.r, c.colour.r, 12) << c.name << " " << element;
      EXPECT_NEAR(p.g, c.colour.g, 12) << c.name << " " << element;
      EXPECT_NEAR(p.b, c.colour.b, 12) << c.name << " " << element;
    }
  }
}

// A solid PNG of the given size: one bit per pixel into a palette of one
// colour, so that it is quick to write, while the renderer decodes it to
// full colour like any other.
std::string solid_png(std::uint32_t width, std::uint32_t height, png_byte r, png_byte g,
                      png_byte b) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, where the structures are freed and an
  // empty string is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // Output goes to the string instead of a file: libpng hands the pointer to out back through
  // png_get_io_ptr. Nothing is buffered in between, so the flush function is empty.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))
            ->append(reinterpret_cast<const char*>(data), length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colour{r, g, b};
  png_set_PLTE(png, info, &colour, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Eight pixels fit in a byte, rounded up, so a width of 4,000 needs 500 bytes. Zero bits select
  // palette entry 0, the single colour, and the same row serves for every line.
  std::vector<png_byte> row((width + 7) / 8, 0);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The worker as the client runs it, under the memory ceiling, with no time
// limit: the most a document the checks admit can ask for renders, and a
// document that asks for more ends in a worker failure.
TEST_F(SvgWorkerProcess, RendersTheLargestDocumentsUnderTheMemoryCeilingAndFailsPastIt) {
  // Each call gives 4000 x 4000 = 16 million pixels, so two images use up the whole allowance.
  // Different colours keep them from being the same data twice.
  auto image = [](png_byte r, png_byte g, png_byte b) {
    return "<image width='10' height='10' preserveAspectRatio='none' href='data:image/png;base64," +
           svg_test::base64(solid_png(4000, 4000, r, g, b)) + "'/>";
  };
  // 32 megapixels of two different images, blurred, at the three largest tiers.
  write_svg(
      svg_doc("<filter id='b'><feGaussianBlur stdDeviation='0.5'/></filter><g filter='url(#b)'>" +
              image(51, 153, 77) + "<g opacity='0.5'>" + image(230, 26, 26) + "</g></g>"));
  // The tiers go from large to small, and the reply is expected to repeat them in that order, not
  // sorted.
  auto r = run_program(NIBBET_SVG_TESTHOST, {"--render-svg"}, request("[4096,3200,1600]"),
                       svg_worker::kWorkerMemoryCeiling);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, ok_reply(10, 10, "[]", "[4096,3200,1600]"));
  // The first image covers the whole area at full opacity, so the middle has to stay opaque under
  // the half-transparent second one.
  EXPECT_EQ(middle_pixel(dir_ / "out" / "4096.png").a, 255u);

  // A filter keeps every named result until it ends: 24 full-size results
  // at 4096 x 4096 are 1.5 GiB.
  std::string floods, merge;
  // One result takes 4096 * 4096 * 4 bytes, or 64 MiB, and 24 of them take 1,536 MiB. The merge
  // reads every one by name after the last flood, so none can be dropped early.
  for (int i = 0; i < 24; ++i) {
    floods += "<feFlood flood-color='red' result='r" + std::to_string(i) + "'/>";
    merge += "<feMergeNode in='r" + std::to_string(i) + "'/>";
  }
  // The first part of the test left a 4096.png here, which would break the check that this run
  // writes none.
  fs::remove_all(dir_ / "out");
  fs::create_directory(dir_ / "out");
  write_svg(svg_doc("<filter id='f' x='0' y='0' width='1' height='1'>" + floods + "<feMerge>" +
                    merge + "</feMerge></filter><rect width='10' height='10' filter='url(#f)'/>"));
  r = run_program(NIBBET_SVG_TESTHOST, {"--render-svg"}, request("[4096]"),
                  svg_worker::kWorkerMemoryCeiling);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "4096.png"));
  EXPECT_TRUE(r.status.success()) << r.err;
  // Running out of memory is answered in the reply with a successful exit, so the worker must
  // still be able to write after an allocation has failed.
  EXPECT_EQ(r.out, err_reply("svg_worker_unavailable", "SVG rendering ran out of memory"));
}

// Runs the worker under strace and returns the log of what it opened and
// which sockets it made; empty when tracing is not possible here.
std::string traced(const fs::path& dir, std::string_view request) {
  auto log = dir / "trace.log";
  // -f follows child processes and threads, and -o keeps the trace out of standard error. The
  // filter covers network calls, opens and program starts but not reads, so the request's own text
  // does not show up in the log.
  auto r = run_program("/usr/bin/strace",
                       {"-f", "-qq", "-e", "trace=%network,open,openat,openat2,execve", "-o",
                        log.native(), NIBBET_SVG_TESTHOST, "--render-svg"},
                       request);
  // strace passes on the exit status of the program it runs, so a worker that fails also gives an
  // empty log.
  if (!r.status.success()) return {};
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(SvgWorkerProcess, HostileDocumentsReachNoFileAndNoNetwork) {
  // Having strace installed is not enough, as tracing may be forbidden in a container, so a trial
  // run on a harmless command decides.
  if (!fs::exists("/usr/bin/strace") ||
      run_program("/usr/bin/strace", {"-qq", "true"}, "").status.code != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  // The files really exist, so an attempt to follow a reference would succeed and not just fail
  // quietly. Their folder's path is the text searched for in each log.
  auto canary = dir_ / "canary";
  fs::create_directories(canary);
  std::ofstream(canary / "c.png", std::ios::binary) << svg_test::png_header(1, 1);
  std::ofstream(canary / "c.svg") << svg_doc("<rect id='a'/>");
  std::ofstream(canary / "c.css") << "rect{fill:red}";
  const std::string c = canary.native();
  const std::vector<std::string> docs = {
      // Refused before parsing.
      svg_doc("<image href='" + c + "/c.png'/>"),
      svg_doc("<image href='file://" + c + "/c.png'/>"),
      svg_doc("<use href='" + c + "/c.svg#a'/>"),
      svg_doc("<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='" + c +
              "/c.svg' parse='text'/>"),
      svg_doc("<style>@import url(" + c + "/c.css);</style>"),
      "<?xml-stylesheet href=\"" + c + "/c.css\"?>" + svg_doc(""),
      "<!DOCTYPE svg [<!ENTITY e SYSTEM \"" + c + "/c.svg\">]>" + svg_doc("&e;"),
      svg_doc("<rect fill='url(http://127.0.0.1:9/c.svg#a)'/>"),
      // Rendered: links are never followed, missing references draw nothing.
      svg_doc("<a href='http://127.0.0.1:9/'><rect width='5' height='5'/></a><use "
              "href='#missing'/><rect fill='url(#nothing)' width='2' height='2'/><text "
              "font-family='" +
              c + "/c.ttf'>x</text>"),
  };
  for (const auto& doc : docs) {
    write_svg(doc);
    auto log = traced(dir_, request("[640]"));
    // An empty log would pass each of the searches below, so it has to be ruled out first.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find(c), std::string::npos) << doc << "\n" << log;
    EXPECT_EQ(log.find("connect("), std::string::npos) << doc;
    // The open-ended name matches AF_INET6 as well as AF_INET.
    EXPECT_EQ(log.find("socket(AF_INET"), std::string::npos) << doc;
    EXPECT_EQ(log.find("killed by"), std::string::npos) << doc;
  }
}

// Whether a process has ended (reaped, or waiting to be).
bool ended(pid_t pid) {
  // The worker of a killed shell is not a child of this test, so it cannot be waited for and its
  // state is read from /proc. A missing file reads as empty text, which means the process has
  // already been reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  // The program name stands in parentheses and may itself contain some, so the last closing one is
  // searched for. In "42 (a) b) Z 1" the state is then two characters on: Z, for a process that
  // has ended but is not yet reaped.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits for a condition; the bound only turns a hang into a failure.
template <class Condition>
bool eventually(Condition done) {
  // The steady clock is not moved by changes to the system time, so the two minutes stay two
  // minutes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SvgWorkerProcess, EndsWithItsClientAndByItsOwnClock) {
  // A client (a shell) starts the worker, naming itself, and is killed while
  // the worker waits for the rest of its request.
  spawn::Options o;
  o.program = "/bin/sh";
  // The path after the script becomes $0, and $$ is the shell's own process id, passed as the
  // client. A shell without job control gives background commands an empty input, so <&0 connects
  // the worker to the pipe again. echo $! reports the worker's id, and wait keeps the shell alive
  // until it is killed.
  o.args = {"-c", "\"$0\" --render-svg $$ <&0 & echo $!; wait", NIBBET_SVG_TESTHOST};
  o.in = spawn::Stdio::pipe();
  o.out = spawn::Stdio::pipe();
  o.err = spawn::Stdio::null();
  auto client = spawn::start(o);
  ASSERT_TRUE(client) << client.error().message();
  std::string line;
  char c = 0;
  while (::read(client->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t worker = static_cast<pid_t>(std::stol(line));
  // The worker has to be running before the kill, or its end afterwards would prove nothing about
  // its client.
  EXPECT_FALSE(ended(worker));
  ASSERT_TRUE(client->kill());
  // This reaps the shell, not the worker, which is why the worker's end is polled for separately.
  ASSERT_TRUE(client->wait());
  EXPECT_TRUE(eventually([&] { return ended(worker); }));

  // A client that is already gone when the worker starts: the worker's
  // parent is another process than the one it was told of.
  write_svg(svg_doc(""));
  // The worker is told that process 1 is its client, while its real parent is this test. The
  // request and document are good, so the mismatch is the reason for the failure.
  auto r = run_program(NIBBET_SVG_TESTHOST, {"--render-svg", "1"}, request("[640]"));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("The SVG worker's client is gone"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));

  // A client that lives on but never finishes its request: the worker ends
  // by its own clock.
  spawn::Options stuck;
  stuck.program = NIBBET_SVG_TESTHOST;
  // The id given is the true parent's, so the client check passes and the worker goes on to wait
  // for a request that is neither written nor closed.
  stuck.args = {"--render-svg", std::to_string(::getpid())};
  stuck.in = spawn::Stdio::pipe();
  stuck.out = spawn::Stdio::null();
  stuck.err = spawn::Stdio::null();
  auto held = spawn::start(stuck);
  ASSERT_TRUE(held) << held.error().message();
  std::optional<spawn::ExitStatus> status;
  EXPECT_TRUE(eventually([&] {
    auto s = held->try_wait();
    // The outer value tells whether the query worked, the inner one whether the child has ended.
    // The status is kept because a process can be reaped only once.
    if (s && *s) status = **s;
    return status.has_value();
  }));
  ASSERT_TRUE(status);
  // Either a failing exit code or a signal is accepted as the way the worker stops itself.
  EXPECT_FALSE(status->success());
}

}  // namespace
}  // namespace nibbet
