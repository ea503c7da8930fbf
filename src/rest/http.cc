/*
 * Keeps header sets, parses request targets and looks up form values in a request's body and
 * query. A header set can borrow a leading list; removing a borrowed entry only sets a bit, so the
 * caller's list stays unchanged. Request::Parse fills in the method and raw query that the lookups
 * depend on. Those try the body for POST, PUT and PATCH, and turn to the query when the body lacks
 * the key.
 */
#include "rest/http.h"

#include <algorithm>

#include "rest/form.h"

namespace velmoria::rest {

// Folds only ASCII letters; other bytes must match exactly, whatever the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Lead(const std::vector<Field>* lead) {
  if (lead->size() > kMaxLead) {
    // More than the removal marks can track: copied instead.
    fields_.insert(fields_.begin(), lead->begin(), lead->end());
    return;
  }
  lead_ = lead;
  leadOff_ = 0;
}

bool Headers::empty() const {
  if (!fields_.empty()) return false;
  if (lead_ == nullptr) return true;
  for (size_t i = 0; i < lead_->size(); ++i) {
    if ((leadOff_ >> i & 1) == 0) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  std::string_view found;
  bool got = false;
  ForEach([&](std::string_view k, std::string_view v) {
    if (!got && EqualFold(k, name)) {
      found = v;
      got = true;
    }
  });
  return found;
}

bool Headers::Has(std::string_view name) const {
  bool got = false;
  ForEach([&](std::string_view k, std::string_view) { got = got || EqualFold(k, name); });
  return got;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  ForEach([&](std::string_view k, std::string_view v) {
    if (EqualFold(k, name)) out.emplace_back(v);
  });
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del may free the set's own strings, so name and value must not point into them. Adding
  // afterwards puts the new value last.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  if (lead_ != nullptr) {
    for (size_t i = 0; i < lead_->size(); ++i) {
      // The 64-bit one matters: shifting a plain int would overflow for higher indexes. Starting
      // from zero, removing entries 2 and 3 gives 4 + 8 = 12.
      if (EqualFold((*lead_)[i].first, name)) leadOff_ |= uint64_t{1} << i;
    }
  }
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

Error Request::Parse(std::string method, std::string target, int version,
                     Request* out) {
  std::string_view rest = target;
  if (target != "*") {
    if (rest.empty()) return Error::New("empty request target");
    if (rest.front() != '/') {
      // Absolute form: scheme "://" authority, then the path.
      size_t colon = rest.find("://");
      std::string_view scheme = rest.substr(0, colon);
      if (colon == std::string_view::npos ||
          !(EqualFold(scheme, "http") || EqualFold(scheme, "https"))) {
        return Error::New("malformed request target");
      }
      rest.remove_prefix(colon + 3);
      // A query may follow the authority directly. With h?x=1 left after the scheme, rest becomes
      // ?x=1 and the empty path turns into / below.
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string_view rawPath = rest;
    out->hasQuery_ = false;
    out->rawQuery_.clear();
    // The query is split off before unescaping, so an escaped %3F stays part of the path.
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      rawPath = rest.substr(0, q);
      out->rawQuery_.assign(rest.substr(q + 1));
      out->hasQuery_ = true;
    }
    if (rawPath.empty()) rawPath = "/";
    if (!PathUnescape(rawPath, &out->path_)) {
      return Error::New("invalid escape in request path");
    }
  } else {
    out->path_.clear();
  }
  // rest and rawPath are views into target, so it is moved only after their last use.
  out->method_ = std::move(method);
  out->target_ = std::move(target);
  out->version_ = version;
  return Error();
}

const QueryValues& Request::Query() {
  if (!query_) query_ = ParseQuery(rawQuery_);
  return *query_;
}

std::string Request::FormValue(std::string_view key) {
  // The body is searched anew on each call rather than split into fields
  // once: a body of many tiny fields would otherwise cost many times its
  // own size.
  std::string value;
  if (!bodyTooLarge_ && (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") &&
      FindFormValue(headers_.Get("Content-Type"), body_, key, &value)) {
    return value;
  }
  if (const std::string* v = Query().First(key)) return *v;
  return {};
}

void Request::ForEachFormValue(std::string_view key,
                               const std::function<bool(std::string_view value)>& fn) {
  // The rest:: is needed because the member of the same name hides the free function. That
  // function also returns true when fn stops early, so the query is then not visited.
  if (!bodyTooLarge_ && (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") &&
      rest::ForEachFormValue(headers_.Get("Content-Type"), body_, key, fn)) {
    return;
  }
  ForEachQueryValue(rawQuery_, key, fn);
}

}  // namespace velmoria::rest
