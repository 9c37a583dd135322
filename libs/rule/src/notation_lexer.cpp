/*
 * Scans rule notation text held as a string_view by moving a byte index through whitespace, line
 * comments, nested block comments, identifiers, numbers, quoted and raw strings, escapes and
 * character literals. The at_* predicates only look ahead, and each reader assumes its matching
 * predicate already held at the current position. Every reader returns bool, and on error it calls
 * fail, which keeps only the first failure's offset and text. position_of turns a byte offset into
 * line and column, and the two quoting helpers make text printable inside error messages.
 */
#include "notation_lexer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "korvid/utf8.hpp"

namespace rule::notation {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_ident_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_continue(int c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Returns -1 for non-hex bytes, so digits can use one test for every base: '8' yields 8, which is
// not below base 8, and stops the run.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of one base with "_" separators; at least one digit.
bool digits(std::string_view text, std::size_t& pos, int base) {
  // Underscores are skipped anywhere but never count as digits, so "__" returns false while
  // "1_000" returns true with pos past the last 0.
  bool any = false;
  while (pos < text.size()) {
    const int c = static_cast<unsigned char>(text[pos]);
    if (c == '_') {
      ++pos;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0 || v >= base) break;
    any = true;
    ++pos;
  }
  return any;
}

}  // namespace

// Columns count code points, because bytes of the form 10xxxxxx are UTF-8 continuation bytes and
// are skipped. For "ab\ncé" at offset 6, one newline raises the line and resets the column to 1,
// then 'c' and é's lead byte each add one, giving column 3. Offsets past the end clamp to the text
// size.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

// Bytes at or above 0x80 pass through unchanged, so UTF-8 text stays readable. Only ASCII control
// bytes and DEL become escapes.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Only a lone control byte is escaped, and multi-byte UTF-8 sequences are returned unchanged.
std::string char_for_message(std::string_view utf8_char) {
  if (utf8_char.size() == 1) {
    const auto c = static_cast<unsigned char>(utf8_char[0]);
    if (c < 0x20 || c == 0x7F) return fmt::format("\\u{{{:x}}}", c);
  }
  return std::string(utf8_char);
}

// Later errors never overwrite the first one recorded, so the reported position is where scanning
// first went wrong.
bool Lexer::fail(std::size_t offset, std::string description) {
  if (!failure_) failure_ = Failure{offset, std::move(description)};
  return false;
}

bool Lexer::consume(char c) {
  // The cast makes bytes above 0x7F compare equal to peek's unsigned value.
  if (peek() != static_cast<unsigned char>(c)) return false;
  ++pos_;
  return true;
}

// Returns false only for an unclosed block comment. A line comment with no trailing newline runs
// to the end of the text.
bool Lexer::skip_trivia() {
  for (;;) {
    const int c = peek();
    if (is_space(c)) {
      ++pos_;
    } else if (c == '/' && peek(1) == '/') {
      const std::size_t newline = text_.find('\n', pos_);
      pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;
    } else if (c == '/' && peek(1) == '*') {
      if (!block_comment()) return false;
    } else {
      return true;
    }
  }
}

// Block comments nest, so commenting out a region that already holds one
// keeps working.
bool Lexer::block_comment() {
  // The opening offset is kept so the error points at the comment's start, not at the end of the
  // text.
  const std::size_t start = pos_;
  pos_ += 2;
  std::size_t level = 1;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '/' && peek(1) == '*') {
      ++level;
      pos_ += 2;
    } else if (c == '*' && peek(1) == '/') {
      pos_ += 2;
      if (--level == 0) return true;
    } else {
      ++pos_;
    }
  }
  return fail(start, "unclosed block comment");
}

// Identifiers may start with a letter or underscore, and continue with those or digits.
bool Lexer::at_identifier() const {
  // "r\"" and "r#" begin raw strings, not identifiers.
  return is_ident_start(peek()) && !(peek() == 'r' && (peek(1) == '"' || peek(1) == '#'));
}

bool Lexer::at_string() const { return peek() == '"' || (peek() == 'r' && (peek(1) == '"' || peek(1) == '#')); }

