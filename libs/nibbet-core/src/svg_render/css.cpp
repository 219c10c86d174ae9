/*
 * Splits CSS text into tokens, one per call of next(). The constructor copies the text with its
 * line endings folded, and later steps work on that copy through the one cursor pos_. next() picks
 * the token kind from the first characters and hands over to the consume methods, which move pos_
 * past what they take, while valid_escape, starts_ident and starts_number only look ahead. Broken
 * input does not stop it: bad strings and URLs come out as tokens of their own kind, and at the
 * end of the text next() keeps returning Eof.
 */
#include "nibbet/svg/css.hpp"
#include "nibbet/base/text.hpp"

namespace nibbet::svg::css {

namespace {

// Stands in for NUL bytes in the input and for escapes that give no valid character. It is three
// bytes long, so text_ can grow beyond the input's size.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Carriage returns and form feeds need no test here or in is_ws, because the constructor has
// already turned them into '\n'.
bool is_newline(char c) {
  return c == '\n';
}
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes from 0x80 up all count as name characters, so a multi-byte UTF-8 letter passes through a
// name byte by byte without being decoded.
bool is_name_start(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
bool is_name(char c) {
  return is_name_start(c) || is_digit(c) || c == '-';
}
bool is_non_printable(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Zero, surrogates and values above 0x10FFFF give the replacement instead. The upper limit needs a
// test because six hex digits can reach 0xFFFFFF.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out.append(kReplacement);
  } else {
    text::append_utf8(out, static_cast<char32_t>(c));
  }
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Tokenizer::Tokenizer(std::string_view text) {
  text_.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      text_.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      text_.push_back('\n');
    } else if (c == '\0') {
      text_.append(kReplacement);
    } else {
      text_.push_back(c);
    }
  }
}

// A backslash before a line break is no escape; consume_string treats that pair as a line
// continuation instead.
bool Tokenizer::valid_escape(std::size_t ahead) const {
  return peek(ahead) == '\\' && !at_end(ahead) && !is_newline(peek(ahead + 1));
}

// A lone '-' does not begin a name: "-x" and "--x" qualify, "-5" and "- x" do not.
bool Tokenizer::starts_ident(std::size_t ahead) const {
  if (at_end(ahead)) return false;
  char c = peek(ahead);
  if (c == '-') {
    if (at_end(ahead + 1)) return false;
    char d = peek(ahead + 1);
    return is_name_start(d) || d == '-' || valid_escape(ahead + 1);
  }
  if (is_name_start(c)) return true;
  return valid_escape(ahead);
}

// Needs a digit right after the optional sign and dot, so "+.5" and "-2" qualify while "+." and
// "-x" do not.
bool Tokenizer::starts_number(std::size_t ahead) const {
  char c = peek(ahead);
  if (at_end(ahead)) return false;
  if (c == '+' || c == '-') {
    if (is_digit(peek(ahead + 1)) && !at_end(ahead + 1)) return true;
    return peek(ahead + 1) == '.' && !at_end(ahead + 2) && is_digit(peek(ahead + 2));
  }
  if (c == '.') return !at_end(ahead + 1) && is_digit(peek(ahead + 1));
  return is_digit(c);
}

// Appends the decoded character to out and leaves pos_ after the escape. For "\26 B" the hex
// digits give 2 * 16 + 6 = 38, which is "&", the space is swallowed, and "B" is left for the
// caller.
void Tokenizer::consume_escape(std::string& out) {
  // At the backslash, which is known to start a valid escape.
  ++pos_;
  if (at_end()) {
    out.append(kReplacement);
    return;
  }
  char c = peek();
  if (is_hex(c)) {
    std::uint32_t value = 0;
    int n = 0;
    while (n < 6 && !at_end() && is_hex(peek())) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(peek()));
      ++pos_;
      ++n;
    }
    // One white space character ends a hex escape and belongs to it; without this step it would
    // split the name in two.
    if (!at_end() && is_ws(peek())) ++pos_;
    append_utf8(out, value);
    return;
  }
  // The escaped character itself, all of its UTF-8 bytes.
  out.push_back(c);
  ++pos_;
  if (static_cast<unsigned char>(c) >= 0xC0) {
    while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) {
      out.push_back(peek());
      ++pos_;
    }
  }
}

