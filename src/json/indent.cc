/*
 * Both functions pull tokens from a Scanner until kEnd and append them to a fresh string, so
 * whitespace between tokens disappears because it is never copied. A scanner failure at any point
 * discards the text built so far. Indent also carries a nesting level and a held-back newline from
 * one token to the next.
 */
#include "json/indent.h"

#include "json/scanner.h"

namespace velmoria::json {

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  Scanner scanner(src);
  Token tok;
  size_t level = 0;
  bool openPending = false;  // a bracket was just opened; its newline waits
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (size_t i = 0; i < level; ++i) out.append(indent);
  };
  while (true) {
    if (!scanner.Next(&tok)) return {{}, scanner.error()};
    if (tok.kind == TokenKind::kEnd) break;
    const bool closing = tok.kind == TokenKind::kEndObject || tok.kind == TokenKind::kEndArray;
    if (openPending && !closing) newline();
    switch (tok.kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        out.append(tok.text);
        ++level;
        openPending = true;
        // Skips the reset below the switch, so the next token still sees that a bracket was just
        // opened.
        continue;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        // Lowered before the newline so that the closing bracket lines up with its opener's line;
        // for [1] the level goes back from 1 to 0.
        --level;
        if (!openPending) newline();
        out.append(tok.text);
        break;
      case TokenKind::kComma:
        out.push_back(',');
        newline();
        break;
      case TokenKind::kColon:
        out.append(": ");
        break;
      default:
        out.append(tok.text);
        break;
    }
    openPending = false;
  }
  return {std::move(out), {}};
}

Result<std::string> Compact(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  Scanner scanner(src);
  Token tok;
  while (true) {
    if (!scanner.Next(&tok)) return {{}, scanner.error()};
    if (tok.kind == TokenKind::kEnd) break;
    out.append(tok.text);
  }
  return {std::move(out), {}};
}

}  // namespace velmoria::json
