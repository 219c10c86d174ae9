/*
 * Splits XML text into events, one for each call of Reader::next, which looks at the character at
 * pos_ and hands "&" to reference() and "<" to markup(), which in turn leaves start tags to tag().
 * These share pos_, moved past a construct once it is accepted, and open_, the stack of element
 * names still waiting for their end tag. Tags carry their attributes as raw text. parse_attributes
 * splits that text into names and values, and unescape then resolves the references inside a
 * value.
 */
#include "nibbet/svg/xml.hpp"
#include "nibbet/base/text.hpp"

#include <unordered_set>

namespace nibbet::svg::xml {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Takes an unsigned char because plain char may be signed, and the test for 0x80 and up would then
// miss. Those bytes pass undecoded, so a multi-byte UTF-8 name is kept whole.
bool is_name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Returns `from` itself when no name starts there; callers compare the two to detect a missing
// name.
std::size_t name_end(std::string_view s, std::size_t from) {
  if (from >= s.size() || !is_name_start(static_cast<unsigned char>(s[from]))) return from;
  std::size_t i = from + 1;
  while (i < s.size() && is_name_char(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Leaves out NUL, most control characters, the surrogates D800 to DFFF, and FFFE and FFFF, so a
// numeric reference cannot bring them in.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, std::uint32_t c) {
  text::append_utf8(out, static_cast<char32_t>(c));
}

// Digits of a character reference: at least one, and no more than a
// character can need, so the value never overflows.
bool scan_digits(std::string_view s, std::size_t from, bool hex, std::size_t& end) {
  std::size_t i = from;
  while (i < s.size()) {
    char c = s[i];
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) break;
    ++i;
  }
  // Set even when no digit was found. The caller still has to check that a ";" stands here.
  end = i;
  return i > from;
}

}  // namespace

// Cuts at the first colon: "xlink:href" gives "href", and a name without a colon comes back whole.
std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// An empty result means the name is not one of the five; unescape turns that into an error.
std::string predefined_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return {};
}

// Empty means failure, which is unambiguous because a valid character yields at least one byte.
// For example, "41" in hex goes 4, then 4 * 16 + 1 = 65, which is "A".
std::string character_reference(std::string_view digits, bool hex) {
  if (digits.empty()) return {};
  std::uint32_t value = 0;
  for (char c : digits) {
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return {};
    }
    value = value * (hex ? 16 : 10) + d;
    // Checked after each digit, so the value before the next step is at most 0x10FFFF, and times
    // 16 plus 15 still fits 32 bits however many digits follow.
    if (value > 0x10FFFF) return {};
  }
  if (!is_xml_char(value)) return {};
  std::string out;
  append_utf8(out, value);
  return out;
}

Expected<Event> Reader::next() {
  const bool at_start = !started_;
  started_ = true;
  if (pos_ >= text_.size()) return Event{EventKind::End, {}, {}, false};
  const char c = text_[pos_];
  if (c == '<') {
    // A declaration counts only on the first call. The space test keeps "<?xml-stylesheet" out of
    // this branch, so it becomes an ordinary processing instruction. The body starts at that
    // space, the form parse_attributes expects.
    if (at_start && text_.substr(pos_).starts_with("<?xml") && pos_ + 5 < text_.size() &&
        is_space(text_[pos_ + 5])) {
      auto close = text_.find("?>", pos_ + 5);
      if (close == std::string_view::npos) return fail("unclosed XML declaration");
      Event e{EventKind::XmlDeclaration, "xml", text_.substr(pos_ + 5, close - pos_ - 5), false};
      pos_ = close + 2;
      return e;
    }
    return markup();
  }
  if (c == '&') {
    if (open_.empty()) return fail("reference outside the root element");
    return reference();
  }
  // The run stops at "<" or "&", so "a&amp;b" arrives as text, entity reference, text. It is never
  // empty, since both characters were handled above.
  std::size_t end = pos_;
  while (end < text_.size() && text_[end] != '<' && text_[end] != '&') ++end;
  auto run = text_.substr(pos_, end - pos_);
  // Outside the root only white space may stand, and it is still reported as a Text event.
  if (open_.empty()) {
    for (char ch : run) {
      if (!is_space(ch)) return fail("text outside the root element");
    }
  }
  pos_ = end;
  return Event{EventKind::Text, {}, run, false};
}

