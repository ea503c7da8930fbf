#include "pg/testing/test_server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/testing/ports.h"

#ifndef VELMORIA_SOURCE_DIR
#error "VELMORIA_SOURCE_DIR must name the project root"
#endif

namespace velmoria::pg::testing {

namespace {

// Runs a command and returns its standard output; error on failure.
Result<std::string> runCommand(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", Error::New("cannot run: " + cmd)};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return {out, Error::New("command failed: " + cmd)};
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, Error()};
}

std::string script() {
  return std::string(VELMORIA_SOURCE_DIR) + "/scripts/pg-cluster.sh";
}

PrivateCluster* shared_cluster = nullptr;

void stopShared() {
  delete shared_cluster;
  shared_cluster = nullptr;
}

}  // namespace

const std::string& TestConninfo() {
  static std::once_flag once;
  static std::string conninfo;
  std::call_once(once, [] {
    if (const char* env = std::getenv("VELMORIA_TEST_PQ"); env && *env) {
      conninfo = env;
      return;
    }
    shared_cluster = new PrivateCluster();
    Error err = shared_cluster->Start();
    if (err) {
      std::fprintf(stderr, "no test PostgreSQL: %s\n", err.message().c_str());
      std::abort();
    }
    conninfo = shared_cluster->conninfo();
    std::atexit(stopShared);
  });
  return conninfo;
}

PrivateCluster::PrivateCluster() {
  char tmpl[] = "/tmp/velmoria-pg-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
}

PrivateCluster::~PrivateCluster() {
  if (dir_.empty()) return;
  (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error PrivateCluster::Start() {
  if (dir_.empty()) return Error::New("cannot make a temporary folder");
  if (!watched_) {
    // A test process that crashes or is killed never runs its destructors:
    // a watcher stops and removes the cluster once this process is gone. It
    // is running before the cluster starts, and stops it twice, the second
    // time after a start that was still under way has surely finished.
    watched_ = true;
    std::string stop = script() + " stop " + dir_;
    std::string watch = "nohup sh -c 'while kill -0 " + std::to_string(::getpid()) +
                        " 2>/dev/null; do sleep 1; done; if [ -d " + dir_ + " ]; then " + stop +
                        "; sleep 30; " + stop + "; rm -rf " + dir_ +
                        "; fi' </dev/null >/dev/null 2>&1 &";
    if (std::system(watch.c_str()) != 0) return Error::New("cannot start the cluster watcher");
  }
  // The port is picked at the first start and kept for restarts. Another
  // process may take a picked port before the server binds it; the start
  // then fails with "Address already in use" and is made again on another
  // port. A start counts only when the server that answers on the port is
  // this cluster's own (its data directory is ours).
  Error failure;
  auto attempt = [&](int port) {
    Result<std::string> r = runCommand(script() + " start " + dir_ + " " +
                                       std::to_string(port) + " 2>&1");
    if (r.error) {
      failure = Error::New(r.error.message() + "\n" + r.value);
      return r.value.find("Address already in use") != std::string::npos
                 ? velmoria::testing::PortAttempt::kPortTaken
                 : velmoria::testing::PortAttempt::kFailed;
    }
    Result<std::string> data = QueryOne(r.value, "SHOW data_directory");
    if (data.error || data.value != dir_ + "/data") {
      failure = Error::New("the server on port " + std::to_string(port) +
                           " is not this cluster's: " + data.value + data.error.message());
      return velmoria::testing::PortAttempt::kFailed;
    }
    conninfo_ = r.value;
    return velmoria::testing::PortAttempt::kReady;
  };
  if (port_ != 0) {
    return attempt(port_) == velmoria::testing::PortAttempt::kReady ? Error() : failure;
  }
  port_ = velmoria::testing::StartOnFreePort(attempt);
  return port_ != 0 ? Error() : failure;
}

Error PrivateCluster::Stop() {
  Result<std::string> r = runCommand(script() + " stop " + dir_ + " 2>&1");
  return r.error;
}

Result<std::string> QueryOne(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return {"", Error::New(msg)};
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  Result<std::string> out;
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    out.error = Error::New(PQresultErrorMessage(r));
  } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
    out.value = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

}  // namespace velmoria::pg::testing
