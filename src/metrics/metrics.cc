/*
 * Combines two sources into one text exposition. Counters and gauges live in a prometheus registry
 * and are updated through pointers kept when they are created, while histograms are
 * DurationHistogram objects outside the registry that Serialize turns into families itself.
 * Request counts take a longer path: Record adds to sharded atomics, and Serialize carries the
 * increase into the registry before collecting it. routesMu_ guards both the list of routes and
 * the record of what has already been carried over.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/process.h"

namespace velmoria::metrics {

namespace {

constexpr std::array<const char*, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// The position here is the first index of evaluations_ and the index of evaluationDuration_.
// "other" must stay last, because typeIndex falls back to the last entry.
constexpr std::array<const char*, kTypeLabels> kTypes = {"table", "progress", "ratio",
                                                         "bar",   "number",   "other"};
// Must keep the order of the Outcome enumerators: RecordEvaluation casts the enumerator straight
// to this index.
constexpr std::array<const char*, 4> kOutcomes = {"ok", "error", "too_large", "cancelled"};

size_t typeIndex(std::string_view type) {
  // Stops before the last entry, so a text that matches none of the first five, such as "pie",
  // yields 5, the index of "other".
  for (size_t i = 0; i + 1 < kTypes.size(); ++i) {
    if (type == kTypes[i]) return i;
  }
  return kTypes.size() - 1;
}

prometheus::MetricFamily histogramFamily(std::string name, std::string help) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Histogram;
  return f;
}

void addHistogram(prometheus::MetricFamily* f, const DurationHistogram& h,
                  std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.histogram = h.Collect();
  f->metric.push_back(std::move(m));
}

}  // namespace

void RouteMetrics::Record(int status, std::chrono::nanoseconds d) {
  // 404 / 100 gives 4, stored at index 3. The clamp keeps the index inside the array for odd
  // statuses: 999 counts as 5xx and 0 as 1xx.
  const int cls = std::clamp(status / 100, 1, 5);
  counted_[ThreadShard()].n[cls - 1].fetch_add(1, std::memory_order_relaxed);
  duration_.Observe(d);
}

// The registry owns the families and metrics registered below, so the raw pointers kept here are
// valid as long as registry_ is.
Metrics::Metrics() : registry_(std::make_unique<prometheus::Registry>()) {
  requests_ = &prometheus::BuildCounter()
                   .Name("velmoria_http_requests_total")
                   .Help("HTTP requests answered, by route and status class.")
                   .Register(*registry_);

  auto& evaluations = prometheus::BuildCounter()
                          .Name("velmoria_report_evaluations_total")
                          .Help("Report evaluations, by report type and outcome.")
                          .Register(*registry_);
  for (size_t t = 0; t < kTypes.size(); ++t) {
    for (size_t o = 0; o < kOutcomes.size(); ++o) {
      // Creating all 24 combinations up front exposes each at zero before its first evaluation,
      // and lets RecordEvaluation index the array without a lookup.
      evaluations_[t][o] = &evaluations.Add({{"type", kTypes[t]}, {"outcome", kOutcomes[o]}});
    }
  }

  auto& pool = prometheus::BuildGauge()
                   .Name("velmoria_pg_pool_connections")
                   .Help("PostgreSQL pool connections: open (in use or idle) and idle.")
                   .Register(*registry_);
  poolOpen_ = &pool.Add({{"state", "open"}});
  poolIdle_ = &pool.Add({{"state", "idle"}});
  poolWaiting_ = &prometheus::BuildGauge()
                      .Name("velmoria_pg_pool_waiting_queries")
                      .Help("Queries waiting for a pooled PostgreSQL connection.")
                      .Register(*registry_)
                      .Add({});

  auto& commits = prometheus::BuildCounter()
                      .Name("velmoria_store_commits_total")
                      .Help("Write transactions of the store file, committed (ok) or not (error).")
                      .Register(*registry_);
  // Index 0 is ok and 1 is error, the same mapping RecordStoreCommit uses.
  commits_[0] = &commits.Add({{"outcome", "ok"}});
  commits_[1] = &commits.Add({{"outcome", "error"}});

  startTime_ = &prometheus::BuildGauge()
                    .Name("process_start_time_seconds")
                    .Help("Start time of the process since the Unix epoch in seconds.")
                    .Register(*registry_)
                    .Add({});
  residentMemory_ = &prometheus::BuildGauge()
                         .Name("process_resident_memory_bytes")
                         .Help("Resident memory size in bytes.")
                         .Register(*registry_)
                         .Add({});
  if (std::optional<double> start = StartTimeSeconds()) {
    startTime_->Set(*start);
  } else {
    // Without a start time from the process, the moment this object is built stands in for it.
    startTime_->Set(std::chrono::duration<double>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  }
}

Metrics::~Metrics() = default;

RouteMetrics* Metrics::Route(std::string_view name) {
  // Covers the search and the insertion together, so two callers with the same new name get one
  // object, and Serialize cannot walk the list while it grows.
  std::lock_guard<std::mutex> lock(routesMu_);
  for (RouteMetrics& r : routes_) {
    if (r.name_ == name) return &r;
  }
  // Growing a deque at its end leaves existing elements in place, so pointers returned earlier
  // stay valid. A vector would have to move them, which the atomics inside do not allow.
  RouteMetrics& r = routes_.emplace_back();
  r.name_.assign(name);
  for (size_t c = 0; c < kStatusClasses.size(); ++c) {
    // All five classes are registered at once, so a new route shows zeros for the classes it has
    // not answered with yet.
    r.byClass_[c] = &requests_->Add({{"route", r.name_}, {"code", kStatusClasses[c]}});
  }
  return &r;
}

void Metrics::RecordEvaluation(std::string_view type, Outcome outcome,
                               std::chrono::nanoseconds d) {
  const size_t t = typeIndex(type);
  evaluations_[t][static_cast<size_t>(outcome)]->Increment();
  evaluationDuration_[t].Observe(d);
}

void Metrics::RecordPoolWait(std::chrono::nanoseconds d) { poolWait_.Observe(d); }

void Metrics::RecordStoreCommit(bool committed, std::chrono::nanoseconds d) {
  // Failed transactions are timed as well: both outcomes go into the same duration histogram.
  commits_[committed ? 0 : 1]->Increment();
  commitDuration_.Observe(d);
}

void Metrics::SetPoolState(int open, int idle, int waiting) {
  // The three gauges are set one after another, so a scrape running at the same time may see a mix
  // of old and new values.
  poolOpen_->Set(open);
  poolIdle_->Set(idle);
  poolWaiting_->Set(waiting);
}

std::string Metrics::Serialize() {
  // When no reading is available the gauge keeps its previous value.
  if (std::optional<int64_t> rss = ResidentMemoryBytes()) {
    residentMemory_->Set(static_cast<double>(*rss));
  }
  {
    // The requests counted since the last scrape go into the registry's
    // counters first.
    std::lock_guard<std::mutex> lock(routesMu_);
    for (RouteMetrics& r : routes_) {
      for (size_t c = 0; c < r.byClass_.size(); ++c) {
        uint64_t total = 0;
        for (const auto& sh : r.counted_) total += sh.n[c].load(std::memory_order_relaxed);
        // Registry counters can only be incremented, so just the difference is added: with a total
        // of 7 and 5 already published, it adds 2. Holding the lock across the comparison and the
        // update keeps two concurrent scrapes from adding the same 2 twice.
        if (total > r.published_[c]) {
          r.byClass_[c]->Increment(static_cast<double>(total - r.published_[c]));
          r.published_[c] = total;
        }
      }
    }
  }
  // Must follow the loop above, or the requests just counted would not show up until the next
  // scrape.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();

  auto requestDuration = histogramFamily("velmoria_http_request_duration_seconds",
                                         "Time from a request's dispatch to its handler's end, by route.");
  {
    std::lock_guard<std::mutex> lock(routesMu_);
    // Each route adds one labelled histogram to a single family, so the name, help and type are
    // given once for all routes.
    for (const RouteMetrics& r : routes_) {
      addHistogram(&requestDuration, r.duration_, {{"route", r.name_}});
    }
  }
  families.push_back(std::move(requestDuration));

  auto evaluationDuration = histogramFamily("velmoria_report_evaluation_duration_seconds",
                                            "Time to evaluate a report for its page, by report type.");
  for (size_t t = 0; t < kTypes.size(); ++t) {
    addHistogram(&evaluationDuration, evaluationDuration_[t], {{"type", kTypes[t]}});
  }
  families.push_back(std::move(evaluationDuration));

  auto poolWait = histogramFamily("velmoria_pg_pool_wait_duration_seconds",
                                  "Time a query waited for a pooled PostgreSQL connection.");
  addHistogram(&poolWait, poolWait_, {});
  families.push_back(std::move(poolWait));

  auto commitDuration = histogramFamily("velmoria_store_commit_duration_seconds",
                                        "Duration of the store file's write transactions.");
  addHistogram(&commitDuration, commitDuration_, {});
  families.push_back(std::move(commitDuration));

  // The histogram families were appended after the registry's own; sorting by name makes the order
  // of the text independent of where a family came from.
  std::sort(families.begin(), families.end(),
            [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) {
              return a.name < b.name;
            });
  return prometheus::TextSerializer().Serialize(families);
}

Metrics& Global() {
  // Initialization of the static is thread-safe. The object is never deleted, so pointers from
  // Route remain usable even while other statics are destroyed at exit.
  static Metrics* const metrics = new Metrics();
  return *metrics;
}

}  // namespace velmoria::metrics
