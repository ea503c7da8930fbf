// Drops every packet to or from a loopback port while it lives, closing
// nothing (as a power loss or a dropped NAT flow would): with a
// traffic-control ingress filter on the loopback device where the kernel
// has the drop action, else with a packet-filter table of its own. Needs
// root and tc (iproute2) or nft; ok() tells whether it took.
//
// Thread safety: used by one thread.
#ifndef VELMORIA_PG_TESTING_BLACKHOLE_H_
#define VELMORIA_PG_TESTING_BLACKHOLE_H_

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmoria::pg::testing {

// Runs a shell command quietly and returns its status.
inline int RunQuietly(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// True when this process may drop loopback packets (root, and tc or nft).
inline bool BlackholeAvailable() {
  return ::geteuid() == 0 && (RunQuietly("tc -V") == 0 || RunQuietly("nft -v") == 0);
}

class Blackhole {
 public:
  // `filter_only`: use only a packet-filter table of its own, leaving the
  // loopback device's ingress queue (which another test may be using)
  // alone.
  explicit Blackhole(int port, bool filter_only = false)
      : tag_(std::to_string(::getpid()) + "_" + std::to_string(port)) {
    const std::string p = std::to_string(port);
    prio_ = std::to_string(200 + (::getpid() + port) % 20000);
    had_ingress_ = RunQuietly("tc qdisc show dev lo ingress | grep -q ingress") == 0;
    if (filter_only) {
    } else if (had_ingress_ || RunQuietly("tc qdisc add dev lo handle ffff: ingress") == 0) {
      tc_ = RunQuietly("tc filter add dev lo parent ffff: protocol ip prio " + prio_ +
                " u32 match ip dport " + p + " 0xffff action drop") == 0 &&
            RunQuietly("tc filter add dev lo parent ffff: protocol ip prio " + prio_ +
                " u32 match ip sport " + p + " 0xffff action drop") == 0;
      if (!tc_) removeTc();
    }
    if (tc_) {
      how_ = "tc ingress filter";
      return;
    }
    const std::string table = "inet vmvanish_" + tag_;
    nft_ = RunQuietly("nft add table " + table) == 0 &&
           RunQuietly("nft add chain " + table + " in '{ type filter hook input priority 0; }'") == 0 &&
           RunQuietly("nft add rule " + table + " in tcp dport " + p + " drop") == 0 &&
           RunQuietly("nft add rule " + table + " in tcp sport " + p + " drop") == 0;
    if (nft_) how_ = "nft input rule";
  }
  ~Blackhole() { Lift(); }
  bool ok() const { return tc_ || nft_; }
  const char* how() const { return how_; }
  void Lift() {
    if (tc_) removeTc();
    if (nft_) RunQuietly("nft delete table inet vmvanish_" + tag_);
    tc_ = nft_ = false;
  }

 private:
  void removeTc() {
    RunQuietly("tc filter del dev lo parent ffff: protocol ip prio " + prio_);
    if (!had_ingress_) RunQuietly("tc qdisc del dev lo ingress");
  }

  std::string tag_, prio_;
  const char* how_ = "none";
  bool had_ingress_ = false;
  bool tc_ = false;
  bool nft_ = false;
};

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_BLACKHOLE_H_
