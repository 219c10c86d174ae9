// The records of the SVG render worker exchange: reading rules and writing
// order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nibbet/svg/records.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using ::testing::HasSubstr;

// Pins the JSON exchanged with the worker by feeding literal text to the parsers and comparing the
// writers' output with exact strings. Reading is checked twice: tables of accepted and refused
// texts match a fragment of the error, and separate checks compare the parsed fields. Writing is
// compared character by character, and a last test sends written records back through the reader.
// The tests share just this valid output object and the helper that wraps it in an Ok envelope,
// both constant, so they can run in any order.
constexpr std::string_view kOutput =
    R"({"width":800,"height":600,"fingerprint":"ff00","warnings":[],"tiers":[640,1600]})";

// Splices the output in without escaping or checking it, so the caller must pass a complete JSON
// value. The envelope around it is always well formed, which means a refusal in a test comes from
// the output itself or from text added after the call.
std::string ok_response(std::string_view output) {
  return std::string(R"({"result":{"Ok":)") + std::string(output) + "}}";
}

// The row index is cast to the enum, so the rows must stand in the order of the enumerator values,
// starting at 0: row 4 checks that value 4 gives "svg_busy" and "SvgBusy". The loop runs over this
// table and not over the enum, so a new code needs a row of its own.
TEST(SvgErrorCodeTest, TextsAndDebugNamesInOrder) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"invalid_svg", "InvalidSvg"},
      {"unsupported_svg", "UnsupportedSvg"},
      {"svg_too_large", "SvgTooLarge"},
      {"svg_render_timeout", "SvgRenderTimeout"},
      {"svg_busy", "SvgBusy"},
      {"svg_cancelled", "SvgCancelled"},
      {"svg_worker_unavailable", "SvgWorkerUnavailable"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto code = static_cast<SvgErrorCode>(i);
    EXPECT_EQ(svg_error_code_text(code), expected[i].first);
    EXPECT_EQ(svg_error_code_debug(code), expected[i].second);
    EXPECT_EQ(svg_error_code_from_text(expected[i].first), code);
  }
  // The lookup is exact: a change of case, a trailing space or an empty text gives nullopt, not
  // the closest code.
  EXPECT_EQ(svg_error_code_from_text("SVG_BUSY"), std::nullopt);
  EXPECT_EQ(svg_error_code_from_text("svg_busy "), std::nullopt);
  EXPECT_EQ(svg_error_code_from_text(""), std::nullopt);
}

