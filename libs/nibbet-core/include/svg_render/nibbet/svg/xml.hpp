#pragma once
// A small XML pull reader for the SVG safety checks. It reports events in
// document order and checks only what the checks rely on: tags, comments,
// CDATA sections and declarations are closed, end tags match the innermost
// open element, and every "&" starts a reference. Attributes are left raw;
// `parse_attributes` and `unescape` read them when a caller asks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/result.hpp"

namespace nibbet::svg::xml {

enum class EventKind : std::uint8_t {
  XmlDeclaration,         // text: everything between "<?xml" and "?>"
  ProcessingInstruction,  // name: the target
  Doctype,
  Comment,
  StartTag,   // name: the qualified tag name; text: the raw attribute region
  EmptyTag,   // the same, for "<name .../>"
  EndTag,     // name: the tag name
  Text,       // text: raw character data, never trimmed
  CData,      // text: the section's content
  EntityRef,  // name: the entity name ("amp")
  CharRef,    // text: the digits; hex is set for "&#x...;"
  End,
};

struct Event {
  EventKind kind = EventKind::End;
  std::string_view name;
  std::string_view text;
  bool hex = false;
};

struct Error {
  std::size_t offset = 0;
  std::string what;
};

template <class T>
using Expected = BasicResult<T, Error>;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next event; after End every call answers End again.
  Expected<Event> next();

  std::size_t open_elements() const { return open_.size(); }

 private:
  Expected<Event> markup();
  Expected<Event> reference();
  Expected<Event> tag();
  std::unexpected<Error> fail(std::string what) const {
    return std::unexpected(Error{pos_, std::move(what)});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool started_ = false;
  std::vector<std::string_view> open_;
};

struct Attribute {
  std::string_view name;   // qualified name
  std::string_view value;  // raw, still escaped
};

enum class AttributeError : std::uint8_t { Syntax, Encoding };
template <class T>
using AttributeResult = BasicResult<T, AttributeError>;

// Reads the raw attribute region of a tag. A repeated name, a name without a
// value or a value without quotation marks is a syntax error.
AttributeResult<std::vector<Attribute>> parse_attributes(std::string_view raw);

// Expands the five predefined entities and numeric character references.
// Anything else after "&" is an encoding error.
AttributeResult<std::string> unescape(std::string_view raw);

// The character of a predefined entity or a character reference, as UTF-8;
// empty when the name is not predefined or the number is not a character.
std::string predefined_entity(std::string_view name);
std::string character_reference(std::string_view digits, bool hex);

// The part of a qualified name after its first ":", or the whole name.
std::string_view local_name(std::string_view qualified);

}  // namespace nibbet::svg::xml
