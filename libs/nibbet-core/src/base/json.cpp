/*
 * Reads JSON text into a tree of Value nodes that remember where they stood, and turns such trees
 * into typed fields or precise error messages. parse() drives nlohmann's SAX parser: CountingIter
 * feeds it bytes and keeps count, and Builder uses the count to place each value. The read
 * functions then take a Value apart, with read_record matching an object against a list of fields.
 * Their errors carry the value's line and column through error_at. to_dom and from_dom convert to
 * and from nlohmann's own tree, which holds no positions.
 */
#include "nibbet/base/json.hpp"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "nibbet/base/errors.hpp"

namespace nibbet::json {

namespace {

// Hands nlohmann's lexer one byte at a time and records how far it has read,
// so the SAX events can be given positions.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // Points at Builder::consumed. The parser works on copies of the iterator, and through the
  // pointer they all report to the one count.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& other) const { return p == other.p; }
};

// Builds the Value tree from the parser's events. Containers still open wait on stack_; a finished
// value goes into the innermost of them, or becomes root when none is open. An event that returns
// false stops the parse, and error then holds the reason if one was recorded.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  // Bytes the lexer has taken so far, written by CountingIter. After a number it may include one
  // byte that is not part of it; see here().
  std::size_t consumed = 0;
  std::optional<Error> error;
  Value root;

  bool null() { return add(Value{}, false); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return add(std::move(v), false);
  }
  bool number_integer(std::int64_t i) {
    Value v;
    // Int is kept for negative numbers and zero or more is Uint, so "-0" becomes Uint 0. read_u64
    // and read_narrow rely on this when they treat each Int as out of range.
    v.kind = i < 0 ? Kind::Int : Kind::Uint;
    v.int_value = i;
    v.uint_value = i < 0 ? 0 : static_cast<std::uint64_t>(i);
    return add(std::move(v), true);
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Kind::Uint;
    v.uint_value = u;
    return add(std::move(v), true);
  }
  bool number_float(double d, const std::string& s) {
    Value v;
    v.kind = Kind::Float;
    v.float_value = d;
    // The spelling in the source, so that describe() quotes 1.50 as written. Integers too large
    // for 64 bits also arrive as floats, such as 18446744073709551616.
    v.text = s;
    return add(std::move(v), true);
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return add(std::move(v), false);
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  // The key waits in the object's frame until its value is complete. When that value is a
  // container, it gets a frame of its own and the key stays below it on the stack.
  bool key(std::string& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 3:
    // syntax error ..."; keep the description and give the position our way.
    std::string_view what = ex.what();
    std::string_view detail = what;
    if (auto colon = what.find(": "); colon != std::string_view::npos)
      detail = what.substr(colon + 2);
    Position at = position_of(position == 0 ? 0 : position);
    // The lexer quotes what it last read, raw bytes included: keep the text valid UTF-8.
    error = error_at(at, lossy_utf8(detail));
    return false;
  }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
  };