// Unknown keys are skipped beside result, in the output and in a warning, but result itself must
// hold exactly one key, and a repeated known key is refused. The number rows sit on the edges of
// their types: 9223372036854775808 is 2^63, one above the largest i64, and 4294967296 is 2^32, one
// above the largest u32. Width may be negative, a tier may not.
TEST(SvgRecordsTest, ResponseReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // a fragment of the error; absent when read
  };
  const Case cases[] = {
      {"plain ok", ok_response(kOutput), std::nullopt},
      {"white space around", " \n" + ok_response(kOutput) + "\n\t ", std::nullopt},
      {"extra key beside result",
       R"({"v":2,"result":{"Err":{"code":"svg_busy","message":"m"}},"x":[{}]})", std::nullopt},
      {"extra keys inside the output",
       ok_response(R"({"width":1,"extra":{"a":[1,2]},"height":2,"fingerprint":"f",)"
                   R"("warnings":[{"code":"c","message":"m","hint":null}],"tiers":[],"more":1})"),
       std::nullopt},
      {"width with a fraction",
       ok_response(R"({"width":12.5,"height":600,"fingerprint":"f","warnings":[],"tiers":[]})"),
       "invalid type: floating point `12.5`, expected i64"},
      {"width with an exponent",
       ok_response(R"({"width":1e3,"height":600,"fingerprint":"f","warnings":[],"tiers":[]})"),
       "expected i64"},
      {"height out of range",
       ok_response(
           R"({"width":1,"height":9223372036854775808,"fingerprint":"f","warnings":[],"tiers":[]})"),
       "expected i64"},
      {"negative width is a signed integer",
       ok_response(R"({"width":-1,"height":0,"fingerprint":"f","warnings":[],"tiers":[]})"),
       std::nullopt},
      {"tier out of range",
       ok_response(
           R"({"width":1,"height":1,"fingerprint":"f","warnings":[],"tiers":[4294967296]})"),
       "expected u32"},
      {"negative tier",
       ok_response(R"({"width":1,"height":1,"fingerprint":"f","warnings":[],"tiers":[-640]})"),
       "expected u32"},
      {"missing fingerprint", ok_response(R"({"width":1,"height":1,"warnings":[],"tiers":[]})"),
       "missing field `fingerprint`"},
      {"repeated width",
       ok_response(
           R"({"width":1,"width":1,"height":1,"fingerprint":"f","warnings":[],"tiers":[]})"),
       "duplicate field `width`"},
      {"upper-case code", R"({"result":{"Err":{"code":"SVG_BUSY","message":"m"}}})",
       "unknown variant `SVG_BUSY`"},
      {"code that is not a string", R"({"result":{"Err":{"code":4,"message":"m"}}})",
       "expected a string"},
      {"missing message", R"({"result":{"Err":{"code":"svg_busy"}}})", "missing field `message`"},
      {"bare Ok string", R"({"result":"Ok"})", "expected map with a single key"},
      {"empty result object", R"({"result":{}})", "expected map with a single key"},
      {"second key in result", R"({"result":{"Err":{"code":"svg_busy","message":"m"},"Ok":{}}})",
       "expected map with a single key"},
      {"result key twice",
       R"({"result":{"Err":{"code":"svg_busy","message":"m"}},"result":{"Err":{"code":"svg_busy","message":"m"}}})",
       "duplicate field `result`"},
      {"lower-case variant", R"({"result":{"ok":{}}})", "unknown variant `ok`"},
      {"no result", R"({"Ok":{}})", "missing field `result`"},
      {"not an object", R"([])", "expected struct Response"},
      {"empty input", "", "unexpected end of input"},
      {"trailing text", ok_response(kOutput) + "x", "expected end of input"},
      {"two answers", ok_response(kOutput) + ok_response(kOutput), "expected end of input"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = svg_worker::parse_response(c.text);
    if (c.error) {
      // Must come before the error is read, because a successful result holds none. A failure here
      // leaves the whole test, so later rows are not run.
      ASSERT_FALSE(r);
      // Matching a fragment fixes the reason for the refusal and leaves the text around it free.
      EXPECT_THAT(r.error().message, HasSubstr(*c.error));
    } else {
      EXPECT_OK(r);
    }
  }
}

// Warning codes are plain strings and pass through even when unknown, as "some_future_code" shows,
// whereas an unknown error code makes the whole response fail to parse.
TEST(SvgRecordsTest, ReadValuesArriveUnchanged) {
  ASSERT_OK_AND_ASSIGN(
      auto ok, svg_worker::parse_response(ok_response(
                   R"({"width":800,"height":600,"fingerprint":"ab12","warnings":[)"
                   R"({"code":"font_substitution","message":"Arial replaced"},)"
                   R"({"code":"some_future_code","message":"kept as it is"}],"tiers":[3200]})")));
  // Guards the std::get below, which throws if the result holds the other alternative.
  ASSERT_TRUE(ok.ok());
  const auto& out = std::get<SvgRenderOutput>(ok.result);
  EXPECT_EQ(out.width, 800);
  EXPECT_EQ(out.height, 600);
  EXPECT_EQ(out.fingerprint, "ab12");
  // Stops the test before the two index reads if the list is shorter than expected.
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_EQ(out.warnings[0], (RenderWarning{"font_substitution", "Arial replaced"}));
  EXPECT_EQ(out.warnings[1], (RenderWarning{"some_future_code", "kept as it is"}));
  // The braces make a list with the single element 3200, where parentheses would make 3200 zeros.
  EXPECT_EQ(out.tiers, std::vector<std::uint32_t>{3200});

  ASSERT_OK_AND_ASSIGN(
      auto err, svg_worker::parse_response(R"({"result":{"Err":{"code":"unsupported_svg",)"
                                           R"("message":"foreignObject is not supported"}}})"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(std::get<SvgError>(err.result),
            SvgError::make(SvgErrorCode::UnsupportedSvg, "foreignObject is not supported"));
}

TEST(SvgRecordsTest, RequestReadingRules) {
  ASSERT_OK_AND_ASSIGN(
      auto r, svg_worker::parse_request(R"({"input":"/v/temp/svg-abc/source.svg","extra":1,)"
                                        R"("output":"/v/temp/svg-abc","tiers":[640,1600]})"));
  EXPECT_EQ(r.input, "/v/temp/svg-abc/source.svg");
  EXPECT_EQ(r.output, "/v/temp/svg-abc");
  EXPECT_EQ(r.tiers, (std::vector<std::uint32_t>{640, 1600}));

  // Each text breaks one rule and is otherwise complete. 640.0 is refused although its value is
  // whole, and the second input is refused although it equals the first.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"input":"/a","output":"/b"})", "missing field `tiers`"},
      {R"({"input":"/a","output":"/b","tiers":[640.0]})", "expected u32"},
      {R"({"input":"/a","output":"/b","tiers":640})", "expected a sequence"},
      {R"({"input":1,"output":"/b","tiers":[]})", "expected a string"},
      {R"({"input":"/a","input":"/a","output":"/b","tiers":[]})", "duplicate field `input`"},
  };
  for (const auto& [text, fragment] : refused) {
    SCOPED_TRACE(text);
    auto bad = svg_worker::parse_request(text);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr(fragment));
  }
}

