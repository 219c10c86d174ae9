// The strict JSON reader and the compact writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/base/text.hpp"
#include "test_support.hpp"

namespace nibbet::json {
namespace {

using ::testing::HasSubstr;

// Balanced empty arrays inside one another: a depth of 3 gives "[[[]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParseTest, NumbersKeepTheirIntegerOrFloatForm) {
  struct Case {
    std::string text;
    Kind kind;
    std::string source;  // a float's source text
  };
  // Int is used for negative numbers only; zero, "-0" and positive integers are Uint. The limits
  // are 2^64 - 1 at the top and -2^63 at the bottom, and any fraction or exponent makes a Float.
  const Case cases[] = {
      {"1", Kind::Uint, ""},
      {"0", Kind::Uint, ""},
      {"-0", Kind::Uint, ""},
      {"-5", Kind::Int, ""},
      {"18446744073709551615", Kind::Uint, ""},
      {"-9223372036854775808", Kind::Int, ""},
      {"1.0", Kind::Float, "1.0"},
      {"1e2", Kind::Float, "1e2"},
      {"1E+2", Kind::Float, "1E+2"},
      {"-0.5", Kind::Float, "-0.5"},
      // Too large for 64 bits: read as a float, so no integer reader accepts it.
      {"18446744073709551616", Kind::Float, "18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(Value v, parse(c.text));
    EXPECT_EQ(v.kind, c.kind);
    // Only a float has to keep its source text, so that "1E+2" can later be quoted exactly as it
    // was written.
    if (c.kind == Kind::Float) {
      EXPECT_EQ(v.text, c.source);
    }
  }
  // The two extreme integers must arrive exactly; a detour through a double would round the larger
  // one.
  ASSERT_OK_AND_ASSIGN(Value big, parse("18446744073709551615"));
  EXPECT_EQ(big.uint_value, 18446744073709551615u);
  ASSERT_OK_AND_ASSIGN(Value neg, parse("-9223372036854775808"));
  EXPECT_EQ(neg.int_value, INT64_MIN);
}

TEST(JsonParseTest, IntegerReadersRefuseFractionsExponentsAndRange) {
  struct Case {
    std::string text;
    bool i64, u64, u32, u16, f64;
  };
  // Each row says which readers accept the text. The interesting rows sit on either side of a
  // type's limit: 65535 and 65536 for u16, 4294967295 and 4294967296 for u32, and 2^63 - 1 and
  // 2^63 for i64. A float is refused by the integer readers even when its value is whole, and
  // read_f64 takes any number but no string, bool or null.
  const Case cases[] = {
      {"1", true, true, true, true, true},
      {"65535", true, true, true, true, true},
      {"65536", true, true, true, false, true},
      {"4294967295", true, true, true, false, true},
      {"4294967296", true, true, false, false, true},
      {"9223372036854775807", true, true, false, false, true},
      {"9223372036854775808", false, true, false, false, true},
      {"-1", true, false, false, false, true},
      {"1.0", false, false, false, false, true},
      {"1e2", false, false, false, false, true},
      {"1.5", false, false, false, false, true},
      {"\"1\"", false, false, false, false, false},
      {"true", false, false, false, false, false},
      {"null", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(Value v, parse(c.text));
    EXPECT_EQ(read_i64(v).has_value(), c.i64);
    EXPECT_EQ(read_u64(v).has_value(), c.u64);
    EXPECT_EQ(read_u32(v).has_value(), c.u32);
    EXPECT_EQ(read_u16(v).has_value(), c.u16);
    EXPECT_EQ(read_f64(v).has_value(), c.f64);
  }
  ASSERT_OK_AND_ASSIGN(Value negative, parse("-3"));
  EXPECT_EQ(read_f64(negative), -3.0);
  // The position in a reader's error is the last character of the value: "1.0" ends at column 3,
  // and "70000" below at column 5.
  ASSERT_OK_AND_ASSIGN(Value f, parse("1.0"));
  EXPECT_EQ(read_i64(f).error().message,
            "invalid type: floating point `1.0`, expected i64 at line 1 column 3");
  ASSERT_OK_AND_ASSIGN(Value big, parse("70000"));
  EXPECT_EQ(read_u16(big).error().message,
            "invalid value: integer `70000`, expected u16 at line 1 column 5");
}

// The limit is inclusive: 128 levels pass and the 129th fails.
TEST(JsonParseTest, NestingLimitIs128) {
  EXPECT_OK(parse(nested(128)));
  // With one bracket per column, the bracket that goes too deep stands at column 129, which is
  // where the error points.
  auto too_deep = parse(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().message, HasSubstr("recursion limit exceeded"));
  EXPECT_THAT(too_deep.error().message, HasSubstr("line 1 column 129"));

  // Objects count towards the same limit as arrays. The same text passes once the limit is raised
  // to 129, so depth alone was the reason for the refusal.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse(objects));
  EXPECT_OK(parse(objects, ParseOptions{.max_depth = 129}));
  EXPECT_FALSE(parse("[[1]]", ParseOptions{.max_depth = 1}));
}

TEST(JsonParseTest, OnlyWhiteSpaceMayFollowTheValue) {
  for (std::string ok : {"{}", " {} \n\t\r", "\n[1]\n", "\"x\" "}) {
    SCOPED_TRACE(ok);
    EXPECT_OK(parse(ok));
  }
  // The last text is built with an explicit length, since a plain literal would end at its NUL and
  // leave a valid "{}".
  const std::vector<std::string> bad_texts = {"{} x", "1 2",       "{}{}",
                                              "[1],", "null null", std::string("{}\0", 3)};
  for (const auto& bad : bad_texts) {
    auto v = parse(bad);
    EXPECT_FALSE(v) << bad;
  }
  auto nul = parse(std::string("[1]\n\0{\"x\":1}", 12));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().message, HasSubstr("expected end of input at line 2 column 1"));
  auto trailing = parse("{}  x");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().message, HasSubstr("expected end of input"));
  // The spaces are skipped first, so the column is that of the "x".
  EXPECT_THAT(trailing.error().message, HasSubstr("line 1 column 5"));
}

TEST(JsonParseTest, ErrorsNameTheirLineAndColumn) {
  struct Case {
    std::string text;
    std::string fragment;
  };
  // The column is that of the character that could not be accepted: the brace after "tru" is the
  // 11th on its line, the bracket after the trailing comma the first, and the 1 in place of a
  // colon the 6th. Empty input has no character to name and reports column 0.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"", "line 1 column 0"},
      {"{\"a\":1,\n  \"b\": tru}", "line 2 column 11"},
      {"[1,\n2,\n]", "line 3 column 1"},
      {"{\"a\" 1}", "line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message, HasSubstr(c.fragment));
  }
}

TEST(JsonParseTest, ValuesCarryThePositionWhereTheyEnd) {
  // Columns count from 1 and name the last character of a value: in the second line the 12 fills
  // columns 8 and 9, so it ends at 9; "xy" ends with its quote at 11, and the array with its
  // bracket at 13.
  ASSERT_OK_AND_ASSIGN(Value v, parse("{\n  \"a\": 12,\n  \"b\": \"xy\",\n  \"c\": [true]\n}"));
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].second.at.line, 2u);
  EXPECT_EQ(v.members[0].second.at.column, 9u);
  EXPECT_EQ(v.members[1].second.at.line, 3u);
  EXPECT_EQ(v.members[1].second.at.column, 11u);
  EXPECT_EQ(v.members[2].second.at.line, 4u);
  EXPECT_EQ(v.members[2].second.at.column, 13u);
  // The object's own end is its closing brace, alone on the fifth line.
  EXPECT_EQ(v.end.line, 5u);
  EXPECT_EQ(v.end.column, 1u);
}

