// The HTTP request and response-writer types that the server hands to every
// handler, and the handler form that the server and the router call.
//
// A handler fills a ResponseWriter (status, headers, body); the server sends
// the whole answer with a Content-Length after the handler returns, or, once
// the handler flushes, streams it (see ResponseWriter::Flush). A Request
// holds the parsed request line, the headers and the body that the server
// read, and lazily parses its query and form fields.
//
// Thread safety: a Request and a ResponseWriter belong to one request and are
// used by one coroutine at a time; they are not safe for concurrent use.
#ifndef VELMORIA_REST_HTTP_H_
#define VELMORIA_REST_HTTP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "rest/query.h"

namespace velmoria::rest {

// An ordered header set; names compare without regard to letter case.
//
// A set may begin with borrowed fields (Lead): a list that outlives the
// set and is shared by many of them, such as the headers the server puts on
// every answer, so that a request pays nothing to carry them. They read as
// the set's first fields; Set and Del act on them as on the set's own.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // At most this many borrowed fields.
  static constexpr size_t kMaxLead = 64;

  // Borrows `lead` as the set's first fields (a longer list than
  // kMaxLead is copied). REQUIRES: the set is empty and has borrowed none,
  // and *lead outlives the set unchanged.
  void Lead(const std::vector<Field>* lead);

  // The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values of `name` in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name` with `value` (which then comes last).
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Makes room for `n` fields of the set's own.
  void Reserve(size_t n) { fields_.reserve(n); }

  // Calls f(name, value) for each field in order.
  template <typename F>
  void ForEach(F&& f) const {
    if (lead_ != nullptr) {
      for (size_t i = 0; i < lead_->size(); ++i) {
        if ((leadOff_ >> i & 1) == 0) f((*lead_)[i].first, (*lead_)[i].second);
      }
    }
    for (const Field& field : fields_) f(field.first, field.second);
  }
  bool empty() const;

 private:
  const std::vector<Field>* lead_ = nullptr;
  uint64_t leadOff_ = 0;  // bit i: borrowed field i is removed
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

class ResponseWriter;

// Where a streamed response goes: implemented by the HTTP server for the
// connection of one request. See ResponseWriter::Flush.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends what `w` holds: the first call sends the status line and headers
  // (with chunked transfer coding) and then the body written so far as one
  // chunk; later calls send the body written since as one chunk. The body
  // sent is removed from `w`. False when the client can no longer be
  // written to.
  virtual boost::asio::awaitable<bool> Send(ResponseWriter& w) = 0;
};

// The response of one request. By default it is built in memory and sent
// whole; a handler that produces a large body may stream it with Flush.
class ResponseWriter {
 public:
  // The response header set. Content-Length, Transfer-Encoding and
  // Connection are the server's own: a handler's values for them are not
  // sent. A Date set by the handler is sent in place of the server's.
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // Sets the status code. Only the first call counts (a later call is
  // ignored), as the status line is written once.
  void WriteHeader(int status) {
    if (!status_) status_ = status;
  }

  // Appends to the body; the status becomes 200 if none was set.
  void Write(std::string_view bytes) {
    if (!status_) status_ = 200;
    ownBody();
    body_.append(bytes);
  }

  // Makes `page` the whole body, in place of what was written, without
  // copying it: for a page that is kept and sent to many clients. The
  // status becomes 200 if none was set. A later Write or MutableBody copies
  // it into the writer's own body first. REQUIRES: `page` is not null; the
  // string it points to does not change.
  void SetSharedBody(std::shared_ptr<const std::string> page) {
    if (!status_) status_ = 200;
    body_.clear();
    shared_ = std::move(page);
  }

  // The status code; 200 when the handler set none.
  int Status() const { return status_ ? *status_ : 200; }
  bool StatusWritten() const { return status_.has_value(); }

  const std::string& Body() const { return shared_ ? *shared_ : body_; }
  std::string& MutableBody() {
    ownBody();
    return body_;
  }