// A sign may precede a digit or a dot followed by a digit: "+.5" and "7" match, "." and "-x" do
// not.
bool Lexer::at_number() const {
  int c = peek();
  std::size_t k = 0;
  if (c == '+' || c == '-') c = peek(++k);
  if (is_digit(c)) return true;
  if (c == '.') return is_digit(peek(k + 1));
  // Signed "inf" and "NaN"; unsigned ones read as identifiers.
  if (k == 1) {
    // The word must end there: "-inf" matches, but "-info" does not, because 'o' continues an
    // identifier.
    const std::string_view rest = text_.substr(pos_ + 1);
    for (std::string_view word : {std::string_view("inf"), std::string_view("NaN")})
      if (rest.starts_with(word) && !is_ident_continue(peek(1 + word.size()))) return true;
  }
  return false;
}

std::string_view Lexer::identifier() {
  const std::size_t start = pos_;
  while (is_ident_continue(peek())) ++pos_;
  return text_.substr(start, pos_ - start);
}

// On success, text is the slice including any sign. is_float is set for inf, NaN, a dot or an
// exponent. Prefixed bases never set it.
bool Lexer::number(std::string_view& text, bool& is_float) {
  const std::size_t start = pos_;
  std::size_t p = pos_;
  is_float = false;
  // Indexes without a bounds check, relying on at_number having matched at pos_.
  if (text_[p] == '+' || text_[p] == '-') ++p;
  const std::string_view rest = text_.substr(p);
  bool ok = true;
  if (rest.starts_with("inf") || rest.starts_with("NaN")) {
    is_float = true;
    p += 3;
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    const int base = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    p += 2;
    ok = digits(text_, p, base);
  } else {
    // "1.5" has whole and fraction, "1." has only whole, and ".5" has only fraction. Either part
    // is enough.
    const bool whole = digits(text_, p, 10);
    bool fraction = false;
    if (p < text_.size() && text_[p] == '.' && (p + 1 >= text_.size() || text_[p + 1] != '.')) {
      is_float = true;
      ++p;
      fraction = digits(text_, p, 10);
    }
    ok = whole || fraction;
    // An exponent needs digits: "1e-3" is accepted, "1e" and "1e+" fail.
    if (ok && p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      is_float = true;
      ++p;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      ok = digits(text_, p, 10);
    }
  }
  // A number runs into no letter, digit or dot: "1x" and "1.2.3" are errors.
  if (!ok || (p < text_.size() && (is_ident_continue(static_cast<unsigned char>(text_[p])) || text_[p] == '.'))) {
    // Extends over the whole offending run so the message quotes it in full, for example `1.2.3`
    // rather than `1.2`.
    std::size_t bad_end = p;
    while (bad_end < text_.size() &&
           (is_ident_continue(static_cast<unsigned char>(text_[bad_end])) || text_[bad_end] == '.'))
      ++bad_end;
    return fail(start, fmt::format("invalid number `{}`", text_.substr(start, bad_end - start)));
  }
  pos_ = p;
  text = text_.substr(start, p - start);
  return true;
}

// Any start other than '"' is taken as a raw string, per the at_string precondition.
bool Lexer::string(std::string& out) { return peek() == '"' ? quoted_string(out) : raw_string(out); }

bool Lexer::quoted_string(std::string& out) {
  const std::size_t start = pos_++;
  for (;;) {
    std::size_t stop = pos_;
    while (stop < text_.size() && text_[stop] != '"' && text_[stop] != '\\') ++stop;
    out.append(text_.substr(pos_, stop - pos_));
    pos_ = stop;
    if (at_end()) return fail(start, "unterminated string");
    if (text_[pos_] == '"') {
      ++pos_;
      return true;
    }
    if (!escape(out)) return false;
  }
}

