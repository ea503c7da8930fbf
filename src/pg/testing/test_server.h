// PostgreSQL servers for tests.
//
// TestConninfo gives the connection string of the shared test server: the
// one the test driver exports in VELMORIA_TEST_PQ or, when that is not set,
// a private cluster started once for this process and stopped at its exit.
//
// PrivateCluster starts and stops a cluster of its own (for tests that
// restart the server), through scripts/pg-cluster.sh.
//
// Thread safety: TestConninfo may be called from any thread; a
// PrivateCluster is used by one thread.
#ifndef VELMORIA_PG_TESTING_TEST_SERVER_H_
#define VELMORIA_PG_TESTING_TEST_SERVER_H_

#include <string>

#include "base/error.h"

namespace velmoria::pg::testing {

// Aborts the test binary with a message when no server can be had.
const std::string& TestConninfo();

// A cluster in a fresh temporary folder on a free loopback port; removed
// (stopped and deleted) by the destructor, or by a watcher process once the
// test process is gone without running it (crash, kill).
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  Error Start();  // creates the cluster on first start
  Error Stop();
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::string conninfo_;
  bool watched_ = false;
};

// Runs `sql` on a plain blocking connection of its own (not pooled) and
// returns the first column of the first row as text ("" when none).
Result<std::string> QueryOne(const std::string& conninfo, const std::string& sql);

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_TEST_SERVER_H_
