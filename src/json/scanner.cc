/*
 * Splits JSON text into tokens while checking the grammar, without recursion. Next skips white
 * space, then acts on state_, which says what may follow, and on stack_, which holds the open
 * brackets. Values go to scanValue, which hands strings, numbers and literals to their own
 * scanners; these move pos_ past the token once it has been accepted. Errors are kept in err_ and
 * leave the scanner in the failed state. Check drives the whole process by reading tokens until
 * the end or the first fault.
 */
#include "json/scanner.h"

#include <string>

#include "base/ascii.h"

namespace velmoria::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 'x' for printable ASCII, byte 0xNN otherwise.
std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // 0x7f is a control character, so it is shown in hexadecimal like the bytes below 0x20 and from
  // 0x80 up.
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  return std::string("byte 0x") + kHexLower[b >> 4] + kHexLower[b & 0xf];
}

}  // namespace

void Scanner::skipSpace() {
  while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
}

// Returns false so that callers can pass the result straight on. When `at` is at or beyond the
// end, `expecting` goes unused, which is why callers that have just found the end pass an empty
// text.
bool Scanner::fail(size_t at, std::string_view expecting) {
  state_ = State::kFailed;
  if (at >= src_.size()) {
    err_ = Error::New("json: unexpected end of input");
  } else {
    err_ = Error::New("json: invalid character " + describeByte(src_[at]) + " at offset " +
                      std::to_string(at) + " " + std::string(expecting));
  }
  return false;
}

bool Scanner::Next(Token* tok) {
  // Leaving before anything is scanned keeps err_ at the first fault.
  if (state_ == State::kFailed) return false;
  skipSpace();
  switch (state_) {
    case State::kDone:
      tok->kind = TokenKind::kEnd;
      tok->text = {};
      tok->offset = src_.size();
      return true;
    case State::kValue:
      return scanValue(tok);
    case State::kValueOrClose:
      // Right after '[' a ']' closes an empty array; the break leads to the shared closing code
      // below the switch.
      if (pos_ < src_.size() && src_[pos_] == ']') break;
      return scanValue(tok);
    case State::kKeyOrClose:
    case State::kKey:
      // '}' is accepted here directly after '{' but not after a comma, so {"a":1,} fails at offset
      // 7.
      if (pos_ < src_.size() && src_[pos_] == '}' && state_ == State::kKeyOrClose) break;
      if (pos_ >= src_.size() || src_[pos_] != '"')
        return fail(pos_, "looking for the beginning of an object key");
      if (!scanString(pos_, tok)) return false;
      state_ = State::kColon;
      return true;
    case State::kColon:
      if (pos_ >= src_.size() || src_[pos_] != ':')
        return fail(pos_, "after an object key");
      *tok = {TokenKind::kColon, src_.substr(pos_, 1), pos_};
      ++pos_;
      state_ = State::kValue;
      return true;
    case State::kAfterValue:
      break;
    case State::kFailed:
      return false;
  }

  // A closing bracket, a comma or the end of input.
  if (stack_.empty()) {
    // The one top-level value is complete and white space is already skipped, so a remaining byte
    // is an error: "1 2" fails at offset 2.
    if (pos_ < src_.size()) return fail(pos_, "after the top-level value");
    state_ = State::kDone;
    *tok = {TokenKind::kEnd, {}, pos_};
    return true;
  }
  if (pos_ >= src_.size()) return fail(pos_, "");
  const char c = src_[pos_];
  const char open = stack_.back();
  if (c == ',' && state_ == State::kAfterValue) {
    *tok = {TokenKind::kComma, src_.substr(pos_, 1), pos_};
    ++pos_;
    // Neither of these states accepts a closing bracket, which is how a trailing comma is refused:
    // [1,] fails at offset 3.
    state_ = open == '{' ? State::kKey : State::kValue;
    return true;
  }
  if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
    *tok = {open == '{' ? TokenKind::kEndObject : TokenKind::kEndArray, src_.substr(pos_, 1), pos_};
    ++pos_;
    stack_.pop_back();
    state_ = State::kAfterValue;
    return true;
  }
  return fail(pos_, open == '{' ? "after an object member" : "after an array element");
}