  Position position_of(std::size_t offset) {
    // Advance the line/column scan to `offset` bytes consumed.
    if (offset > text_.size()) offset = text_.size();
    // The scan cannot run backwards, so a smaller offset starts again from the top.
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      column_ = 0;
    }
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    return Position{line_, column_};
  }

  Position here(bool lookahead) {
    std::size_t offset = consumed;
    // A number ends only when the lexer has read the byte after it.
    if (lookahead && offset > 0 && offset <= text_.size()) {
      char last = text_[offset - 1];
      bool digitish = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' ||
                      last == '+' || last == '-';
      // In "[12," the comma has been read when the number is reported: four bytes consumed, but
      // the number ends at three. A number at the very end of the text has no byte after it, and
      // its last digit must not be dropped.
      if (!digitish) --offset;
    }
    return position_of(offset);
  }

  bool add(Value v, bool lookahead) {
    v.at = here(lookahead);
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Kind::Object) {
      // Repeated keys are kept, in document order; read_record needs to see them to refuse them.
      top.value.members.emplace_back(std::move(top.pending_key), std::move(v));
    } else {
      top.value.items.push_back(std::move(v));
    }
    return true;
  }

  bool open(Kind kind) {
    // Checked before the push, so max_depth containers may be open at once: with a limit of 2,
    // "[[[" fails at the third bracket. The limit also bounds the recursion of to_dom over a
    // parsed tree.
    if (stack_.size() >= options_.max_depth) {
      error = error_at(here(false), "recursion limit exceeded");
      return false;
    }
    Frame f;
    f.value.kind = kind;
    f.value.at = here(false);
    // The lexer has read the opening bracket and nothing after it.
    f.value.offset = consumed - 1;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.value.end = here(false);
    // Replaces the opening position set by open(), so an error about a whole container points at
    // its closing bracket.
    f.value.at = f.value.end;
    // Both brackets count: "[1]" at the start of the text has offset 0 and length 3, which cuts
    // out exactly its source.
    f.value.length = consumed - f.value.offset;
    return add_closed(std::move(f.value));
  }

  // Like add(), but leaves the position that close() has just set.
  bool add_closed(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Kind::Object) {
      top.value.members.emplace_back(std::move(top.pending_key), std::move(v));
    } else {
      top.value.items.push_back(std::move(v));
    }
    return true;
  }

  std::string_view text_;
  ParseOptions options_;
  std::vector<Frame> stack_;
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
};

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A linear search that returns the first of repeated keys, or null when there is none. The pointer
// leads into members and ends with any change that moves them.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Expected<Value> parse(std::string_view text, ParseOptions options) {
  Builder builder(text, options);
  CountingIter first{text.data(), text.data(), &builder.consumed};
  CountingIter last{text.data() + text.size(), text.data(), &builder.consumed};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
  if (!ok) {
    // Set by parse_error() or by the depth check in open(); the general text below covers a stop
    // that recorded nothing.
    if (builder.error) return std::unexpected(*builder.error);
    return std::unexpected(Error{"invalid JSON"});
  }
  // The lexer takes a NUL byte for the end of the input, so whatever follows
  // one would pass unseen; no JSON text may hold one outside a value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    Position at;
    // The NUL itself is counted too, so the column is its own, as in position_of.
    for (std::size_t i = 0; i <= nul; ++i) {
      if (text[i] == '\n') {
        ++at.line;
        at.column = 0;
      } else {
        ++at.column;
      }
    }
    return std::unexpected(error_at(
        at, "syntax error while parsing value - unexpected '<U+0000>'; expected end of input"));
  }
  return std::move(builder.root);
}

// Drops positions and the spelling of floats. Assignment by key lets the last of repeated keys
// win: {"a":1,"a":2} becomes {"a":2}, while find("a") on the Value gives 1.
sorted to_dom(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.boolean;
    case Kind::Int:
      return v.int_value;
    case Kind::Uint:
      return v.uint_value;
    case Kind::Float:
      return v.float_value;
    case Kind::String:
      return v.text;
    case Kind::Array: {
      sorted out = sorted::array();
      for (const auto& item : v.items) out.push_back(to_dom(item));
      return out;
    }
    case Kind::Object: {
      sorted out = sorted::object();
      for (const auto& [k, item] : v.members) out[k] = to_dom(item);
      return out;
    }
  }
  return nullptr;
}

Value from_dom(const sorted& dom) {
  Value v;
  v.at = v.end = Position{0, 0};
  switch (dom.type()) {
    case sorted::value_t::boolean:
      v.kind = Kind::Bool;
      v.boolean = dom.get<bool>();
      break;
    case sorted::value_t::number_integer:
      v.int_value = dom.get<std::int64_t>();
      // The tree may hold a signed integer that is not negative; it becomes Uint here, as in
      // Builder.
      v.kind = v.int_value < 0 ? Kind::Int : Kind::Uint;
      v.uint_value = v.int_value < 0 ? 0 : static_cast<std::uint64_t>(v.int_value);
      break;
    case sorted::value_t::number_unsigned:
      v.kind = Kind::Uint;
      v.uint_value = dom.get<std::uint64_t>();
      break;
    case sorted::value_t::number_float:
      v.kind = Kind::Float;
      v.float_value = dom.get<double>();
      // No source spelling exists here, so the serialized form stands in for it in describe().
      v.text = dump(dom);
      break;
    case sorted::value_t::string:
      v.kind = Kind::String;
      v.text = dom.get<std::string>();
      break;
    case sorted::value_t::array:
      v.kind = Kind::Array;
      v.items.reserve(dom.size());
      for (const auto& item : dom) v.items.push_back(from_dom(item));
      break;
    case sorted::value_t::object:
      v.kind = Kind::Object;
      v.members.reserve(dom.size());
      for (const auto& [key, item] : dom.items()) v.members.emplace_back(key, from_dom(item));
      break;
    default:
      break;
  }
  return v;
}

