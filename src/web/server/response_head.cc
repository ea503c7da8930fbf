#include "web/server/response_head.h"

#include <cstdio>
#include <ctime>

#include <boost/beast/http/status.hpp>

namespace velmoria::web {

namespace http = boost::beast::http;

namespace {

// The Date header value of the current second, formatted once per second
// per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t last = -1;
  thread_local char buf[64];
  thread_local int len = 0;
  time_t now = std::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return {buf, static_cast<size_t>(len)};
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && rest::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The content type of a body whose handler set none.
std::string_view sniffContentType(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlStarts[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<TITLE", "<SCRIPT", "<!--",
      "<DIV", "<TABLE", "<H1", "<P", "<A", "<BR", "<IFRAME", "<STYLE", "<FONT", "<B"};
  for (std::string_view p : kHtmlStarts) {
    if (startsWithFold(s, p) && s.size() > p.size() &&
        (s[p.size()] == ' ' || s[p.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : body.substr(0, 512)) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) ||
        c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// Appends `value` with each CR, LF and NUL made a blank (a value never
// ends the header or starts another); the runs between them are appended
// whole.
void appendSanitized(std::string* out, std::string_view value) {
  // The common case, a clean value, is three quick scans and one append.
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos &&
      value.find('\0') == std::string_view::npos) {
    out->append(value);
    return;
  }
  size_t from = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' || c == '\n' || c == '\0') {
      out->append(value.substr(from, i - from));
      out->push_back(' ');
      from = i + 1;
    }
  }
  out->append(value.substr(from));
}

}  // namespace

bool BodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

void SerializeHead(const rest::ResponseWriter& w, int version, bool keepAlive,
                   Framing framing, std::string* out, size_t extra) {
  int status = w.Status();
  if (status < 100 || status > 999) status = 500;
  out->clear();
  // The fields, with room for the status line, the server's own fields
  // and `extra`: the head grows once.
  size_t need = 160 + extra;
  w.Header().ForEach([&](std::string_view name, std::string_view value) {
    need += name.size() + value.size() + 4;
  });
  out->reserve(need);
  out->append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out->append(std::to_string(status));
  out->push_back(' ');
  out->append(http::obsolete_reason(static_cast<http::status>(status)));
  out->append("\r\n");
  bool hasType = false;
  bool hasDate = false;
  w.Header().ForEach([&](std::string_view name, std::string_view value) {
    if (!validHeaderName(name) || rest::EqualFold(name, "Content-Length") ||
        rest::EqualFold(name, "Connection") || rest::EqualFold(name, "Transfer-Encoding")) {
      return;
    }
    hasType |= rest::EqualFold(name, "Content-Type");
    // A handler may set its own Date (the JSON answers use RFC 3339 form);
    // the server's HTTP-date is only the default.
    hasDate |= rest::EqualFold(name, "Date");
    out->append(name);
    out->append(": ");
    appendSanitized(out, value);
    out->append("\r\n");
  });
  const std::string& body = w.Body();
  if (!hasType && !body.empty() && BodyAllowed(status)) {
    out->append("Content-Type: ");
    out->append(sniffContentType(body));
    out->append("\r\n");
  }
  if (!hasDate) {
    out->append("Date: ");
    out->append(httpDate());
    out->append("\r\n");
  }
  if (BodyAllowed(status)) {
    if (framing == Framing::kLength) {
      out->append("Content-Length: ");
      out->append(std::to_string(body.size()));
      out->append("\r\n");
    } else if (framing == Framing::kChunked) {
      out->append("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!keepAlive) {
    out->append("Connection: close\r\n");
  } else if (version == 10) {
    out->append("Connection: keep-alive\r\n");
  }
  out->append("\r\n");
}

std::string PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " +
         std::string(httpDate()) + "\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace velmoria::web
