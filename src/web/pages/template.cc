/*
 * Compiles page templates into a tree of nodes and renders that tree against the page data. Parse
 * goes through the text once, gathering literal text in a pending string and storing it as a node
 * before the next variable, section or closing tag; a stack of open sections tells which node list
 * is being filled. Render walks the finished nodes recursively with a stack of values: sections
 * over lists, objects and texts push the value that "." then means, and names are searched from
 * the top of that stack down. Rendering leaves the nodes unchanged.
 */
#include "web/pages/template.h"

#include "base/html_escape.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmoria::web {

struct Template::Node {
  enum class Type { kText, kVar, kRaw, kSection, kInverted };
  Type type = Type::kText;
  std::string text;               // kText
  std::vector<std::string> path;  // the others; {"."} for the current value
  // Worked out once by Parse, so that lookup needs no string comparison for ".".
  bool current = false;           // the path is "."
  std::vector<Node> children;     // kSection, kInverted
};

// Both are defined here because nodes_ is a vector of Node, which the header leaves incomplete.
Template::Template() = default;
Template::~Template() = default;

// Searches in the order of insertion, so the first of two members with the same name wins. The
// pointer leads into fields_, where a later Set may invalidate it.
const TplValue* TplValue::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

namespace {

using Node = Template::Node;

// The line feed is left out because Parse scans within one line with this. '\r' counts as blank,
// so a tag followed by "\r\n" can still be alone on its line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits a dotted name: "Report.Name" gives {"Report", "Name"}. An empty part is an error, which
// covers "", "a..b" and a trailing dot as in "a.". The tag's offset `at` serves the message alone.
Result<std::vector<std::string>> parsePath(std::string_view name, size_t at) {
  std::vector<std::string> path;
  if (name == ".") return {{"."}, Error()};
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (part.empty()) {
      return {{}, Error::New("bad name \"" + std::string(name) + "\" at " + std::to_string(at))};
    }
    for (char c : part) {
      // The cast matters where char is signed: isalnum is undefined for negative values other than
      // EOF.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        return {{}, Error::New("bad name \"" + std::string(name) + "\" at " + std::to_string(at))};
      }
    }
    path.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {std::move(path), Error()};
}

// The innermost object that has the first part decides the whole path: if its "a" lacks "b", "a.b"
// gives null even where an outer object has both. "." takes the top of the stack whatever its
// kind, so the stack must not be empty; Render starts it with the page data.
const TplValue* lookup(const Node& n, const std::vector<const TplValue*>& stack) {
  if (n.current) return stack.back();
  const std::vector<std::string>& path = n.path;
  for (size_t i = stack.size(); i > 0; --i) {
    const TplValue* v = stack[i - 1];
    if (v->kind() != TplValue::Kind::kObject) continue;
    const TplValue* found = v->Get(path[0]);
    if (found == nullptr) continue;
    for (size_t p = 1; p < path.size() && found != nullptr; ++p) {
      found = found->kind() == TplValue::Kind::kObject ? found->Get(path[p]) : nullptr;
    }
    return found;
  }
  return nullptr;
}

// An object is true even without members, and a kTexts list holding one empty text is true, since
// the number of texts counts and not their content.
bool truthy(const TplValue* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case TplValue::Kind::kAbsent: return false;
    case TplValue::Kind::kBool: return v->boolValue();
    case TplValue::Kind::kText: return !v->text().empty();
    case TplValue::Kind::kList: return !v->items().empty();
    case TplValue::Kind::kTexts: return !v->texts().empty();
    case TplValue::Kind::kObject: return true;
  }
  return false;
}

// Appends open + escaped text + close for each of `texts`. Tags of up to
// eight bytes are stored as one word each: a store may run past its tag
// into room that the next write fills, and at most kSlack bytes past the
// last one, which the final resize drops.
void appendWrapped(std::string* out, std::string_view open,
                   std::span<const std::string_view> texts, std::string_view close) {
  constexpr size_t kSlack = 8;
  // With "<td>" and "</td>", two texts get 2 * (4 + 5) + 8 = 26 bytes, plus their lengths times
  // kHtmlEscapedMaxGrowth.
  size_t room = texts.size() * (open.size() + close.size()) + kSlack;
  for (std::string_view text : texts) room += text.size() * kHtmlEscapedMaxGrowth;
  const size_t at = out->size();
  // This may move the buffer, so neither the tags nor the texts may be views into *out.
  out->resize(at + room);
  char* p = out->data() + at;
  if (open.size() <= 8 && close.size() <= 8) {
    uint64_t openWord = 0, closeWord = 0;
    std::memcpy(&openWord, open.data(), open.size());
    std::memcpy(&closeWord, close.data(), close.size());
    for (std::string_view text : texts) {
      std::memcpy(p, &openWord, 8);
      // Continues right behind the tag, not behind the word: after "<td>" the four zero bytes of
      // the store are overwritten by the text or the closing tag.
      p = WriteHtmlEscaped(p + open.size(), text);
      std::memcpy(p, &closeWord, 8);
      p += close.size();
    }
  } else {
    for (std::string_view text : texts) {
      std::memcpy(p, open.data(), open.size());
      p = WriteHtmlEscaped(p + open.size(), text);
      std::memcpy(p, close.data(), close.size());
      p += close.size();
    }
  }
  out->resize(static_cast<size_t>(p - out->data()));
}