// Returns the name with its escapes decoded. The result is empty if no name character or escape
// stands at pos_, so callers test first.
std::string Tokenizer::consume_name() {
  std::string out;
  while (!at_end()) {
    char c = peek();
    if (is_name(c)) {
      out.push_back(c);
      ++pos_;
    } else if (valid_escape(0)) {
      consume_escape(out);
    } else {
      break;
    }
  }
  return out;
}

Token Tokenizer::consume_string(char quote) {
  // After the opening quote.
  Token t{TokenKind::String, {}};
  while (!at_end()) {
    char c = peek();
    if (c == quote) {
      ++pos_;
      return t;
    }
    // The line break stays unread and comes out as white space next.
    if (is_newline(c)) return Token{TokenKind::BadString, std::move(t.value)};
    if (c == '\\') {
      if (at_end(1)) {
        ++pos_;
        continue;
      }
      if (is_newline(peek(1))) {
        pos_ += 2;
        continue;
      }
      consume_escape(t.value);
      continue;
    }
    t.value.push_back(c);
    ++pos_;
  }
  return t;
}

// Keeps the number as written and does not convert it. "12px" becomes a Dimension with value
// "12px", while "50%" becomes a Percentage with value "50".
Token Tokenizer::consume_numeric() {
  std::size_t start = pos_;
  if (peek() == '+' || peek() == '-') ++pos_;
  while (!at_end() && is_digit(peek())) ++pos_;
  if (peek() == '.' && !at_end(1) && is_digit(peek(1))) {
    pos_ += 1;
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  // The 'e' belongs to the number only if digits follow, with or without a sign. In "1e3" it does;
  // in "1em" it does not, so pos_ stays at 'e' and the unit "em" is read below.
  if ((peek() == 'e' || peek() == 'E') && !at_end(1)) {
    std::size_t skip = 1;
    if ((peek(1) == '+' || peek(1) == '-')) skip = 2;
    if (!at_end(skip) && is_digit(peek(skip))) {
      pos_ += skip;
      while (!at_end() && is_digit(peek())) ++pos_;
    }
  }
  std::string number = text_.substr(start, pos_ - start);
  if (starts_ident(0)) {
    std::string unit = consume_name();
    return Token{TokenKind::Dimension, number + unit};
  }
  if (!at_end() && peek() == '%') {
    ++pos_;
    return Token{TokenKind::Percentage, std::move(number)};
  }
  return Token{TokenKind::Number, std::move(number)};
}

// Skips to just past the next ')' or to the end, so that tokenizing resumes behind the broken URL.
// Escapes are consumed whole because an escaped ')' must not end the skip.
void Tokenizer::consume_bad_url_remnants() {
  while (!at_end()) {
    char c = peek();
    if (c == ')') {
      ++pos_;
      return;
    }
    if (valid_escape(0)) {
      std::string ignored;
      consume_escape(ignored);
      continue;
    }
    ++pos_;
  }
}

Token Tokenizer::consume_url() {
  // After "url(" and the white space that follows it.
  Token t{TokenKind::Url, {}};
  while (!at_end() && is_ws(peek())) ++pos_;
  while (true) {
    if (at_end()) return t;
    char c = peek();
    if (c == ')') {
      ++pos_;
      return t;
    }
    // White space may only trail the address: "a )" is accepted, "a b)" is a bad URL.
    if (is_ws(c)) {
      while (!at_end() && is_ws(peek())) ++pos_;
      if (at_end()) return t;
      if (peek() == ')') {
        ++pos_;
        return t;
      }
      consume_bad_url_remnants();
      return Token{TokenKind::BadUrl, {}};
    }
    if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
      consume_bad_url_remnants();
      return Token{TokenKind::BadUrl, {}};
    }
    if (c == '\\') {
      if (valid_escape(0)) {
        consume_escape(t.value);
        continue;
      }
      consume_bad_url_remnants();
      return Token{TokenKind::BadUrl, {}};
    }
    t.value.push_back(c);
    ++pos_;
  }
}

