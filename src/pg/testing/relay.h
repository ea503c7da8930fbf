// A TCP relay on the loopback address for tests: connections to its port
// are passed on, byte for byte, to a target port on 127.0.0.1. CutClients
// cuts only the client side of every connection relayed so far (as a NAT
// reset or a failed keepalive does): the client sees its connection
// reset, while the server's side stays open and whatever the server sends
// is read and thrown away, so the server never notices.
//
// Thread safety: CutClients and port may be called from any thread; the
// relay runs on a thread of its own until destroyed.
#ifndef VELMORIA_PG_TESTING_RELAY_H_
#define VELMORIA_PG_TESTING_RELAY_H_

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmoria::pg::testing {

class Relay {
 public:
  explicit Relay(int target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }  // 0 when the relay could not start
  void CutClients();

 private:
  struct Pair {
    int client;  // -1 once cut
    int server;
  };
  void run();
  void wake();

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool stop_ = false;       // protected by mu_
  bool cut_ = false;        // protected by mu_: cut at the next turn
  std::vector<Pair> pairs_;  // used by the relay's thread only
  std::thread thread_;
};

// The port of a libpq connection string (5432 when it names none).
int PortOf(const std::string& conninfo);

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_RELAY_H_
