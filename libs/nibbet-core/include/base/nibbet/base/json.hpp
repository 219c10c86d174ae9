#pragma once
// The strict JSON reading layer and the compact writers.
//
// Reading goes through nlohmann's SAX interface into `json::Value`, which keeps
// what the records need and a DOM would lose: every member of an object in
// text order (a key given twice stays twice), the integer/float distinction
// (1 vs 1.0 vs 1e2), and the position of every value for error texts.
// Writing uses nlohmann: ordered_json keeps declaration order, plain json
// sorts keys byte-wise. Neither writer throws on invalid UTF-8.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nibbet/base/result.hpp"

namespace nibbet::json {

using ordered = nlohmann::ordered_json;
using sorted = nlohmann::json;

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Position {
  std::uint32_t line = 1;  // 0: not read from text (from_dom), and errors name no place
  std::uint32_t column = 0;
};

struct Value {
  // Out of line: the member containers hold Values, which are only complete
  // once the class is.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int: negative integers
  std::uint64_t uint_value = 0;  // Kind::Uint: non-negative integers
  double float_value = 0;        // Kind::Float
  std::string text;              // Kind::String: the string; Kind::Float: its source text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  Position at;   // where the value ends (its last character)
  Position end;  // for arrays and objects: the closing bracket
  // For arrays and objects: their own text in what was parsed, from the
  // opening bracket to the closing one, as bytes [offset, offset + length).
  std::size_t offset = 0;
  std::size_t length = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_string() const { return kind == Kind::String; }
  bool is_integer() const { return kind == Kind::Int || kind == Kind::Uint; }
  // First member with that key, or null.
  const Value* find(std::string_view key) const;
};

struct Error {
  std::string message;
};

template <class T>
using Expected = BasicResult<T, Error>;

struct ParseOptions {
  // Arrays and objects nest at most this deep.
  std::size_t max_depth = 128;
};

// Reads exactly one JSON value; only white space may follow it.
Expected<Value> parse(std::string_view text, ParseOptions options = {});

// A DOM in which a key given twice keeps its last value (the native-messaging rule).
sorted to_dom(const Value& value);
// The DOM's content as a Value for the typed readers: members in the DOM's
// order, no positions, so their errors name what was wrong but no place.
Value from_dom(const sorted& dom);

// Compact writers: no white space, invalid UTF-8 replaced rather than thrown on.
std::string dump(const ordered& value);
std::string dump(const sorted& value);

// --- typed reading -------------------------------------------------------

// "a string", "i64", "u16", "a boolean", "struct NibbetFilter", ...
std::string describe(const Value& v);  // "integer `5`", "string \"x\"", "map", ...
Error error_at(const Position& at, std::string_view message);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

Expected<std::string> read_string(const Value& v);
Expected<bool> read_bool(const Value& v);
Expected<std::int64_t> read_i64(const Value& v);
Expected<std::uint64_t> read_u64(const Value& v);
Expected<std::uint32_t> read_u32(const Value& v);
Expected<std::uint16_t> read_u16(const Value& v);
// Any number: floats, and integers as their nearest double.
Expected<double> read_f64(const Value& v);
Expected<std::vector<std::string>> read_string_list(const Value& v);

// Null reads as absent; anything else goes through `read`.
template <class T, class F>
Expected<std::optional<T>> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  NIBBET_ASSIGN(auto r, read(v));
  return std::optional<T>{std::move(r)};
}

// One known field of a record.
struct Field {
  std::string_view key;
  bool required;
  std::function<Expected<void>(const Value&)> read;
};

// Reads a record object: fields matched by exact key, unknown keys skipped
// with their values, a known key given twice refused, required keys checked
// after the last member. `struct_name` appears in the type error
// ("expected struct NibbetFilter").
Expected<void> read_record(const Value& v, std::string_view struct_name,
                           std::span<const Field> fields);

// Parses `text` and reads its single value with `read`.
template <class T>
Expected<T> from_text(std::string_view text, const std::function<Expected<T>(const Value&)>& read,
                      ParseOptions options = {}) {
  NIBBET_ASSIGN(auto v, parse(text, options));
  return read(v);
}

}  // namespace nibbet::json