// Decides between a name, a function and an unquoted URL. A quoted url("...") comes out as a
// Function token with the string as a token of its own, which collect_refs in document.cpp relies
// on.
Token Tokenizer::consume_ident_like() {
  std::string name = consume_name();
  if (ascii_iequals(name, "url") && peek() == '(' && !at_end()) {
    // Steps over the '(' and then over all but the last blank, so looking at two characters, c and
    // d, is enough to find a quote behind a run of blanks of any length.
    ++pos_;
    while (is_ws(peek()) && !at_end() && is_ws(peek(1)) && !at_end(1)) ++pos_;
    char c = peek();
    char d = peek(1);
    if (!at_end() &&
        (c == '"' || c == '\'' || (is_ws(c) && !at_end(1) && (d == '"' || d == '\'')))) {
      return Token{TokenKind::Function, std::move(name)};
    }
    return consume_url();
  }
  if (peek() == '(' && !at_end()) {
    ++pos_;
    return Token{TokenKind::Function, std::move(name)};
  }
  return Token{TokenKind::Ident, std::move(name)};
}

Token Tokenizer::next() {
  if (at_end()) return Token{TokenKind::Eof, {}};
  char c = peek();
  if (c == '/' && peek(1) == '*' && !at_end(1)) {
    auto close = text_.find("*/", pos_ + 2);
    std::size_t end = close == std::string::npos ? text_.size() : close + 2;
    Token t{TokenKind::Comment, text_.substr(pos_, end - pos_)};
    pos_ = end;
    return t;
  }
  if (is_ws(c)) {
    while (!at_end() && is_ws(peek())) ++pos_;
    return Token{TokenKind::Whitespace, " "};
  }
  switch (c) {
    case '"':
    case '\'':
      ++pos_;
      return consume_string(c);
    case '#':
      // A hash may start with a digit, as in "#0af", so is_name is tested rather than
      // starts_ident. The value leaves out the '#'.
      if (!at_end(1) && (is_name(peek(1)) || valid_escape(1))) {
        ++pos_;
        return Token{TokenKind::Hash, consume_name()};
      }
      ++pos_;
      return Token{TokenKind::Delim, "#"};
    case '(':
      ++pos_;
      return Token{TokenKind::LeftParen, "("};
    case ')':
      ++pos_;
      return Token{TokenKind::RightParen, ")"};
    case '[':
      ++pos_;
      return Token{TokenKind::LeftBracket, "["};
    case ']':
      ++pos_;
      return Token{TokenKind::RightBracket, "]"};
    case '{':
      ++pos_;
      return Token{TokenKind::LeftBrace, "{"};
    case '}':
      ++pos_;
      return Token{TokenKind::RightBrace, "}"};
    case ',':
      ++pos_;
      return Token{TokenKind::Comma, ","};
    case ':':
      ++pos_;
      return Token{TokenKind::Colon, ":"};
    case ';':
      ++pos_;
      return Token{TokenKind::Semicolon, ";"};
    case '+':
    case '.':
      if (starts_number(0)) return consume_numeric();
      ++pos_;
      return Token{TokenKind::Delim, std::string(1, c)};
    case '-':
      // The order matters: a number wins in "-5", and "-->" must be tested before names, since
      // "--" alone would start one.
      if (starts_number(0)) return consume_numeric();
      if (peek(1) == '-' && peek(2) == '>' && !at_end(2)) {
        pos_ += 3;
        return Token{TokenKind::Cdc, "-->"};
      }
      if (starts_ident(0)) return consume_ident_like();
      ++pos_;
      return Token{TokenKind::Delim, "-"};
    case '<':
      if (text_.compare(pos_, 4, "<!--") == 0) {
        pos_ += 4;
        return Token{TokenKind::Cdo, "<!--"};
      }
      ++pos_;
      return Token{TokenKind::Delim, "<"};
    case '@':
      if (starts_ident(1)) {
        ++pos_;
        return Token{TokenKind::AtKeyword, consume_name()};
      }
      ++pos_;
      return Token{TokenKind::Delim, "@"};
    case '\\':
      if (valid_escape(0)) return consume_ident_like();
      ++pos_;
      return Token{TokenKind::Delim, "\\"};
    default:
      break;
  }
  if (is_digit(c)) return consume_numeric();
  if (is_name_start(c)) return consume_ident_like();
  // A delimiter: one whole character.
  std::size_t len = 1;
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) {
    while (!at_end(len) && (static_cast<unsigned char>(peek(len)) & 0xC0) == 0x80) ++len;
  }
  Token t{TokenKind::Delim, text_.substr(pos_, len)};
  pos_ += len;
  return t;
}

}  // namespace nibbet::svg::css