Expected<Event> Reader::reference() {
  // At "&".
  std::size_t i = pos_ + 1;
  if (i < text_.size() && text_[i] == '#') {
    bool hex = i + 1 < text_.size() && text_[i + 1] == 'x';
    std::size_t from = i + (hex ? 2 : 1);
    std::size_t end;
    if (!scan_digits(text_, from, hex, end) || end >= text_.size() || text_[end] != ';') {
      return fail("malformed character reference");
    }
    auto digits = text_.substr(from, end - from);
    // Decoded here just to refuse a bad value early. The event carries the digits and the hex
    // flag, from which character_reference gives the same character again.
    if (character_reference(digits, hex).empty()) return fail("invalid character reference");
    pos_ = end + 1;
    return Event{EventKind::CharRef, {}, digits, hex};
  }
  std::size_t end = name_end(text_, i);
  if (end == i || end >= text_.size() || text_[end] != ';') {
    return fail("malformed entity reference");
  }
  auto name = text_.substr(i, end - i);
  pos_ = end + 1;
  // The name is not looked up here, so an entity beyond the predefined five also comes out as an
  // event.
  return Event{EventKind::EntityRef, name, {}, false};
}

Expected<Event> Reader::markup() {
  // At "<".
  auto rest = text_.substr(pos_);
  if (rest.starts_with("<?")) {
    std::size_t name_from = pos_ + 2;
    std::size_t end = name_end(text_, name_from);
    if (end == name_from) return fail("processing instruction without target");
    auto target = text_.substr(name_from, end - name_from);
    // Setting bit 0x20 lowercases ASCII letters, so "XML" and "Xml" are refused as targets too. A
    // proper declaration at the start never gets here.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      return fail("misplaced XML declaration");
    }
    auto close = text_.find("?>", end);
    if (close == std::string_view::npos) return fail("unclosed processing instruction");
    pos_ = close + 2;
    return Event{EventKind::ProcessingInstruction, target, {}, false};
  }
  if (rest.starts_with("<!--")) {
    // The search starts after the opening dashes, so "<!-->" cannot close itself with them.
    auto close = text_.find("-->", pos_ + 4);
    if (close == std::string_view::npos) return fail("unclosed comment");
    Event e{EventKind::Comment, {}, text_.substr(pos_ + 4, close - pos_ - 4), false};
    pos_ = close + 3;
    return e;
  }
  if (rest.starts_with("<![CDATA[")) {
    if (open_.empty()) return fail("CDATA outside the root element");
    auto close = text_.find("]]>", pos_ + 9);
    if (close == std::string_view::npos) return fail("unclosed CDATA section");
    Event e{EventKind::CData, {}, text_.substr(pos_ + 9, close - pos_ - 9), false};
    pos_ = close + 3;
    return e;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Walk to the closing ">", past quoted literals and the internal subset.
    std::size_t i = pos_ + 9;
    // Depth of the internal subset. In <!DOCTYPE svg [<!ENTITY a "x>y">]> the quoted ">" is
    // skipped, the next one is passed at depth 1, and the last ends the declaration at depth 0.
    int brackets = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"' || c == '\'') {
        auto close = text_.find(c, i + 1);
        if (close == std::string_view::npos) return fail("unclosed document type declaration");
        i = close + 1;
        continue;
      }
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) break;
      ++i;
    }
    if (i >= text_.size()) return fail("unclosed document type declaration");
    pos_ = i + 1;
    return Event{EventKind::Doctype, "DOCTYPE", {}, false};
  }
  // Must come after the comment, CDATA and DOCTYPE branches, which share this prefix.
  if (rest.starts_with("<!")) return fail("unknown declaration");
  if (rest.starts_with("</")) {
    std::size_t from = pos_ + 2;
    std::size_t end = name_end(text_, from);
    if (end == from) return fail("end tag without name");
    auto name = text_.substr(from, end - from);
    std::size_t i = end;
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '>') return fail("unclosed end tag");
    if (open_.empty()) return fail("end tag without open element");
    // Compares the full qualified name, prefix included, with the innermost open element, so
    // crossed tags such as <a><b></a> fail.
    if (open_.back() != name) return fail("mismatched end tag");
    open_.pop_back();
    pos_ = i + 1;
    return Event{EventKind::EndTag, name, {}, false};
  }
  return tag();
}