std::string dump(const ordered& value) {
  // The -1 asks for compact output on one line. The replace handler writes U+FFFD for invalid
  // UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const sorted& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case Kind::Int:
      return fmt::format("integer `{}`", v.int_value);
    case Kind::Uint:
      return fmt::format("integer `{}`", v.uint_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case Kind::String:
      // Serializing the string adds the quotes and escapes control characters, so the message
      // stays on one line.
      return fmt::format("string {}", dump(ordered(v.text)));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error error_at(const Position& at, std::string_view message) {
  if (at.line == 0) return Error{std::string(message)};
  return Error{fmt::format("{} at line {} column {}", message, at.line, at.column)};
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v.at, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// For a value of a suitable kind that is out of range, where invalid_type is for the wrong kind:
// read_u16 calls 70000 an invalid value and "7" an invalid type.
Error invalid_value(const Value& v, std::string_view expected) {
  return error_at(v.at, fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

Expected<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Expected<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Expected<std::int64_t> read_i64(const Value& v) {
  if (v.kind == Kind::Int) return v.int_value;
  if (v.kind == Kind::Uint) {
    // Only the upper half of the unsigned range can fail, as each Int already fits. Floats are
    // refused below even when whole, such as 1.0.
    if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(v.uint_value);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Expected<std::uint64_t> read_u64(const Value& v) {
  if (v.kind == Kind::Uint) return v.uint_value;
  // An Int is negative by the rule in number_integer, hence the wrong value and not the wrong
  // type.
  if (v.kind == Kind::Int) return std::unexpected(invalid_value(v, "u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

namespace {
template <class T>
Expected<T> read_narrow(const Value& v, std::string_view name) {
  if (v.kind == Kind::Uint) {
    // The check has to come before the cast, which would wrap 70000 to 4464 for 16 bits.
    if (v.uint_value > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(v.uint_value);
  }
  if (v.kind == Kind::Int) return std::unexpected(invalid_value(v, name));
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

Expected<std::uint32_t> read_u32(const Value& v) {
  return read_narrow<std::uint32_t>(v, "u32");
}
Expected<std::uint16_t> read_u16(const Value& v) {
  return read_narrow<std::uint16_t>(v, "u16");
}

Expected<double> read_f64(const Value& v) {
  switch (v.kind) {
    case Kind::Float:
      return v.float_value;
    case Kind::Uint:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.uint_value);
    case Kind::Int:
      return static_cast<double>(v.int_value);
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

Expected<std::vector<std::string>> read_string_list(const Value& v) {
  if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    NIBBET_ASSIGN(std::string s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Hands each member to the field with the same key, in document order, so the first fault in the
// text is the one reported. Unknown keys are passed over. On an error the read functions of
// earlier members have already run, so whatever they fill may be partly filled.
Expected<void> read_record(const Value& v, std::string_view struct_name,
                           std::span<const Field> fields) {
  if (v.kind != Kind::Object) {
    return std::unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : v.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      // Tested before the read, so a repeated key never runs its read function a second time.
      if (seen[i]) {
        return std::unexpected(error_at(member.at, fmt::format("duplicate field `{}`", key)));
      }
      seen[i] = true;
      if (auto r = fields[i].read(member); !r) return r;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      // An absent field has no position of its own, so the error points at the object's closing
      // bracket. With several missing, the first in the order of fields is named.
      return std::unexpected(error_at(v.end, fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return {};
}

}  // namespace nibbet::json
