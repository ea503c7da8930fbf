// A validating JSON scanner: splits a text into tokens and checks it against
// the JSON grammar (one value, optionally surrounded by blanks, tabs, line
// feeds and carriage returns).
//
// Checked: structure, string escapes (\" \\ \/ \b \f \n \r \t \uXXXX), no raw
// control characters inside strings, the number grammar, the literals true,
// false and null, and a nesting limit of kMaxDepth. Bytes of 0x80 and above
// inside strings are passed through unchecked.
//
// Thread safety: a Scanner is used by one thread; the free functions are pure.
#ifndef VELMORIA_JSON_SCANNER_H_
#define VELMORIA_JSON_SCANNER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::json {

enum class TokenKind {
  kBeginObject,  // {
  kEndObject,    // }
  kBeginArray,   // [
  kEndArray,     // ]
  kColon,        // :
  kComma,        // ,
  kString,       // text includes the quotes, escapes not resolved
  kNumber,
  kLiteral,      // true, false, null
  kEnd,          // end of input after one complete value
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // slice of the scanned input
  size_t offset = 0;      // byte offset of the token in the input
};

class Scanner {
 public:
  static constexpr size_t kMaxDepth = 10000;

  // REQUIRES: `src` outlives the scanner and the tokens it returns.
  explicit Scanner(std::string_view src) : src_(src) {}

  // Reads the next token into `*tok`. Returns false on invalid input, with
  // error() describing the first fault; returns true with kEnd once the whole
  // input has been read. Calls after false or kEnd repeat that outcome.
  bool Next(Token* tok);

  const Error& error() const { return err_; }

 private:
  enum class State {
    kValue,          // a value must follow
    kValueOrClose,   // just after "[": a value or "]"
    kKeyOrClose,     // just after "{": a key or "}"
    kKey,            // after "," inside an object
    kColon,          // after a key
    kAfterValue,     // after a complete value
    kDone,
    kFailed,
  };

  bool fail(size_t at, std::string_view expecting);
  bool scanValue(Token* tok);
  bool scanString(size_t start, Token* tok);
  bool scanNumber(size_t start, Token* tok);
  bool scanLiteral(size_t start, Token* tok);
  void skipSpace();

  std::string_view src_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<char> stack_;  // '{' or '[' per open container
  Error err_;
};

// Nothing when `src` is one valid JSON value, else the scanner's error.
Error Check(std::string_view src);
inline bool Valid(std::string_view src) { return Check(src).ok(); }

}  // namespace velmoria::json

#endif  // VELMORIA_JSON_SCANNER_H_
