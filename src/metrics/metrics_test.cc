/*
 * Records known values and reads them back, either from a histogram's Collect or from the text
 * Serialize returns. The samples helper turns that text into a map keyed by each series exactly as
 * printed, so the keys in the tests must match the printed label order: code comes before route,
 * although Route passes them the other way round. Each test builds its own Metrics or
 * DurationHistogram instead of using Global, so counts do not carry over between tests.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/process.h"

namespace velmoria::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The samples of an exposition text: "name{labels}" -> value. Fails the test
// on a line that is neither a comment nor "series value".
std::map<std::string, double> samples(const std::string& text) {
  // Indexing this map with a missing key yields 0, so a check that a series exists or is absent
  // has to use count.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value would stay part of the
    // key.
    const size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    // EXPECT_NE records the failure but does not stop the function. Without the skip, npos + 1
    // would wrap to 0 and stod would be handed the whole line.
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(DurationHistogram, BoundsAreInclusiveAndBucketsCumulative) {
  DurationHistogram h;
  h.Observe(microseconds(500));   // exactly the first bound: le="0.0005"
  h.Observe(microseconds(501));   // just above: le="0.001"
  h.Observe(milliseconds(3));     // le="0.005"
  h.Observe(std::chrono::seconds(60));  // past the last bound: +Inf only
  h.Observe(nanoseconds(-5));     // a clock step backwards counts as zero
  auto c = h.Collect();
  ASSERT_EQ(c.bucket.size(), kDurationBounds.size() + 1);
  EXPECT_EQ(c.bucket[0].cumulative_count, 2u);  // 500us and the negative one
  // The two from the first bucket plus the 501 us observation.
  EXPECT_EQ(c.bucket[1].cumulative_count, 3u);
  // Nothing lies between 1 and 2.5 ms, so the cumulative count repeats; the 3 ms observation joins
  // at the 5 ms bound in the next bucket.
  EXPECT_EQ(c.bucket[2].cumulative_count, 3u);
  EXPECT_EQ(c.bucket[3].cumulative_count, 4u);
  // The 10 s bucket still lacks the 60 s observation, which appears only in the +Inf bucket after
  // it.
  EXPECT_EQ(c.bucket[kDurationBounds.size() - 1].cumulative_count, 4u);
  EXPECT_TRUE(std::isinf(c.bucket.back().upper_bound));
  EXPECT_EQ(c.bucket.back().cumulative_count, 5u);
  EXPECT_EQ(c.sample_count, 5u);
  // The negative duration adds nothing to the sum, which comes to 60.004001 s.
  EXPECT_NEAR(c.sample_sum, 0.0005 + 0.000501 + 0.003 + 60, 1e-9);
}

TEST(Metrics, RequestsCountedByRouteAndStatusClass) {
  Metrics m;
  RouteMetrics* show = m.Route("report_show");
  // Asking again must return the same pointer, or the counts of one route would be split between
  // two objects.
  EXPECT_EQ(m.Route("report_show"), show);  // one object per name
  RouteMetrics* unmatched = m.Route("unmatched");
  show->Record(200, milliseconds(2));
  show->Record(200, milliseconds(20));
  show->Record(404, microseconds(100));
  unmatched->Record(404, microseconds(10));
  unmatched->Record(301, microseconds(10));
  unmatched->Record(999, microseconds(10));  // out of range: the nearest class

  auto s = samples(m.Serialize());
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="2xx",route="report_show"})"], 2);
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="4xx",route="report_show"})"], 1);
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="5xx",route="report_show"})"], 0);
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="4xx",route="unmatched"})"], 1);
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="3xx",route="unmatched"})"], 1);
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="5xx",route="unmatched"})"], 1);
  EXPECT_EQ(s[R"(velmoria_http_request_duration_seconds_count{route="report_show"})"], 3);
  // 100 us and 2 ms fall within 2.5 ms; the 20 ms request does not.
  EXPECT_EQ(s[R"(velmoria_http_request_duration_seconds_bucket{route="report_show",le="0.0025"})"], 2);
  EXPECT_EQ(s[R"(velmoria_http_request_duration_seconds_bucket{route="report_show",le="+Inf"})"], 3);
  // 2 ms + 20 ms + 0.1 ms = 22.1 ms, exposed in seconds.
  EXPECT_NEAR(s[R"(velmoria_http_request_duration_seconds_sum{route="report_show"})"], 0.0221, 1e-9);
}

TEST(Metrics, EvaluationsPoolAndStore) {
  Metrics m;
  m.RecordEvaluation("table", Outcome::kOk, milliseconds(1));
  m.RecordEvaluation("ratio", Outcome::kTooLarge, milliseconds(1));
  m.RecordEvaluation("progress", Outcome::kCancelled, milliseconds(1));
  m.RecordEvaluation("pie", Outcome::kError, milliseconds(1));  // not a type: "other"
  m.RecordPoolWait(milliseconds(30));
  m.RecordStoreCommit(true, milliseconds(4));
  m.RecordStoreCommit(false, milliseconds(4));
  m.SetPoolState(3, 1, 7);

  const std::string text = m.Serialize();
  auto s = samples(text);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="table"})"], 1);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="too_large",type="ratio"})"], 1);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="cancelled",type="progress"})"], 1);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="error",type="other"})"], 1);
  // The unknown text itself must not become a label value; its evaluation is found under "other"
  // instead.
  EXPECT_EQ(s.count(R"(velmoria_report_evaluations_total{outcome="error",type="pie"})"), 0u);
  EXPECT_EQ(s[R"(velmoria_report_evaluation_duration_seconds_count{type="other"})"], 1);
  EXPECT_EQ(s["velmoria_pg_pool_wait_duration_seconds_count"], 1);
  // 30 ms lies between the 25 ms and 50 ms bounds, so the count steps from 0 to 1 here.
  EXPECT_EQ(s[R"(velmoria_pg_pool_wait_duration_seconds_bucket{le="0.025"})"], 0);
  EXPECT_EQ(s[R"(velmoria_pg_pool_wait_duration_seconds_bucket{le="0.05"})"], 1);
  EXPECT_EQ(s[R"(velmoria_store_commits_total{outcome="ok"})"], 1);
  EXPECT_EQ(s[R"(velmoria_store_commits_total{outcome="error"})"], 1);
  // The committed and the failed transaction share one histogram, which has no outcome label.
  EXPECT_EQ(s["velmoria_store_commit_duration_seconds_count"], 2);
  EXPECT_EQ(s[R"(velmoria_pg_pool_connections{state="open"})"], 3);
  EXPECT_EQ(s[R"(velmoria_pg_pool_connections{state="idle"})"], 1);
  EXPECT_EQ(s["velmoria_pg_pool_waiting_queries"], 7);
  // The type lines that tell a scraper how to read each family.
  EXPECT_NE(text.find("# TYPE velmoria_http_request_duration_seconds histogram\n"), std::string::npos);
  // Searched in the raw text, because samples drops every line that starts with '#'.
  EXPECT_NE(text.find("# TYPE velmoria_store_commits_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos);
}

TEST(Metrics, BarAndNumberEvaluationsHaveTheirOwnLabels) {
  Metrics m;
  m.RecordEvaluation("bar", Outcome::kOk, milliseconds(1));
  m.RecordEvaluation("bar", Outcome::kError, milliseconds(1));
  m.RecordEvaluation("number", Outcome::kOk, milliseconds(2));
  m.RecordEvaluation("Bar", Outcome::kOk, milliseconds(1));      // near names are "other"
  m.RecordEvaluation("numbers", Outcome::kOk, milliseconds(1));
  auto s = samples(m.Serialize());
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="bar"})"], 1);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="error",type="bar"})"], 1);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="number"})"], 1);
  // "Bar" and "numbers" both land here: types are matched exactly, including case.
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="other"})"], 2);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="table"})"], 0);
  // Durations are split by type alone, so the ok and the error evaluation count together.
  EXPECT_EQ(s[R"(velmoria_report_evaluation_duration_seconds_count{type="bar"})"], 2);
  EXPECT_EQ(s[R"(velmoria_report_evaluation_duration_seconds_count{type="number"})"], 1);
  // Every type is exposed from the start, at zero.
  EXPECT_EQ(s.count(R"(velmoria_report_evaluations_total{outcome="cancelled",type="number"})"), 1u);
}

TEST(Metrics, ProcessFactsAreThisProcess) {
  Metrics m;
  auto s = samples(m.Serialize());
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The test binary started within the last ten minutes and not later than now.
  EXPECT_LE(s["process_start_time_seconds"], now + 1);
  EXPECT_GT(s["process_start_time_seconds"], now - 600);
  // A resident set of some pages, and it grows when memory is touched.
  const double before = *ResidentMemoryBytes();
  EXPECT_GT(before, 1 << 20);
  // Filling with 1 writes to every page of the 64 MiB, which makes the system back them with real
  // memory; merely reserving the space need not.
  std::vector<char> touched(64 << 20, 1);
  // Only half of the 64 MiB has to show up, which leaves room for other changes in the resident
  // set. Naming an element in the message keeps the vector in use after the measurement.
  EXPECT_GT(*ResidentMemoryBytes(), before + (32 << 20)) << touched[12345];
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  Metrics m;
  RouteMetrics* r = m.Route("list");
  // More threads than counter shards: some threads share a shard.
  constexpr int kThreads = static_cast<int>(kCounterShards) + 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use m and r by reference, so they have to be joined before this scope ends.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        r->Record(200, microseconds(1));
        m.RecordEvaluation("table", Outcome::kOk, microseconds(1));
      }
    });
  }
  // Scrapes beside the recording see counts that only grow.
  double last = 0;
  for (int i = 0; i < 20; ++i) {
    // Each pass also carries counts into the registry while threads are still adding, so a
    // difference published twice or skipped would spoil the exact total checked at the end.
    double now = samples(m.Serialize())[R"(velmoria_http_requests_total{code="2xx",route="list"})"];
    // A failed EXPECT lets the test go on, so the joins below are still reached; leaving the scope
    // with running threads would terminate the process.
    EXPECT_GE(now, last);
    last = now;
  }
  // Joining makes every relaxed add visible to this thread, so the final totals can be compared
  // exactly.
  for (auto& t : threads) t.join();
  auto s = samples(m.Serialize());
  // 12 threads times 20000 rounds give 240000. The three checks cover different paths: sharded
  // request counts carried over by Serialize, a histogram's shards, and a registry counter
  // incremented directly.
  EXPECT_EQ(s[R"(velmoria_http_requests_total{code="2xx",route="list"})"], kThreads * kEach);
  EXPECT_EQ(s[R"(velmoria_http_request_duration_seconds_count{route="list"})"], kThreads * kEach);
  EXPECT_EQ(s[R"(velmoria_report_evaluations_total{outcome="ok",type="table"})"], kThreads * kEach);
}

}  // namespace
}  // namespace velmoria::metrics