// Reads r, N hash marks and a quote. The body ends at the first quote followed by N hashes. In
// r#"a"b"#, the quote after a is followed by b and is skipped, so the body is a"b. No escapes are
// decoded.
bool Lexer::raw_string(std::string& out) {
  const std::size_t start = pos_++;
  std::size_t hashes = 0;
  while (peek() == '#') {
    ++hashes;
    ++pos_;
  }
  if (!consume('"')) return fail(start, "invalid raw string: expected `\"` after `r` and `#` marks");
  const std::size_t body = pos_;
  std::size_t search = body;
  for (;;) {
    const std::size_t quote = text_.find('"', search);
    if (quote == std::string_view::npos) return fail(start, "unterminated raw string");
    std::size_t k = 0;
    while (k < hashes && quote + 1 + k < text_.size() && text_[quote + 1 + k] == '#') ++k;
    if (k == hashes) {
      out.append(text_.substr(body, quote - body));
      pos_ = quote + 1 + hashes;
      return true;
    }
    search = quote + 1;
  }
}

bool Lexer::escape(std::string& out) {
  // Errors point at the backslash.
  const std::size_t start = pos_++;  // the backslash
  if (at_end()) return fail(start, "unterminated escape sequence");
  const char c = text_[pos_];
  switch (c) {
    case '"': out += '"'; ++pos_; return true;
    case '\\': out += '\\'; ++pos_; return true;
    case '\'': out += '\''; ++pos_; return true;
    case 'n': out += '\n'; ++pos_; return true;
    case 'r': out += '\r'; ++pos_; return true;
    case 't': out += '\t'; ++pos_; return true;
    case '0': out += '\0'; ++pos_; return true;
    case 'u': break;
    default: {
      // Takes the whole UTF-8 sequence so a multi-byte character after the backslash is shown
      // complete in the message.
      const std::size_t len = korvid::utf8_sequence_length(static_cast<unsigned char>(c));
      return fail(start, fmt::format("invalid escape `\\{}`", char_for_message(text_.substr(pos_, len))));
    }
  }
  ++pos_;
  if (!consume('{')) return fail(start, "invalid Unicode escape: expected `{` after `\\u`");
  char32_t value = 0;
  std::size_t count = 0;
  while (hex_value(peek()) >= 0) {
    if (++count > 6) return fail(start, "invalid Unicode escape: more than 6 hexadecimal digits");
    value = value * 16 + static_cast<char32_t>(hex_value(peek()));
    ++pos_;
  }
  if (count == 0) return fail(start, "invalid Unicode escape: expected 1 to 6 hexadecimal digits");
  if (!consume('}')) return fail(start, "invalid Unicode escape: expected `}`");
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return fail(start, fmt::format("invalid Unicode escape: {:X} is not a Unicode scalar value",
                                   static_cast<std::uint32_t>(value)));
  korvid::append_utf8(out, value);
  return true;
}

// Holds either one escape or one UTF-8 character, so 'ab' fails at the closing-quote check and ''
// is reported as empty.
bool Lexer::char_literal(std::string& out) {
  const std::size_t start = pos_++;
  if (at_end()) return fail(start, "unterminated character literal");
  if (peek() == '\'') return fail(start, "empty character literal");
  if (peek() == '\\') {
    if (!escape(out)) return false;
  } else {
    // The lead byte decides how many bytes make up the character.
    const std::size_t len = korvid::utf8_sequence_length(static_cast<unsigned char>(text_[pos_]));
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
  if (!consume('\'')) return fail(start, "character literal must hold exactly one character");
  return true;
}

// Names a whole identifier when one starts here, otherwise one UTF-8 character. An 'r' that begins
// a raw string is still reported as identifier `r`.
std::string Lexer::describe_token() const {
  if (at_end()) return "end of file";
  if (is_ident_start(peek())) {
    std::size_t end = pos_;
    while (end < text_.size() && is_ident_continue(static_cast<unsigned char>(text_[end]))) ++end;
    return fmt::format("identifier `{}`", text_.substr(pos_, end - pos_));
  }
  const std::size_t len = korvid::utf8_sequence_length(static_cast<unsigned char>(text_[pos_]));
  return fmt::format("character `{}`", char_for_message(text_.substr(pos_, len)));
}

}  // namespace rule::notation
