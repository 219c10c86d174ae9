// The argument readers: kinds, the record forms, and the texts of failures.

#include <gtest/gtest.h>

#include "nibbet/desktop/args.hpp"

namespace nibbet::desktop {
namespace {

Args parse(std::string_view text, std::string_view command = "cmd") {
  auto a = Args::parse(command, text);
  EXPECT_TRUE(a) << a.error();
  return std::move(*a);
}

TEST(Args, RequiredAndOptionalKindsAndTheirTexts) {
  // A required key that is absent names the command and the key, twice.
  EXPECT_EQ(parse("{\"id\":\"x\"}", "move_frame").u32("position").error(),
            "invalid args `position` for command `move_frame`: command move_frame missing "
            "required key position");

  struct Case {
    std::string_view args;
    bool ok;
    std::uint32_t value;
  };
  const Case u32_cases[] = {
      {R"({"p":0})", true, 0},           {R"({"p":4294967295})", true, 4294967295u},
      {R"({"p":4294967296})", false, 0}, {R"({"p":-1})", false, 0},
      {R"({"p":2.5})", false, 0},        {R"({"p":3.0})", false, 0},
      {R"({"p":"5"})", false, 0},        {R"({"p":null})", false, 0}};
  for (const auto& c : u32_cases) {
    auto r = parse(c.args).u32("p");
    ASSERT_EQ(r.has_value(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_TRUE(r.error().starts_with("invalid args `p` for command `cmd`: invalid "))
          << r.error();
    }
  }

  // Optional kinds: absent and null are both none; a wrong type is an error.
  for (std::string_view text : {"{}", R"({"k":null})"}) {
    Args a = parse(text);
    EXPECT_EQ(a.optional_string("k").value(), std::nullopt);
    EXPECT_EQ(a.optional_u32("k").value(), std::nullopt);
    EXPECT_EQ(a.optional_bool("k").value(), std::nullopt);
    EXPECT_EQ(a.optional_filter("k").value(), std::nullopt);
  }
  EXPECT_FALSE(parse(R"({"k":1})").optional_bool("k"));
  EXPECT_FALSE(parse(R"({"k":1})").optional_string("k"));
  // A required string refuses null; a list must be strings.
  EXPECT_EQ(parse(R"({"id":null})").string("id").error(),
            "invalid args `id` for command `cmd`: invalid type: null, expected a string at line 1 "
            "column 10");
  EXPECT_FALSE(parse(R"({"ids":["a",1]})").string_list("ids"));
  EXPECT_EQ(parse(R"({"ids":["a","b"]})").string_list("ids").value(),
            (std::vector<std::string>{"a", "b"}));
  // Keys are exact and a key given twice is refused rather than guessed at.
  EXPECT_FALSE(parse(R"({"ID":"x"})").string("id"));
  EXPECT_FALSE(parse(R"({"id":"x","id":"y"})").string("id"));
}

// The shells hand the arguments on unread, so this is where a body that
// only opens an object is refused.
TEST(Args, TextThatIsNoObjectIsRefusedWithTheReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"a":)", "invalid args for command `cmd`: syntax error while parsing value"},
      {R"({"a":1} {})", "invalid args for command `cmd`: syntax error while parsing value"},
      {"[1]", "invalid args for command `cmd`: the arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto a = Args::parse("cmd", c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
  }
}

json::Value value(std::string_view text) {
  return json::parse(text).value();
}

TEST(Args, FilterRecordForms) {
  auto filter = [](std::string_view text) { return read_filter_argument(value(text)); };
  EXPECT_EQ(filter("{}").value(), NibbetFilter{});
  EXPECT_FALSE(filter(R"({"tags":null})"));
  EXPECT_EQ(filter(R"({"color":null})").value(), NibbetFilter{});
  // Read now, refused by the page query later.
  EXPECT_EQ(filter(R"({"minWidth":-5})")->min_width, -5);
  EXPECT_FALSE(filter(R"({"minWidth":1.0})"));
  EXPECT_FALSE(filter(R"({"minWidth":"5"})"));
  EXPECT_FALSE(filter(R"({"minWidth":9223372036854775808})"));
  auto red = filter(R"({"color":{"hex":"red","tolerance":80}})");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->color, (ColorFilter{"red", 80}));
  EXPECT_EQ(filter(R"({"color":{"hex":"#AABBCC","tolerance":300}})")->color->tolerance, 300);
  EXPECT_NE(
      filter(R"({"color":{"hex":"#AABBCC"}})").error().message.find("missing field `tolerance`"),
      std::string::npos);
  EXPECT_NE(filter(R"({"color":{"hex":"#AABBCC","tolerance":65536}})")
                .error()
                .message.find("invalid value"),
            std::string::npos);
  // Unknown keys are skipped.
  auto known = filter(R"({"query":"q","frameIds":[1],"sortMode":7})");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->query, "q");

  // The array form: elements in declared order.
  EXPECT_NE(filter(R"(["abc"])").error().message.find("expected struct ColorFilter"),
            std::string::npos);
  EXPECT_EQ(filter(R"([null,"sky"])")->query, "sky");
  EXPECT_EQ(filter(R"([["#112233",5]])")->color, (ColorFilter{"#112233", 5}));
  EXPECT_NE(filter(R"([["#112233"]])")
                .error()
                .message.find("invalid length 1, expected struct ColorFilter with 2 elements"),
            std::string::npos);
  std::string twenty_one = "[null";
  for (int i = 0; i < 20; ++i) twenty_one += ",null";
  twenty_one += "]";
  EXPECT_NE(filter(twenty_one).error().message.find("invalid length 21"), std::string::npos);
  // Anything else names the record.
  EXPECT_NE(filter("\"x\"").error().message.find("expected struct NibbetFilter"),
            std::string::npos);

  // Of several wrong members the first in byte order of the keys is named.
  auto two_wrong = filter(R"({"query":1,"maxWidth":"w"})");
  ASSERT_FALSE(two_wrong);
  EXPECT_NE(two_wrong.error().message.find("expected i64"), std::string::npos)
      << two_wrong.error().message;
}

TEST(Args, ImportBatchItemForms) {
  auto item = [](std::string_view text) { return read_import_batch_item(value(text)); };
  auto plain = item(R"({"requestId":"r","filePath":"/a.png"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ImportBatchItem{"r", std::nullopt, "/a.png", std::nullopt}));
  EXPECT_FALSE(item(R"({"requestId":"r","filePath":null})"));
  EXPECT_EQ(item(R"(["r",null,"/a.png",null])").value(), *plain);
  EXPECT_NE(item(R"(["r",null,"/a.png"])").error().message.find("invalid length 3"),
            std::string::npos);
  EXPECT_NE(item("{}").error().message.find("missing field `requestId`"), std::string::npos);

  Args a = parse(R"({"items":[{"requestId":"r","filePath":"/a"},{"requestId":"s"}]})");
  EXPECT_NE(a.import_items("items").error().find("missing field `filePath`"), std::string::npos);
  EXPECT_FALSE(parse(R"({"items":{}})").import_items("items"));
}

}  // namespace
}  // namespace nibbet::desktop