// Finds the end of the tag without checking attribute syntax, which is left to parse_attributes.
// Quoted values are jumped over, so a ">" or "<" inside one does not count here.
Expected<Event> Reader::tag() {
  std::size_t from = pos_ + 1;
  std::size_t end = name_end(text_, from);
  if (end == from) return fail("tag without name");
  auto name = text_.substr(from, end - from);
  std::size_t i = end;
  while (i < text_.size()) {
    char c = text_[i];
    if (c == '"' || c == '\'') {
      auto close = text_.find(c, i + 1);
      if (close == std::string_view::npos) return fail("unclosed attribute value");
      i = close + 1;
      continue;
    }
    if (c == '<') return fail("'<' inside a tag");
    if (c == '>') break;
    ++i;
  }
  if (i >= text_.size()) return fail("unclosed tag");
  // In <a/> the name ends at 2 and ">" is at 3, so the slash at 2 marks an empty tag and the
  // attribute text has length 0. In <a b="/"> the character before ">" is the quote, so the tag
  // stays open.
  bool empty = i > end && text_[i - 1] == '/';
  auto attrs = text_.substr(end, (empty ? i - 1 : i) - end);
  pos_ = i + 1;
  // Empty tags are not pushed, as no end tag will come to pop them.
  if (!empty) open_.push_back(name);
  return Event{empty ? EventKind::EmptyTag : EventKind::StartTag, name, attrs, false};
}

// Expects the raw text from right after the tag name, leading white space included. Values are
// returned still escaped.
AttributeResult<std::vector<Attribute>> parse_attributes(std::string_view raw) {
  std::vector<Attribute> out;
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (true) {
    std::size_t spaces = i;
    while (i < raw.size() && is_space(raw[i])) ++i;
    if (i >= raw.size()) break;
    // White space is required before each attribute, the first included, so a="1"b="2" is refused.
    // Trailing white space ends the loop above.
    if (i == spaces) return std::unexpected(AttributeError::Syntax);
    std::size_t end = name_end(raw, i);
    if (end == i) return std::unexpected(AttributeError::Syntax);
    auto name = raw.substr(i, end - i);
    i = end;
    while (i < raw.size() && is_space(raw[i])) ++i;
    if (i >= raw.size() || raw[i] != '=') return std::unexpected(AttributeError::Syntax);
    ++i;
    while (i < raw.size() && is_space(raw[i])) ++i;
    if (i >= raw.size() || (raw[i] != '"' && raw[i] != '\'')) {
      return std::unexpected(AttributeError::Syntax);
    }
    char quote = raw[i];
    auto close = raw.find(quote, i + 1);
    if (close == std::string_view::npos) return std::unexpected(AttributeError::Syntax);
    auto value = raw.substr(i + 1, close - i - 1);
    if (value.find('<') != std::string_view::npos) return std::unexpected(AttributeError::Syntax);
    // Duplicates are judged by the name as written, so "href" and "xlink:href" may stand together.
    if (!seen.insert(name).second) return std::unexpected(AttributeError::Syntax);
    out.push_back(Attribute{name, value});
    i = close + 1;
  }
  return out;
}

// Works in one pass and does not scan its output again: "&amp;lt;" becomes "&lt;", not "<". A bare
// "&" or an unknown entity fails the whole value.
AttributeResult<std::string> unescape(std::string_view raw) {
  std::string out;
  // Enough for the result, since each reference is longer than the UTF-8 bytes it stands for.
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    auto semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::unexpected(AttributeError::Encoding);
    auto body = raw.substr(amp + 1, semi - amp - 1);
    std::string ch;
    if (body.starts_with("#x")) {
      ch = character_reference(body.substr(2), true);
    } else if (body.starts_with("#")) {
      ch = character_reference(body.substr(1), false);
    } else {
      ch = predefined_entity(body);
    }
    if (ch.empty()) return std::unexpected(AttributeError::Encoding);
    out.append(ch);
    i = semi + 1;
  }
  return out;
}

}  // namespace nibbet::svg::xml
