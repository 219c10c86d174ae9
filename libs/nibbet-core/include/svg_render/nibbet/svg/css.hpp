#pragma once
// A CSS tokenizer after CSS Syntax Level 3, keeping white space and comments,
// for the SVG style checks. Values are decoded: escapes resolved in names,
// strings and urls, so "u\72l(" is the function "url".

#include <cstdint>
#include <string>
#include <string_view>

namespace nibbet::svg::css {

enum class TokenKind : std::uint8_t {
  Whitespace,
  Comment,
  Ident,
  Function,  // value: the name, without "("
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,  // value: the unquoted url's content
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Cdo,
  Cdc,
  Colon,
  Semicolon,
  Comma,
  LeftBracket,
  RightBracket,
  LeftParen,
  RightParen,
  LeftBrace,
  RightBrace,
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string value;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text);
  Token next();

 private:
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }
  bool valid_escape(std::size_t ahead) const;
  bool starts_ident(std::size_t ahead) const;
  bool starts_number(std::size_t ahead) const;
  void consume_escape(std::string& out);
  std::string consume_name();
  Token consume_string(char quote);
  Token consume_numeric();
  Token consume_ident_like();
  Token consume_url();
  void consume_bad_url_remnants();

  std::string text_;  // preprocessed: CR, FF and CRLF as LF, NUL as U+FFFD
  std::size_t pos_ = 0;
};

// ASCII case-insensitive equality, as CSS compares keywords.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace nibbet::svg::css
