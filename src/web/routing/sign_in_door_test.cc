// The sign-in front door on a real server with a single I/O thread: a
// password hash in progress never holds up the other connections.
#include "web/routing/sign_in_door.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "web/server/server.h"
#include "web/server/test_client.h"
#include "auth/test_basic.h"

namespace velmoria::web {
namespace {

using auth::testing::Base64;

using testing::Conn;
using testing::Fetch;
using testing::Response;

std::string request(std::string_view userPass) {
  return "GET /who HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic " + Base64(userPass) +
         "\r\n\r\n";
}

// A bcrypt hash of `password` at `cost`, made with the system's crypt.
std::string bcrypt(const char* password, unsigned long cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_r(password, setting, &data);
}

TEST(SignInDoor, AHashInProgressDoesNotHoldUpOtherConnections) {
  std::vector<auth::PasswordEntry> users = {{"quick", bcrypt("q", 4)}, {"slow", bcrypt("s", 12)}};
  const std::vector<std::string> editors = {"slow"};
  auto signIn = auth::SignIn::Create(std::move(users), editors, "users");
  ASSERT_TRUE(signIn.error.ok());
  Server server(RequireSignIn(signIn.value.get(),
                              [](rest::ResponseWriter& w, rest::Request& r)
                                  -> boost::asio::awaitable<void> {
                                w.Write(r.SignedInName() + (r.MayChange() ? " editor" : " viewer"));
                                co_return;
                              }),
                ServerOptions{.ioThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&server] { (void)server.Serve(); });

  // The quick user signs in once; from then on the cache answers.
  Conn quick(server.Port());
  ASSERT_TRUE(quick.ok());
  Response res;
  ASSERT_TRUE(quick.Send(request("quick:q")) && quick.Read(&res));
  EXPECT_EQ(res.body, "quick viewer");

  // The slow user's check takes a bcrypt of cost 12 (a quarter of a second
  // or more). Its request is sent first; the quick user's requests, one at
  // a time on one connection (tens of microseconds each), go on being
  // answered meanwhile. Had the hash run on the only I/O thread, only the
  // few answered before the server took up the slow request would have
  // been (a handful, measured).
  std::atomic<bool> slowDone{false};
  auto slow = std::async(std::launch::async, [&] {
    Response r;
    const bool ok = Fetch(server.Port(), request("slow:s"), &r);
    slowDone = true;
    return ok ? r.body : std::string("no answer");
  });
  int answeredMeanwhile = 0;
  while (!slowDone) {
    ASSERT_TRUE(quick.Send(request("quick:q")) && quick.Read(&res));
    ASSERT_EQ(res.body, "quick viewer");
    if (!slowDone) ++answeredMeanwhile;
  }
  EXPECT_EQ(slow.get(), "slow editor");
  EXPECT_GE(answeredMeanwhile, 100);

  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace velmoria::web
