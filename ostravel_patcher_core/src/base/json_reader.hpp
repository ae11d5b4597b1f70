// A small strict JSON reader (RFC 8259) that reports events to a handler, with no
// document tree. Private to the core.
//
// Accepts one value with optional white space (space, tab, LF, CR) around it and
// nothing after it; strings must be valid UTF-8 without raw control characters, and
// \u escapes must pair surrogates. Nesting deeper than `kMaxDepth` is an error.
//
// Number classification: a literal with a minus sign that fits int64 goes to
// number_integer, one without that fits uint64 to number_unsigned; any other number
// (fraction, exponent, or an integer too large) to number_float with its literal. A
// number too large for a double is a syntax error.
//
// The handler provides:
//   bool null(); bool boolean(bool); bool number_integer(std::int64_t);
//   bool number_unsigned(std::uint64_t); bool number_float(double, std::string_view literal);
//   bool string(std::string&); bool key(std::string&);
//   bool start_object(); bool end_object(); bool start_array(); bool end_array();
//   bool parse_error(std::string message);  // "syntax error at line L, column C: <what>"
// A handler method that returns false stops the reading; read_json then returns false.
// Events come in document order, each as soon as its token is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::json {

inline constexpr std::size_t kMaxDepth = 1024;

enum class Token : std::uint8_t {
  End,
  Error,
  Null,
  True,
  False,
  Integer,
  Unsigned,
  Float,
  String,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Colon,
  Comma,
  Unknown, // a byte that starts no token
};

// Splits the input into tokens; values of the last token stay until the next call.
class Lexer {
public:
  explicit Lexer(std::string_view text) noexcept
      : m_begin(text.data()), m_at(text.data()), m_end(text.data() + text.size()) {}

  // Skips white space and reads one token. On Error, error_message() says why.
  Token next();

  [[nodiscard]] std::string& string() noexcept { return m_string; }
  [[nodiscard]] std::int64_t integer() const noexcept { return m_integer; }
  [[nodiscard]] std::uint64_t unsigned_integer() const noexcept { return m_unsigned; }
  [[nodiscard]] double floating() const noexcept { return m_float; }
  [[nodiscard]] std::string_view literal() const noexcept {
    return {m_token, static_cast<std::size_t>(m_at - m_token)};
  }

  // Records a grammar error at the start of the last token.
  void fail_at_token(std::string_view what) { fail(m_token, what); }
  [[nodiscard]] const std::string& error_message() const noexcept { return m_error; }

private:
  Token fail(const char* where, std::string_view what);
  Token read_string();
  Token read_number();
  Token read_literal(std::string_view word, Token token);
  bool read_escape(const char*& p);

  const char* m_begin;
  const char* m_at;
  const char* m_end;
  const char* m_token = nullptr;
  std::string m_string;
  std::int64_t m_integer = 0;
  std::uint64_t m_unsigned = 0;
  double m_float = 0;
  std::string m_error;
};

template <class Handler> bool read_json(std::string_view text, Handler& handler) {
  Lexer lexer(text);
  // The open containers, innermost last: true for an object.
  std::vector<bool> open;
  // Syntax errors always stop the reading, whatever the handler answers.
  const auto lexer_error = [&] {
    (void)handler.parse_error(lexer.error_message());
    return false;
  };
  const auto error = [&](std::string_view what) {
    lexer.fail_at_token(what);
    return lexer_error();
  };
  // After '{' or ',' in an object: the key and its colon, then the value's first token.
  const auto member = [&](Token& token) {
    if (token != Token::String)
      return token == Token::Error ? lexer_error() : error("expected a key in double quotes");
    if (!handler.key(lexer.string()))
      return false;
    token = lexer.next();
    if (token != Token::Colon)
      return token == Token::Error ? lexer_error() : error("expected ':' after the key");
    token = lexer.next();
    return true;
  };

  Token token = lexer.next();
  for (;;) {
    // `token` starts a value.
    bool ok = true;
    bool opened = false;
    switch (token) {
    case Token::Null:
      ok = handler.null();
      break;
    case Token::True:
    case Token::False:
      ok = handler.boolean(token == Token::True);
      break;
    case Token::Integer:
      ok = handler.number_integer(lexer.integer());
      break;
    case Token::Unsigned:
      ok = handler.number_unsigned(lexer.unsigned_integer());
      break;
    case Token::Float:
      ok = handler.number_float(lexer.floating(), lexer.literal());
      break;
    case Token::String:
      ok = handler.string(lexer.string());
      break;
    case Token::BeginObject:
    case Token::BeginArray: {
      if (open.size() == kMaxDepth)
        return error("nesting deeper than 1024 levels");
      const bool object = token == Token::BeginObject;
      if (!(object ? handler.start_object() : handler.start_array()))
        return false;
      token = lexer.next();
      if (token == (object ? Token::EndObject : Token::EndArray)) {
        ok = object ? handler.end_object() : handler.end_array();
        break;
      }
      open.push_back(object);
      if (object && !member(token))
        return false;
      opened = true;
      break;
    }
    case Token::Error:
      return lexer_error();
    case Token::End:
      return error("unexpected end of the document");
    default:
      return error("expected a value");
    }
    if (!ok)
      return false;
    if (opened)
      continue;
    // After a value: close containers until a comma or the end of the document.
    for (;;) {
      token = lexer.next();
      if (token == Token::Error)
        return lexer_error();
      if (open.empty()) {
        if (token != Token::End)
          return error("unexpected text after the document");
        return true;
      }
      const bool object = open.back();
      if (token == Token::Comma) {
        token = lexer.next();
        if (object && !member(token))
          return false;
        break;
      }
      if (token == (object ? Token::EndObject : Token::EndArray)) {
        open.pop_back();
        if (!(object ? handler.end_object() : handler.end_array()))
          return false;
        continue;
      }
      if (token == Token::End)
        return error("unexpected end of the document");
      return error(object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }
}

} // namespace ostravel::json
