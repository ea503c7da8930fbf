/*
 * Turns a connection string into the parallel keyword and value lists a connection is opened with.
 * libpq parses the string, the settings it gives are copied out, and network defaults follow for
 * keywords it left out. The date style joins the string's own options during the copy, or forms a
 * separate entry at the end.
 */
#include "pg/conn_options.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

namespace velmoria::pg {

namespace {

constexpr char kIsoOption[] = "-c DateStyle=ISO";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<ConnOptions> OptionsFor(const std::string& conninfo, bool iso_option) {
  ConnOptions p;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    // libpq leaves the message null when it ran out of memory. The text is copied here, before it
    // is freed.
    Error e = Error::New(trimmed(err ? err : "out of memory"));
    if (err) PQfreemem(err);
    return {p, e};
  }
  const std::pair<const char*, std::string> defaults[] = {
      {"connect_timeout", std::to_string(kConnectTimeoutSeconds)},
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(kKeepalivesIdleSeconds)},
      {"keepalives_interval", std::to_string(kKeepalivesIntervalSeconds)},
      {"keepalives_count", std::to_string(kKeepalivesCount)},
      {"tcp_user_timeout", std::to_string(kTcpUserTimeoutMs)},
  };
  bool given[std::size(defaults)] = {};
  bool options_given = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // A null value means the string did not set this keyword. An empty one still counts as given
    // and keeps the default out.
    if (o->val == nullptr) continue;
    for (size_t i = 0; i < std::size(defaults); ++i) {
      if (std::string_view(o->keyword) == defaults[i].first) given[i] = true;
    }
    std::string value = o->val;
    if (iso_option && std::string_view(o->keyword) == "options") {
      options_given = true;
      // Last one wins: the string's own DateStyle gives way to ISO.
      value += value.empty() ? kIsoOption : std::string(" ") + kIsoOption;
    }
    p.keys.emplace_back(o->keyword);
    p.values.push_back(std::move(value));
  }
  PQconninfoFree(opts);
  for (size_t i = 0; i < std::size(defaults); ++i) {
    if (given[i]) continue;
    p.keys.emplace_back(defaults[i].first);
    p.values.push_back(defaults[i].second);
  }
  if (iso_option && !options_given) {
    // A string without options takes PGOPTIONS; it is kept in front.
    const char* env = std::getenv("PGOPTIONS");
    // An explicit options entry makes libpq ignore PGOPTIONS, hence the merge: "-c geqo=off"
    // becomes "-c geqo=off -c DateStyle=ISO".
    std::string value = env && *env ? std::string(env) + " " + kIsoOption : kIsoOption;
    p.keys.emplace_back("options");
    p.values.push_back(std::move(value));
  }
  return {std::move(p), Error()};
}

}  // namespace velmoria::pg