TEST(JsonParseTest, ArraysAndObjectsKnowTheirOwnText) {
  // The string "]}" inside the array holds both closing characters, so a search for brackets that
  // ignores strings would cut the text short.
  const std::string text = " {\"a\" : [1, 2.50 ,\"]}\"] ,\n \"b\":{ \"c\" :{}, \"d\":[]}}\n";
  ASSERT_OK_AND_ASSIGN(Value v, parse(text));
  // The offset and length count bytes in the parsed text, so they mean something only as long as
  // the caller still has that text.
  auto own = [&](const Value& x) { return text.substr(x.offset, x.length); };
  // The whole text without its leading space and its final line break: white space around a value
  // is not part of it.
  EXPECT_EQ(own(v), text.substr(1, text.size() - 2));
  // The text is kept as written, with the space before the comma and the trailing zero of 2.50.
  EXPECT_EQ(own(*v.find("a")), R"([1, 2.50 ,"]}"])");
  const Value& b = *v.find("b");
  EXPECT_EQ(own(b), R"({ "c" :{}, "d":[]})");
  EXPECT_EQ(own(*b.find("c")), "{}");
  EXPECT_EQ(own(*b.find("d")), "[]");
}

TEST(JsonParseTest, FromDomReadsLikeTheTextButNamesNoPlace) {
  // A DOM keeps the last of a repeated key and sorts the keys.
  ASSERT_OK_AND_ASSIGN(Value parsed, parse(R"({"z":[1,-2,2.50,"s",true,null],"a":5,"a":{}})"));
  Value v = from_dom(to_dom(parsed));
  // Three members went in and two come back: the second "a" replaced the first, so its value is
  // the object and not 5, and it now stands before "z".
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].first, "a");
  EXPECT_TRUE(v.members[0].second.is_object());
  const Value& list = v.members[1].second;
  ASSERT_EQ(list.items.size(), 6u);
  EXPECT_EQ(list.items[0].kind, Kind::Uint);
  EXPECT_EQ(list.items[1].kind, Kind::Int);
  EXPECT_EQ(list.items[1].int_value, -2);
  // The DOM holds a number and not its source text, so 2.50 comes back as 2.5.
  EXPECT_EQ(describe(list.items[2]), "floating point `2.5`");
  EXPECT_EQ(describe(list.items[3]), "string \"s\"");
  EXPECT_EQ(list.items[4].kind, Kind::Bool);
  EXPECT_TRUE(list.items[5].is_null());
  // Integers a program put into the DOM read as the parser gives them.
  EXPECT_EQ(from_dom(sorted(5)).kind, Kind::Uint);
  EXPECT_EQ(dump(to_dom(v)), R"({"a":{},"z":[1,-2,2.5,"s",true,null]})");

  // A field has its key, whether it is required, and the reader its value is handed to.
  const Field fields[] = {{"name", true, [](const Value& x) -> Expected<void> {
                             NIBBET_TRY(read_string(x));
                             return {};
                           }}};
  auto missing = read_record(v, "Thing", fields);
  ASSERT_FALSE(missing);
  // No "at line" follows, unlike the same error for parsed text, because a value made from a DOM
  // has no position.
  EXPECT_EQ(missing.error().message, "missing field `name`");
  EXPECT_EQ(read_string(list.items[0]).error().message,
            "invalid type: integer `1`, expected a string");
}