// Leaves the stack as deep as it found it, since siblings rendered later rely on the same top.
// Recursion goes as deep as the template's sections are nested.
void renderNodes(const std::vector<Node>& nodes, std::vector<const TplValue*>& stack,
                 std::string* out) {
  for (const Node& n : nodes) {
    switch (n.type) {
      case Node::Type::kText:
        out->append(n.text);
        break;
      case Node::Type::kVar:
      case Node::Type::kRaw: {
        const TplValue* v = lookup(n, stack);
        if (v == nullptr) break;
        // Stays empty for a list, an object or an absent value, so a variable naming one of these
        // writes nothing.
        std::string_view s;
        if (v->kind() == TplValue::Kind::kText) {
          s = v->text();
        } else if (v->kind() == TplValue::Kind::kBool) {
          s = v->boolValue() ? "true" : "false";
        }
        if (n.type == Node::Type::kVar) {
          AppendHtmlEscaped(out, s);
        } else {
          out->append(s);
        }
        break;
      }
      case Node::Type::kSection: {
        const TplValue* v = lookup(n, stack);
        if (!truthy(v)) break;
        if (v->kind() == TplValue::Kind::kList) {
          for (const TplValue& item : v->items()) {
            stack.push_back(&item);
            renderNodes(n.children, stack, out);
            stack.pop_back();
          }
        } else if (v->kind() == TplValue::Kind::kTexts) {
          const std::vector<Node>& ch = n.children;
          if (ch.size() == 3 && ch[0].type == Node::Type::kText &&
              ch[1].type == Node::Type::kVar && ch[1].current &&
              ch[2].type == Node::Type::kText) {
            // The shape of a table row's cells, "<td>{{.}}</td>": each text
            // escaped between the same two fixed texts, written into room
            // made once for the row's longest possible form.
            appendWrapped(out, ch[0].text, v->texts(), ch[2].text);
            break;
          }
          // One value serves the whole loop: the stack holds its address, so SetText alone changes
          // what "." gives the children.
          TplValue item = TplValue::Text({});
          stack.push_back(&item);
          for (std::string_view text : v->texts()) {
            item.SetText(text);
            renderNodes(n.children, stack, out);
          }
          stack.pop_back();
        } else if (v->kind() == TplValue::Kind::kBool) {
          // A boolean is not pushed, so "." inside the section still means the value around it.
          renderNodes(n.children, stack, out);
        } else {
          // An object or a non-empty text becomes the current value, so {{.}} inside
          // {{#Obj.Inner}} writes the text of Inner.
          stack.push_back(v);
          renderNodes(n.children, stack, out);
          stack.pop_back();
        }
        break;
      }
      case Node::Type::kInverted:
        if (!truthy(lookup(n, stack))) renderNodes(n.children, stack, out);
        break;
    }
  }
}

}  // namespace

