// A small logic-less template language for the page files under bindata/:
//
//   {{name}}           the value's text, HTML-escaped
//   {{{name}}}         the value's text as is (for JSON made safe elsewhere)
//   {{#name}}...{{/name}}  a section: rendered once for a true value or an
//                      object (which then comes first in name lookups), once
//                      per element of a list, not at all for false, absent
//                      or an empty list
//   {{^name}}...{{/name}}  the inverse: rendered only when the section
//                      above would render nothing
//   {{! comment }}     nothing
// Names may be dotted ("Report.Name"); "." is the current value. A name is
// looked up in the innermost object first, then outwards; a name found
// nowhere reads as empty and false. A section, inverted-section, closing or
// comment tag alone on its line (only blanks around it) removes that line.
//
// Values are borrowed: TplValue holds string_views into data that must stay
// live while Render runs.
//
// Thread safety: a compiled Template is immutable; Render is const and may
// run on any number of threads at once.
#ifndef VELMORIA_WEB_TEMPLATE_H_
#define VELMORIA_WEB_TEMPLATE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/html_escape.h"

namespace velmoria::web {

// A value of the page data: absent, boolean, text, list, object, or a list
// of texts held elsewhere (which renders as a list of text values).
class TplValue {
 public:
  enum class Kind { kAbsent, kBool, kText, kList, kObject, kTexts };

  TplValue() = default;
  static TplValue Bool(bool b) {
    TplValue v;
    v.kind_ = Kind::kBool;
    v.bool_ = b;
    return v;
  }
  static TplValue Text(std::string_view s) {
    TplValue v;
    v.kind_ = Kind::kText;
    v.text_ = s;
    return v;
  }
  // A list of the texts `texts` views; they must stay live while Render
  // runs.
  static TplValue Texts(std::span<const std::string_view> texts) {
    TplValue v;
    v.kind_ = Kind::kTexts;
    v.texts_ = texts;
    return v;
  }
  static TplValue List() {
    TplValue v;
    v.kind_ = Kind::kList;
    return v;
  }
  // An object; `members` is a hint of how many members will be Set.
  static TplValue Object(size_t members = 0) {
    TplValue v;
    v.kind_ = Kind::kObject;
    v.fields_.reserve(members);
    return v;
  }

  // Object members; a later Set of the same name is not looked at.
  TplValue& Set(std::string_view name, TplValue v) {
    fields_.emplace_back(name, std::move(v));
    return *this;
  }
  // For a text value: replaces its text.
  void SetText(std::string_view s) { text_ = s; }

  // List elements.
  void Push(TplValue v) { items_.push_back(std::move(v)); }
  void Reserve(size_t n) { items_.reserve(n); }

  Kind kind() const { return kind_; }
  bool boolValue() const { return bool_; }
  std::string_view text() const { return text_; }
  const std::vector<TplValue>& items() const { return items_; }
  std::span<const std::string_view> texts() const { return texts_; }
  // The member `name`, or null.
  const TplValue* Get(std::string_view name) const;

 private:
  Kind kind_ = Kind::kAbsent;
  bool bool_ = false;
  std::string_view text_;
  std::span<const std::string_view> texts_;
  std::vector<TplValue> items_;
  std::vector<std::pair<std::string_view, TplValue>> fields_;
};

class Template {
 public:
  // Parses `text`. Errors name the problem and its byte offset, such as
  // "unclosed section \"Rows\" at 120".
  static Result<std::shared_ptr<const Template>> Parse(std::string_view text);

  // Appends the page for `data` to *out.
  void Render(const TplValue& data, std::string* out) const;

  struct Node;
  ~Template();
  Template();

 private:
  std::vector<Node> nodes_;
};


}  // namespace velmoria::web

#endif  // VELMORIA_WEB_TEMPLATE_H_