// Compares text and not parsed values, so a changed key order or an added space fails. The records
// are filled by position: swapping the two string fields of Request would still compile but
// exchange the paths.
TEST(SvgRecordsTest, WritersUseDeclarationOrderCompactly) {
  svg_worker::Request request{"/v/temp/svg-x/source.svg", "/v/temp/svg-x", {640, 1600}};
  EXPECT_EQ(json::dump(svg_worker::to_json(request)),
            R"({"input":"/v/temp/svg-x/source.svg","output":"/v/temp/svg-x","tiers":[640,1600]})");

  SvgRenderOutput out{10, 20, "ab", {{"font_substitution", "m"}}, {4096}};
  EXPECT_EQ(json::dump(to_json(out)),
            R"({"width":10,"height":20,"fingerprint":"ab",)"
            R"("warnings":[{"code":"font_substitution","message":"m"}],"tiers":[4096]})");
  // The alternative held by the Response picks the key, Ok here and Err below.
  EXPECT_EQ(json::dump(svg_worker::to_json(svg_worker::Response{out})),
            R"({"result":{"Ok":{"width":10,"height":20,"fingerprint":"ab",)"
            R"("warnings":[{"code":"font_substitution","message":"m"}],"tiers":[4096]}}})");
  SvgError error = SvgError::make(SvgErrorCode::SvgTooLarge, "SVG exceeds the 5 MiB input limit");
  EXPECT_EQ(json::dump(svg_worker::to_json(svg_worker::Response{error})),
            R"({"result":{"Err":{"code":"svg_too_large",)"
            R"("message":"SVG exceeds the 5 MiB input limit"}}})");
  // An empty list is still written as an array, not as null.
  EXPECT_EQ(json::dump(to_json(std::vector<RenderWarning>{})), "[]");
}

TEST(SvgRecordsTest, WrittenRecordsReadBackEqual) {
  // Values chosen to strain the round trip: a negative width, a long fingerprint, and a message
  // whose quotes and newline must be escaped and restored.
  SvgRenderOutput out{-3, 7, std::string(64, 'e'), {{"x", "\"quoted\"\n"}}, {640, 1600, 3200}};
  for (const svg_worker::Response& response :
       {svg_worker::Response{out},
        svg_worker::Response{SvgError::make(SvgErrorCode::SvgCancelled, "cancelled \u00e9")}}) {
    ASSERT_OK_AND_ASSIGN(auto back,
                         svg_worker::parse_response(json::dump(svg_worker::to_json(response))));
    EXPECT_EQ(back, response);
  }
  // The warnings reader takes a parsed value and not text, so the dumped list is parsed first.
  ASSERT_OK_AND_ASSIGN(json::Value stored, json::parse(json::dump(to_json(out.warnings))));
  ASSERT_OK_AND_ASSIGN(auto warnings, read_render_warnings(stored));
  EXPECT_EQ(warnings, out.warnings);
}

}  // namespace
}  // namespace nibbet