Result<std::shared_ptr<const Template>> Template::Parse(std::string_view text) {
  auto fail = [](std::string msg) {
    return Result<std::shared_ptr<const Template>>{nullptr, Error::New(std::move(msg))};
  };
  auto t = std::make_shared<Template>();
  // Open sections: the node list being filled and the section's name.
  struct Open {
    std::vector<Node>* nodes;
    std::string name;
    size_t at;
  };
  // The bottom entry stands for the template itself and stays until the end, so open.back() is
  // valid throughout.
  std::vector<Open> open = {{&t->nodes_, "", 0}};
  std::string pending;  // text not yet stored
  // Stores no node for empty text. The clear is needed because a moved-from string has unspecified
  // content.
  auto flushText = [&] {
    if (pending.empty()) return;
    Node n;
    n.text = std::move(pending);
    open.back().nodes->push_back(std::move(n));
    pending.clear();
  };

  size_t pos = 0;
  while (pos < text.size()) {
    const size_t tag = text.find("{{", pos);
    if (tag == std::string_view::npos) {
      pending.append(text.substr(pos));
      break;
    }
    pending.append(text.substr(pos, tag - pos));
    const bool triple = text.compare(tag, 3, "{{{") == 0;
    const std::string_view closer = triple ? "}}}" : "}}";
    const size_t inner = tag + (triple ? 3 : 2);
    const size_t close = text.find(closer, inner);
    if (close == std::string_view::npos) {
      return fail("unclosed tag at " + std::to_string(tag));
    }
    size_t end = close + closer.size();
    std::string_view body = trim(text.substr(inner, close - inner));
    // An empty body gives '\0' and ends in the default case, where parsePath rejects it. In a
    // triple tag the body's first character is not read as a sigil, so "{{{#x}}}" is a bad name.
    char sigil = triple ? '{' : (body.empty() ? '\0' : body.front());
    if (sigil == '#' || sigil == '^' || sigil == '/' || sigil == '!' || sigil == '&') {
      body = trim(body.substr(1));
    } else if (sigil == '>' || sigil == '=') {
      return fail("unsupported tag \"" + std::string(body) + "\" at " + std::to_string(tag));
    }

    // A section, closing or comment tag alone on its line takes the line.
    if (sigil == '#' || sigil == '^' || sigil == '/' || sigil == '!') {
      size_t from = 0;
      // At offset 0, tag - 1 would wrap to npos and rfind could return a line feed behind the tag.
      if (tag > 0) {
        const size_t nl = text.rfind('\n', tag - 1);
        from = nl == std::string_view::npos ? 0 : nl + 1;
      }
      bool before = true;
      for (size_t i = from; before && i < tag; ++i) before = isBlank(text[i]);
      const size_t lineEnd = text.find('\n', end);
      const size_t stop = lineEnd == std::string_view::npos ? text.size() : lineEnd;
      bool after = true;
      for (size_t i = end; after && i < stop; ++i) after = isBlank(text[i]);
      if (before && after) {
        // Blanks before the tag are already in pending and go here; for "  {{#List}}\n" that is
        // two characters, and `end` moves past the line feed. They are sure to be in pending,
        // because an earlier tag on the line would have made `before` false.
        pending.resize(pending.size() - (tag - from));
        end = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
      }
    }

    switch (sigil) {
      case '!':
        break;
      case '#':
      case '^': {
        auto path = parsePath(body, tag);
        if (!path.error.ok()) return fail(path.error.message());
        // Text before the section belongs to the enclosing list, so it is stored before the new
        // node.
        flushText();
        Node n;
        n.type = sigil == '#' ? Node::Type::kSection : Node::Type::kInverted;
        n.path = std::move(path.value);
        n.current = n.path.size() == 1 && n.path[0] == ".";
        open.back().nodes->push_back(std::move(n));
        // The pointer into the parent's vector stays valid while the section is open, because
        // nodes go to the innermost list alone and the parent grows again after the pop.
        open.push_back({&open.back().nodes->back().children, std::string(body), tag});
        break;
      }
      case '/':
        // The size check also rejects "{{/}}", whose empty name would match the bottom entry.
        if (open.size() == 1 || open.back().name != body) {
          return fail("unexpected closing tag \"" + std::string(body) + "\" at " +
                      std::to_string(tag));
        }
        // Must come before the pop, or the section's last text would land in its parent.
        flushText();
        open.pop_back();
        break;
      default: {
        auto path = parsePath(body, tag);
        if (!path.error.ok()) return fail(path.error.message());
        flushText();
        Node n;
        n.type = (triple || sigil == '&') ? Node::Type::kRaw : Node::Type::kVar;
        n.path = std::move(path.value);
        n.current = n.path.size() == 1 && n.path[0] == ".";
        open.back().nodes->push_back(std::move(n));
      }
    }
    pos = end;
  }
  // Several sections may be open here; the innermost is reported.
  if (open.size() > 1) {
    return fail("unclosed section \"" + open.back().name + "\" at " +
                std::to_string(open.back().at));
  }
  flushText();
  return {std::move(t), Error()};
}

void Template::Render(const TplValue& data, std::string* out) const {
  // The stack is local to the call, so concurrent renders do not share it.
  std::vector<const TplValue*> stack = {&data};
  renderNodes(nodes_, stack, out);
}

}  // namespace velmoria::web
