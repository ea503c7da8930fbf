#include "web/routing/sign_in_door.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/cores.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "rest/context.h"
#include "web/handlers/handlers.h"
#include "web/handlers/run_blocking.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using Kind = auth::SignIn::Outcome::Kind;

// Threads for password hashes: half the cores, so that a flood of sign-in
// attempts leaves the other half to the pages.
BlockingPool& hashPool() {
  static BlockingPool pool(std::max(1u, UsableCores() / 2));
  return pool;
}

struct Door {
  auth::SignIn* signIn;
  rest::RawHTTPHandler next;
  metrics::RouteMetrics* refused;
};

bool openPath(const rest::Request& r) {
  return (r.Method() == "GET" || r.Method() == "HEAD") && r.Path() == "/healthz";
}

// The rest of a request that did not sign in from the cache: the hash, when
// it needs one, then the answer.
awaitable<void> finish(const Door& door, std::variant<auth::SignIn::Outcome, auth::SignIn::Pending> first,
                       rest::ResponseWriter& w, rest::Request& r) {
  const auto started = metrics::Now();
  auth::SignIn::Outcome outcome;
  if (auto* pending = std::get_if<auth::SignIn::Pending>(&first)) {
    outcome = co_await RunBlockingOn(&hashPool(), [&door, pending] {
      return door.signIn->Finish(std::move(*pending));
    });
  } else {
    outcome = std::move(std::get<auth::SignIn::Outcome>(first));
  }
  rest::Context ctx(w, r);
  switch (outcome.kind) {
    case Kind::kSignedIn:
      r.SetSignedIn(outcome.user->name, outcome.user->editor);
      co_await door.next(w, r);
      co_return;
    case Kind::kTooMany:
      w.Header().Set("Retry-After", "60");
      renderError(ctx, 429, "too many failed sign-ins");
      break;
    case Kind::kWrong:
      logger::Log()->Warning("signIn(%q): wrong name or password", outcome.name);
      [[fallthrough]];
    case Kind::kAbsent:
      w.Header().Set("WWW-Authenticate", "Basic realm=\"Velmoria\", charset=\"UTF-8\"");
      renderError(ctx, 401, "sign-in required");
      break;
  }
  door.refused->Record(w.Status(), metrics::Now() - started);
}

}  // namespace

rest::RawHTTPHandler RequireSignIn(auth::SignIn* signIn, rest::RawHTTPHandler next) {
  auto door = std::make_shared<const Door>(
      Door{signIn, std::move(next), metrics::Global().Route("sign_in")});
  // Not a coroutine: a request signed in from the cache (every request of a
  // signed-in user but the first) goes straight on, costing no frame here.
  return [door](rest::ResponseWriter& w, rest::Request& r) -> awaitable<void> {
    if (openPath(r)) return door->next(w, r);
    std::optional<std::string_view> header;
    if (r.Header().Has("Authorization")) header = r.Header().Get("Authorization");
    auto first = door->signIn->Start(header, auth::ClientAddress(r.RemoteAddr()));
    if (auto* done = std::get_if<auth::SignIn::Outcome>(&first);
        done != nullptr && done->kind == Kind::kSignedIn) {
      r.SetSignedIn(done->user->name, done->user->editor);
      return door->next(w, r);
    }
    return finish(*door, std::move(first), w, r);
  };
}

}  // namespace velmoria::web
