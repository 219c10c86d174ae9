// Frame reading and writing against in-memory streams.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nibbet/host/native_messaging.hpp"

namespace nibbet::host::native_messaging {
namespace {

// Shifting by 0, 8, 16 and 24 puts the low byte first whatever the host's byte order: prefix(5)
// gives 05 00 00 00.
std::string prefix(std::uint32_t length) {
  std::string p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return p;
}

// The announced length counts the body alone, not the four prefix bytes: "[]" is announced as 2
// and the frame takes 6 bytes.
std::string frame(const std::string& body) {
  return prefix(static_cast<std::uint32_t>(body.size())) + body;
}

// Takes two bytes per level, so depth 128 makes a body of 256 bytes.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// What one read gives, written down for comparison.
std::string outcome(const ProtocolResult<std::optional<json::sorted>>& r) {
  // The error test has to come first, because *r may be looked at only when r holds a value. An
  // empty optional inside a good result means the input ended without a message.
  if (!r) return "error: " + r.error().message();
  if (!*r) return "end";
  return "value: " + json::dump(**r);
}

struct ReadCase {
  const char* name;
  std::string input;
  std::string expected;  // outcome of the first read
  std::size_t consumed;  // bytes taken from the input by that read
};

TEST(ReadMessage, FirstReadOfEachInput) {
  // Two bytes short of the limit leaves room for the quotes, so the JSON body comes to exactly
  // kMaxMessageBytes.
  const std::string big_string(kMaxMessageBytes - 2, 'x');
  // Consumed counts are the prefix plus whatever was read of the body. The little-endian case
  // announces 0x10 bytes, 15 of JSON and a space, hence 4 + 16 = 20; the cut body announces 5 but
  // holds 3, hence 7. Inputs with NUL bytes are given an explicit length, since a string built
  // from a bare literal stops at the first NUL.
  const std::vector<ReadCase> cases = {
      {"empty input ends cleanly", "", "end", 0},
      {"one prefix byte ends cleanly", std::string("\x01", 1), "end", 1},
      {"three prefix bytes end cleanly", std::string("\x05\x00\x00", 3), "end", 3},
      {"length is little-endian", prefix(0x10) + R"({"type":"ping"} )", R"(value: {"type":"ping"})",
       20},
      {"body cut short", prefix(5) + "[1,", "error: io error: failed to fill whole buffer", 7},
      {"empty body is not JSON", prefix(0),
       "error: json error: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal at line 1 column 0",
       4},
      {"surrounding white space", frame(" {} "), "value: {}", 8},
      {"key given twice keeps the last value", frame(R"({"a":1,"b":[],"a":{"c":2}})"),
       R"(value: {"a":{"c":2},"b":[]})", 30},
      {"128 levels of nesting", frame(nested_arrays(128)), "value: " + nested_arrays(128), 4 + 256},
      {"exactly the size limit", frame('"' + big_string + '"'), "value: \"" + big_string + '"',
       4 + kMaxMessageBytes},
      {"one byte over the size limit leaves the body unread",
       prefix(kMaxMessageBytes + 1) + std::string(64, ' '), "error: native message was too large",
       4},
      {"largest announced length", prefix(0xFFFFFFFF), "error: native message was too large", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader input(c.input);
    EXPECT_EQ(outcome(read_message(input)), c.expected);
    // Checked after failed reads too: a count of 4 shows that an oversized length was refused on
    // the prefix alone.
    EXPECT_EQ(input.consumed(), c.consumed);
  }
}

// Each body is framed with its true length, so a failure can only come from parsing. The 129
// levels pair with the accepted 128 in the test above to fix the limit from both sides.
TEST(ReadMessage, RefusesBodiesThatAreNotExactlyOneValidValue) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trailing letter", "[1] x"},
      {"two values", "{} {}"},
      {"invalid UTF-8 in a string", "\"\xC3\x28\""},
      {"lone surrogate", R"("\ud800")"},
      {"raw control character in a string", "\"a\x01\""},
      {"129 levels of nesting", nested_arrays(129)},
      {"comment", "/**/{}"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const std::string bytes = frame(body);
    MemoryReader input(bytes);
    auto r = read_message(input);
    ASSERT_FALSE(r) << outcome(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Json);
    // rfind with position 0 can match only at the start, so this pins the category and leaves the
    // parser's own wording free.
    EXPECT_EQ(r.error().message().rfind("json error: ", 0), 0u) << r.error().message();
  }
}

// The first two numbers are the largest uint64 and the smallest int64; the next two lie one beyond
// each and must fall back to floating point. 2, 2.0 and 2e0 are equal in value, yet only the first
// may count as an integer.
TEST(ReadMessage, KeepsIntegerAndFloatKinds) {
  const std::string bytes = frame(
      "[18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,"
      "2,2.0,2e0]");
  MemoryReader input(bytes);
  auto r = read_message(input);
  ASSERT_TRUE(r && *r) << outcome(r);
  const json::sorted& v = **r;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<std::uint64_t>(), UINT64_MAX);
  // is_number_integer() is true for unsigned values as well, so the second test is what shows the
  // value was stored as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
}

TEST(ReadMessage, ReadsFramesInTurnThroughShortReads) {
  // One byte per read: every loop over partial reads has to hold.
  std::string input = frame(R"({"n":1})") + frame("[]") + frame(R"("three")") + "\x02\x00";
  MemoryReader reader(input, 1);
  std::vector<std::string> seen;
  // Three frames are followed by a cut-off prefix. The fourth read ends inside that prefix and the
  // fifth finds nothing left; both report a plain end, so reading again after the end is harmless.
  for (int i = 0; i < 5; ++i) seen.push_back(outcome(read_message(reader)));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(value: {"n":1})", "value: []", R"(value: "three")",
                                            "end", "end"}));
}