bool Scanner::scanValue(Token* tok) {
  if (pos_ >= src_.size()) return fail(pos_, "");
  const size_t start = pos_;
  const char c = src_[pos_];
  if (c == '{' || c == '[') {
    // Tested before the push, so kMaxDepth open containers are allowed and the next one fails. It
    // does not go through fail because the byte itself is valid here.
    if (stack_.size() >= kMaxDepth) {
      state_ = State::kFailed;
      err_ = Error::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    stack_.push_back(c);
    *tok = {c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray, src_.substr(pos_, 1),
            pos_};
    ++pos_;
    state_ = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
    return true;
  }
  bool ok;
  if (c == '"') {
    ok = scanString(start, tok);
  } else if (c == '-' || isDigit(c)) {
    ok = scanNumber(start, tok);
  } else if (c == 't' || c == 'f' || c == 'n') {
    ok = scanLiteral(start, tok);
  } else {
    return fail(pos_, "looking for the beginning of a value");
  }
  if (!ok) return false;
  // Scalars are complete at this point. Containers returned earlier and reach the same state when
  // their closing bracket is read.
  state_ = State::kAfterValue;
  return true;
}

// Used for keys and for string values, so the follow-up state is left to the caller. `start` must
// be the index of the opening quote.
bool Scanner::scanString(size_t start, Token* tok) {
  size_t i = start + 1;
  while (true) {
    if (i >= src_.size()) return fail(i, "");
    const char c = src_[i];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) return fail(i, "in a string");
    if (c == '\\') {
      ++i;
      if (i >= src_.size()) return fail(i, "");
      const char e = src_[i];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (i + k >= src_.size()) return fail(i + k, "");
          if (!isHex(src_[i + k])) return fail(i + k, "in a \\u escape");
        }
        // Leaves i on the last hexadecimal digit; the shared step at the end of the loop moves
        // past it, as it does for one-letter escapes.
        i += 4;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return fail(i, "in a string escape");
      }
    }
    ++i;
  }
  pos_ = i + 1;
  *tok = {TokenKind::kString, src_.substr(start, pos_ - start), start};
  return true;
}

bool Scanner::scanNumber(size_t start, Token* tok) {
  size_t i = start;
  // Requires at least one digit, then takes the whole run; i is shared with the code below.
  auto digitsFrom = [&](std::string_view where) {
    if (i >= src_.size() || !isDigit(src_[i])) return fail(i, where);
    while (i < src_.size() && isDigit(src_[i])) ++i;
    return true;
  };
  if (src_[i] == '-') ++i;
  // A leading zero stands alone. For "01" the token is 0, and the following call to Next rejects
  // the 1 at offset 1.
  if (i < src_.size() && src_[i] == '0') {
    ++i;
  } else if (!digitsFrom("in a number")) {
    return false;
  }
  if (i < src_.size() && src_[i] == '.') {
    ++i;
    if (!digitsFrom("after the decimal point in a number")) return false;
  }
  if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
    ++i;
    if (i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
    if (!digitsFrom("in the exponent of a number")) return false;
  }
  // What follows the number is not examined here; the next call to Next decides whether it fits.
  pos_ = i;
  *tok = {TokenKind::kNumber, src_.substr(start, i - start), start};
  return true;
}

bool Scanner::scanLiteral(size_t start, Token* tok) {
  for (std::string_view word : {"true", "false", "null"}) {
    // The three words start with different letters, so the first byte settles which word must
    // follow, and a mismatch can be reported at its exact place: "trUe" fails at offset 2.
    if (word[0] != src_[start]) continue;
    for (size_t k = 1; k < word.size(); ++k)
      if (start + k >= src_.size() || src_[start + k] != word[k])
        return fail(start + k, "in a literal");
    pos_ = start + word.size();
    *tok = {TokenKind::kLiteral, src_.substr(start, word.size()), start};
    return true;
  }
  return fail(start, "looking for the beginning of a value");
}

Error Check(std::string_view src) {
  Scanner s(src);
  Token t;
  // This loop ends because a successful token other than kEnd moves the position forward.
  while (s.Next(&t)) {
    if (t.kind == TokenKind::kEnd) return {};
  }
  return s.error();
}

}  // namespace velmoria::json