  // Streaming. Flush sends the status, the headers and the body written so
  // far, and from then on the response is sent with chunked transfer coding:
  // each Flush sends what was written since as one chunk, and after the
  // handler returns the server sends the rest and the terminating chunk.
  // Returns false once the client can no longer be written to; the handler
  // should stop producing then. Without a sink (a writer not attached to a
  // connection, as in tests that call a handler directly) Flush keeps the
  // body in memory and returns true.
  boost::asio::awaitable<bool> Flush() {
    if (!status_) status_ = 200;
    if (!sink_) co_return true;
    streaming_ = true;
    co_return co_await sink_->Send(*this);
  }
  // True once Flush has sent the head to the client.
  bool Streaming() const { return streaming_; }
  // Ends a streamed response as failed: the server closes the connection
  // without the terminating chunk, so the client sees an incomplete body
  // rather than a short one that looks whole.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  // Set by the server before the handler runs.
  void SetSink(StreamSink* sink) { sink_ = sink; }

 private:
  // A shared body becomes the writer's own copy before it is changed.
  void ownBody() {
    if (shared_) {
      body_.assign(*shared_);
      shared_.reset();
    }
  }

  std::optional<int> status_;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body, when set by SetSharedBody
  StreamSink* sink_ = nullptr;
  bool streaming_ = false;
  bool aborted_ = false;
};

// One parsed request.
class Request {
 public:
  Request() = default;

  // Fills *out from a request line. `target` is the request target as sent:
  // origin form ("/path?query"), absolute form ("http://host/path?query") or
  // "*". `version` is 10 or 11. Fails for a target of another form or whose
  // path holds a malformed percent escape.
  static Error Parse(std::string method, std::string target, int version,
                     Request* out);

  const std::string& Method() const { return method_; }
  // The request target as sent.
  const std::string& Target() const { return target_; }
  // The path with percent escapes resolved; empty for the target "*".
  const std::string& Path() const { return path_; }
  // Everything after the first "?" of the target, as sent.
  const std::string& RawQuery() const { return rawQuery_; }
  bool HasQuery() const { return hasQuery_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }
  // Set by the server when the body was larger than its bound and was not
  // read; form fields of the body then count as empty.
  void SetBodyTooLarge() { bodyTooLarge_ = true; }
  bool BodyTooLarge() const { return bodyTooLarge_; }

  // "address:port" of the client, when known.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }

  // The query parsed by the query rules (cached after the first call).
  const QueryValues& Query();

  // The first value of the form field `key`: fields of an
  // application/x-www-form-urlencoded or multipart/form-data body (POST, PUT
  // and PATCH) come before the parameters of the query; empty text when
  // absent or when the body could not be read or parsed. Each call searches
  // the body; memory does not grow with the number of its fields.
  std::string FormValue(std::string_view key);
  // Calls fn(value) for each value of the repeated form field `key`, in
  // order: the body's when it holds the field at all (under the rules of
  // FormValue), else the query's; stops early when fn returns false. Only
  // the values handed to fn are ever held, one at a time.
  void ForEachFormValue(std::string_view key,
                        const std::function<bool(std::string_view value)>& fn);

  // Fired by the server when the client's connection closes (or fails)
  // while this request is being handled; never null. Work done for the
  // request (waiting for a pooled connection, a running query) registers on
  // it to stop early.
  const std::shared_ptr<CancelToken>& ClientGone() const { return clientGone_; }

  // Who sent the request, as the sign-in front door established it before
  // routing: the signed-in user's name (empty while sign-in is off), and
  // whether the sender may change reports and dashboards (the editor right;
  // everybody may while sign-in is off). Handlers record the name with the
  // changes they make.
  const std::string& SignedInName() const { return signedInName_; }
  bool MayChange() const { return mayChange_; }
  void SetSignedIn(std::string name, bool mayChange) {
    signedInName_ = std::move(name);
    mayChange_ = mayChange;
  }

  // Path variables set by the router for the matched route.
  const std::map<std::string, std::string, std::less<>>& Vars() const {
    return vars_;
  }
  void SetVars(std::map<std::string, std::string, std::less<>> vars) {
    vars_ = std::move(vars);
  }
  void ClearVars() { vars_.clear(); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  bool hasQuery_ = false;
  int version_ = 11;
  Headers headers_;
  std::string body_;
  bool bodyTooLarge_ = false;
  std::string remoteAddr_;
  std::string signedInName_;
  bool mayChange_ = true;
  std::optional<QueryValues> query_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::shared_ptr<CancelToken> clientGone_ = std::make_shared<CancelToken>();
};

// The handler form that the server and the router call. The writer and the
// request live until the returned coroutine completes. An exception that
// escapes the handler ends the request: the server writes a diagnostic to
// standard error and closes the connection without an answer.
using RawHTTPHandler =
    std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace velmoria::rest

#endif  // VELMORIA_REST_HTTP_H_