TEST(ReadMessage, InputErrorsAreIo) {
  // Hands out the given bytes one at a time, then fails.
  struct Failing final : Reader {
    std::string good;
    std::size_t next = 0;
    explicit Failing(std::string bytes) : good(std::move(bytes)) {}
    IoResult<std::size_t> read(std::span<char> buffer) override {
      // Tested before the copy, so an empty `good` fails on the very first read.
      if (next == good.size()) return std::unexpected(std::string("Input/output error"));
      buffer[0] = good[next++];
      return 1;
    }
  };
  // The failure falls before the prefix, inside it and inside the body (after 0, 2 and 6 bytes).
  // Where running out of input within the prefix is a clean end, a read error there must still be
  // reported.
  for (std::string good : {std::string(), std::string("\x05\x00", 2), prefix(5) + "[1"}) {
    SCOPED_TRACE(good.size());
    Failing input(good);
    auto r = read_message(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Io);
    EXPECT_EQ(r.error().message(), "io error: Input/output error");
    EXPECT_EQ(r.error().cause(), "Input/output error");
  }
}

TEST(WriteMessage, SortsKeysAtEveryDepthAndFramesLittleEndian) {
  json::sorted reply = json::sorted::object();
  reply["type"] = "pong";
  reply["requestId"] = "r";
  reply["ok"] = true;
  // Keys sort by byte value: B (42), _ (5F), a (61), z (7A), then é, whose first byte is C3. A
  // braced list whose elements are all pairs starting with a string becomes an object, not an
  // array.
  reply["inner"] = {
      {"z", 1}, {"_", 2}, {"B", {{"y", nullptr}, {"x", -3}}}, {"\xC3\xA9", 4}, {"a", 5}};
  StringWriter out;
  ASSERT_TRUE(write_message(out, reply));
  const std::string body =
      R"({"inner":{"B":{"x":-3,"y":null},"_":2,"a":5,"z":1,"é":4},"ok":true,"requestId":"r","type":"pong"})";
  EXPECT_EQ(out.bytes, frame(body));
  EXPECT_EQ(out.flushes, 1u);
}

TEST(WriteMessage, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string text = "q\" b\\ \b\f\n\r\t";
  text += std::string("\x00\x01\x1f\x7f", 4);
  text += "/é€😀";
  auto body = encode_body(json::sorted(text));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f/é€😀\"");
}

TEST(WriteMessage, SizeLimitIsInclusiveAndRefusalWritesNothing) {
  StringWriter at_limit;
  ASSERT_TRUE(write_message(at_limit, json::sorted(std::string(kMaxMessageBytes - 2, 'x'))));
  EXPECT_EQ(at_limit.bytes.size(), 4 + kMaxMessageBytes);
  // 00 00 10 00 reads as 0x00100000, so this also fixes the limit at 1,048,576 bytes.
  EXPECT_EQ(at_limit.bytes.substr(0, 4), std::string("\x00\x00\x10\x00", 4));

  StringWriter over;
  // One more letter than above makes the body, with its quotes, a single byte too long. The size
  // must be checked before the prefix goes out, or the stream would be left with a frame that has
  // no body.
  auto r = write_message(over, json::sorted(std::string(kMaxMessageBytes - 1, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::MessageTooLarge);
  EXPECT_EQ(r.error().message(), "native message was too large");
  EXPECT_EQ(r.error().cause(), std::nullopt);
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_EQ(over.flushes, 0u);
}

TEST(WriteMessage, OutputErrorsAreIo) {
  struct Closed final : Writer {
    IoResult<void> write_all(std::string_view) override {
      return std::unexpected(std::string("Broken pipe"));
    }
    // Succeeds, so the error seen below can only have come from write_all.
    IoResult<void> flush() override { return {}; }
  };
  Closed out;
  auto r = write_message(out, json::sorted::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: Broken pipe");
}

TEST(WriteMessage, WrittenFrameReadsBackToTheSameValue) {
  const std::string bytes = frame(R"({"b":[1,-2,2.5,"\u0007",{"d":null,"c":true}],"a":"\u00e9"})");
  MemoryReader in(bytes);
  auto value = read_message(in);
  ASSERT_TRUE(value && *value);
  StringWriter out;
  ASSERT_TRUE(write_message(out, **value));
  MemoryReader again(out.bytes);
  auto reread = read_message(again);
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ(**reread, **value);
  EXPECT_EQ(out.bytes.substr(4), R"({"a":"é","b":[1,-2,2.5,"\u0007",{"c":true,"d":null}]})");
}

}  // namespace
}  // namespace nibbet::host::native_messaging
