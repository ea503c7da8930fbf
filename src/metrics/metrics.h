// The service's metrics and their text exposition.
//
// Every series has labels from a fixed set: route names given by the route
// table, the five report types plus "other", fixed outcome words. Nothing a
// client sends (a path, a report name) ever becomes a label value, so the
// number of series cannot grow with traffic.
//
// Recording is lock-free: a route's counters and histogram are created once
// when the route table is built, and the request path only adds to atomics
// through the pointers kept then. Gauges that describe a state (the pool,
// the process) are read when a scrape asks for them.
//
// Names:
//   velmoria_http_requests_total{route,code}            counter
//   velmoria_http_request_duration_seconds{route}       histogram
//   velmoria_report_evaluations_total{type,outcome}     counter
//   velmoria_report_evaluation_duration_seconds{type}   histogram
//   velmoria_pg_pool_connections{state}                 gauge (open, idle)
//   velmoria_pg_pool_waiting_queries                    gauge
//   velmoria_pg_pool_wait_duration_seconds              histogram
//   velmoria_store_commits_total{outcome}               counter (ok, error)
//   velmoria_store_commit_duration_seconds              histogram
//   process_start_time_seconds                          gauge
//   process_resident_memory_bytes                       gauge
//
// Thread safety: Route is for set-up; every other member may be called
// concurrently from any thread.
#ifndef VELMORIA_METRICS_METRICS_H_
#define VELMORIA_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/histogram.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace velmoria::metrics {

// The counters and duration histogram of one route.
class RouteMetrics {
 public:
  // Counts one answered request with status `status` that took `d`.
  void Record(int status, std::chrono::nanoseconds d);

 private:
  friend class Metrics;
  std::string name_;
  // Requests by status class (1xx to 5xx), counted in shards by thread
  // (see DurationHistogram) and carried into the registry's counters, of
  // which `published_` holds the part already added, when serialized.
  std::array<prometheus::Counter*, 5> byClass_{};
  struct alignas(64) ClassCounts {
    std::array<std::atomic<uint64_t>, 5> n{};
  };
  std::array<ClassCounts, kCounterShards> counted_{};
  std::array<uint64_t, 5> published_{};  // protected by Metrics::routesMu_
  DurationHistogram duration_;
};

// How an evaluation of a report ended.
enum class Outcome { kOk, kError, kTooLarge, kCancelled };

// The values of the evaluations' `type` label: the report types and "other".
inline constexpr size_t kTypeLabels = 6;

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The metrics of the route called `name` (created on first use; the same
  // object for the same name). The pointer lives as long as this object.
  // For set-up: takes a lock.
  RouteMetrics* Route(std::string_view name);

  // One evaluation of a report of type `type` ("table", "progress",
  // "ratio", "bar", "number"; any other text counts as "other").
  void RecordEvaluation(std::string_view type, Outcome outcome,
                        std::chrono::nanoseconds d);
  // Time a query waited for a pooled connection.
  void RecordPoolWait(std::chrono::nanoseconds d);
  // One write transaction of the store, committed or not.
  void RecordStoreCommit(bool committed, std::chrono::nanoseconds d);
  // The pool's state, set just before a scrape.
  void SetPoolState(int open, int idle, int waiting);

  // Every metric in the text exposition format (version 0.0.4); reads the
  // process's resident memory first.
  std::string Serialize();

 private:
  std::unique_ptr<prometheus::Registry> registry_;

  std::mutex routesMu_;
  std::deque<RouteMetrics> routes_;  // protected by routesMu_ (growth only)
  prometheus::Family<prometheus::Counter>* requests_;

  // [type][outcome]; types: table, progress, ratio, bar, number, other.
  std::array<std::array<prometheus::Counter*, 4>, kTypeLabels> evaluations_{};
  std::array<DurationHistogram, kTypeLabels> evaluationDuration_;

  prometheus::Gauge* poolOpen_;
  prometheus::Gauge* poolIdle_;
  prometheus::Gauge* poolWaiting_;
  DurationHistogram poolWait_;

  std::array<prometheus::Counter*, 2> commits_{};  // ok, error
  DurationHistogram commitDuration_;

  prometheus::Gauge* startTime_;
  prometheus::Gauge* residentMemory_;
};

// The process-wide metrics.
Metrics& Global();

// The Content-Type of Serialize's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A clock reading for durations (steady, no system call on Linux).
inline std::chrono::steady_clock::time_point Now() {
  return std::chrono::steady_clock::now();
}

}  // namespace velmoria::metrics

#endif  // VELMORIA_METRICS_METRICS_H_