TEST(JsonParseTest, InvalidUtf8IsRefusedAndTheErrorTextStaysValidUtf8) {
  const std::string cases[] = {
      "\"\xff\"",              // never valid
      "\"\xc0\xaf\"",          // overlong
      "\"\xed\xa0\x80\"",      // encoded surrogate
      "\"\xe2\x82\"",          // truncated sequence
      "\"\xf4\x90\x80\x80\"",  // beyond U+10FFFF
      "{\"k\xff\":1}",         // in a key
      "\"\\ud800\"",           // lone surrogate escape
      "\"\\udc00\\ud800\"",    // reversed pair
  };
  // Each text must be refused, and the error must not pass the bad bytes on: a message that quoted
  // them would itself be invalid UTF-8 and could not be written as JSON.
  for (const auto& text : cases) {
    SCOPED_TRACE(lossy_utf8(text));
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_TRUE(text::is_valid_utf8(v.error().message)) << lossy_utf8(v.error().message);
    EXPECT_NO_THROW((void)dump(ordered(v.error().message)));
  }
  // Sequences of two, three and four bytes pass through unchanged, and the escaped surrogate pair
  // becomes the same four bytes as the character written directly before it.
  ASSERT_OK_AND_ASSIGN(Value ok, parse("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\ud83d\\ude00\""));
  EXPECT_EQ(ok.text, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
}

TEST(JsonParseTest, ObjectsKeepEveryMemberInTextOrder) {
  ASSERT_OK_AND_ASSIGN(Value v, parse(R"({"b":1,"a":2,"b":3})"));
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.members[2].first, "b");
  EXPECT_EQ(v.find("b")->uint_value, 1u);  // the first one
  // A missing key gives a null pointer, so the result has to be checked before use unless the key
  // is known to be there.
  EXPECT_EQ(v.find("missing"), nullptr);
  // The DOM keeps the last of a repeated key.
  EXPECT_EQ(dump(to_dom(v)), R"({"a":2,"b":3})");
}

