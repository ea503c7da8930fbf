// Query-string and path text rules shared by the request context, the router
// and the form-body reader.
//
// Query rules: the raw query (everything after the first "?" of the request
// target) is split at every "&" and every ";"; empty pieces are skipped. Each
// piece is split at its first "=" into key and value (no "=" means an empty
// value). Key and value are unescaped ("+" is a blank, "%XX" is that byte).
// A piece in which either has a malformed escape is left out and the parse
// as a whole reports a failure; the other pieces are still collected. The
// values of a key stay in the order of their pieces.
//
// Thread safety: all functions are pure; QueryValues is a plain value.
#ifndef VELMORIA_REST_QUERY_H_
#define VELMORIA_REST_QUERY_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoria::rest {

// The parsed pieces of a query in their order, plus whether any piece was
// malformed.
class QueryValues {
 public:
  // The first value of `key`, or nullptr when the key is absent.
  const std::string* First(std::string_view key) const;
  // All values of `key` in their order; empty when absent.
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const { return First(key) != nullptr; }

  // The pieces in query order, as (key, value) pairs.
  const std::vector<std::pair<std::string, std::string>>& Pairs() const {
    return pairs_;
  }
  // True when at least one piece had a malformed escape (and was left out).
  bool failed() const { return failed_; }

  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  void MarkFailed() { failed_ = true; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  bool failed_ = false;
};

// Calls fn(value) for each value of `key` in `raw`, in query order, by the
// query rules above, without collecting the other pieces; stops early when
// fn returns false. Malformed pieces are passed over.
void ForEachQueryValue(std::string_view raw, std::string_view key,
                       const std::function<bool(std::string_view value)>& fn);

// Parses `raw` by the query rules above.
QueryValues ParseQuery(std::string_view raw);

// Finds the first value of `key` in `raw` by the query rules above (a
// malformed piece is passed over) without collecting the other pieces.
// False when no well-formed piece has that key.
bool FindQueryValue(std::string_view raw, std::string_view key, std::string* out);

// Unescapes one query component: "+" becomes a blank, "%XX" the byte XX.
// Returns false (and leaves *out unspecified) on a malformed escape.
bool QueryUnescape(std::string_view in, std::string* out);

// Unescapes a URL path: "%XX" becomes the byte XX; "+" stays as it is.
// Returns false on a malformed escape.
bool PathUnescape(std::string_view in, std::string* out);

// Escapes a decoded path for use in a Location header: unreserved
// characters, "/" and the characters that may stand in a path segment
// unescaped stay; every other byte becomes "%XX" (upper-case hex).
std::string EscapePath(std::string_view path);

// Appends one query component form-encoded: ASCII letters, digits and
// "-_.~" as they are, a blank as "+", every other byte as "%XX" (upper-case
// hexadecimal).
void AppendQueryEscaped(std::string* out, std::string_view s);

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_QUERY_H_
