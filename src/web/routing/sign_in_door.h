// The sign-in front door: with --users, every request but GET and HEAD of
// "/healthz" needs the credentials of a user of the password file (HTTP
// basic, see auth/sign_in.h) before it reaches the dispatcher, so unknown
// paths and redirects need them too. "/healthz" is open to every address
// and ignores any credentials sent with it.
//
// Answers of the door:
//   - absent credentials: 401 with `WWW-Authenticate: Basic
//     realm="Velmoria", charset="UTF-8"` and the error page "sign-in
//     required"; not logged;
//   - wrong ones (or a Basic header that does not decode): the same 401,
//     logged at Warning as `signIn("<name>"): wrong name or password` (the
//     name quoted, never the password);
//   - a client address in its failure block: 429 with `Retry-After: 60` and
//     the error page "too many failed sign-ins", without any check.
// Refusals are counted in the request metrics under the route "sign_in".
// Otherwise the request goes on with the user's name and editor right set
// (rest::Request::SetSignedIn).
//
// The password hash runs on a BlockingPool of the door's own (web/
// run_blocking.h), never on the I/O threads; verified credentials are
// cached, so a signed-in user's requests cost no hash.
//
// Thread safety: the returned handler may serve any number of requests at
// once. REQUIRES: `signIn` outlives it.
#ifndef VELMORIA_WEB_SIGN_IN_DOOR_H_
#define VELMORIA_WEB_SIGN_IN_DOOR_H_

#include "auth/sign_in.h"
#include "rest/http.h"

namespace velmoria::web {

rest::RawHTTPHandler RequireSignIn(auth::SignIn* signIn, rest::RawHTTPHandler next);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_SIGN_IN_DOOR_H_