TEST(JsonWriteTest, CompactWritersReplaceInvalidUtf8InsteadOfThrowing) {
  ordered o = ordered::object();
  o["z"] = "bad\xff";
  // The byte \xc3 opens a two-byte sequence, but "(" cannot continue it: only the first byte is
  // replaced by U+FFFD and the bracket survives.
  o["a"] = std::string("\xc3\x28", 2);
  EXPECT_EQ(dump(o), "{\"z\":\"bad\xEF\xBF\xBD\",\"a\":\"\xEF\xBF\xBD(\"}");
  sorted s = sorted::object();
  s["z"] = "\xfe";
  s["a"] = 1;
  // The ordered form keeps the keys as they were inserted, "z" before "a" above, while the sorted
  // form puts "a" first.
  EXPECT_EQ(dump(s), "{\"a\":1,\"z\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWriteTest, OnlyTheRequiredEscapesAreWritten) {
  ordered o = ordered::object();
  // The quote, the backslash and the control characters below 0x20 must be escaped. The slash, the
  // characters outside ASCII and 0x7f need no escape and are written as they are.
  o["s"] = std::string("q\"b\\n\nt\tc\x01/\xc3\xa9\xf0\x9f\x98\x80\x7f");
  EXPECT_EQ(dump(o), "{\"s\":\"q\\\"b\\\\n\\nt\\tc\\u0001/\xc3\xa9\xf0\x9f\x98\x80\x7f\"}");
}

TEST(JsonRecordTest, ReadRecordSkipsUnknownKeysAndRefusesRepeatsAndGaps) {
  std::string seen;
  // The reader appends to one string, so the test can see which values were handed over, and a
  // wrong type makes it fail.
  auto read_into = [&seen](const Value& v) -> Expected<void> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    seen += *s;
    return {};
  };
  const Field fields[] = {{"name", true, read_into}, {"extra", false, read_into}};

  // Keys are compared with their case: "Name" is unknown and skipped, otherwise its 5 would fail
  // the string reader. The nested value under "x" is skipped whole.
  ASSERT_OK_AND_ASSIGN(Value skip, parse(R"({"x":{"deep":[1,{"y":null}]},"name":"n","Name":5})"));
  EXPECT_OK(read_record(skip, "Thing", fields));
  EXPECT_EQ(seen, "n");

  ASSERT_OK_AND_ASSIGN(Value twice, parse("{\"name\":\"a\",\n\"name\":\"b\"}"));
  auto repeated = read_record(twice, "Thing", fields);
  ASSERT_FALSE(repeated);
  // The error points at the end of the second value, which is the quote at column 10 of the second
  // line, and not at its key.
  EXPECT_EQ(repeated.error().message, "duplicate field `name` at line 2 column 10");

  ASSERT_OK_AND_ASSIGN(Value gap, parse(R"({"extra":"e"})"));
  auto missing = read_record(gap, "Thing", fields);
  ASSERT_FALSE(missing);
  // That a field is missing is known only once the object is complete, so the position is its
  // closing brace at column 13. The absent optional field would cause no error.
  EXPECT_EQ(missing.error().message, "missing field `name` at line 1 column 13");

  ASSERT_OK_AND_ASSIGN(Value list, parse("[1]"));
  auto not_object = read_record(list, "Thing", fields);
  ASSERT_FALSE(not_object);
  // The name given to read_record serves only to tell the reader of the message what was expected.
  EXPECT_EQ(not_object.error().message,
            "invalid type: sequence, expected struct Thing at line 1 column 3");

  ASSERT_OK_AND_ASSIGN(Value wrong, parse(R"({"name":7})"));
  auto mistyped = read_record(wrong, "Thing", fields);
  ASSERT_FALSE(mistyped);
  // A field reader's own error is passed on unchanged, with the position of the value at column 9.
  EXPECT_EQ(mistyped.error().message,
            "invalid type: integer `7`, expected a string at line 1 column 9");
}

TEST(JsonRecordTest, StringListsAndOptionals) {
  ASSERT_OK_AND_ASSIGN(Value list, parse(R"(["a","b"])"));
  ASSERT_OK_AND_ASSIGN(auto strings, read_string_list(list));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
  ASSERT_OK_AND_ASSIGN(Value mixed, parse(R"(["a",1])"));
  // One element of the wrong type fails the whole list; no partial list is returned.
  EXPECT_FALSE(read_string_list(mixed));
  ASSERT_OK_AND_ASSIGN(Value null, parse("null"));
  // Null is not taken for an empty list.
  EXPECT_FALSE(read_string_list(null));
  // Null succeeds with an empty optional although read_string itself would refuse it, so null is
  // dealt with before the reader is asked.
  auto absent = read_optional<std::string>(null, read_string);
  ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace nibbet::json
