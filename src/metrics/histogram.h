// A duration histogram that records without a lock.
//
// Observe finds the bucket by a short scan of fixed bounds and adds to two
// relaxed atomic counters (the bucket and the sum), so recording on the
// request path costs a few instructions and never waits. Collect reads the
// counters at scrape time; a scrape that runs beside an Observe may see the
// bucket counted and the sum not yet (or the reverse), which a monitoring
// system tolerates: each value on its own only ever grows.
//
// The counters are kept in a few shards, each on cache lines of its own,
// and a thread always adds to the same shard (ThreadShard): the threads that
// serve requests then do not take turns at one counter's cache line on
// every request. Collect adds the shards up.
//
// Thread safety: Observe and Collect may run concurrently from any threads.
#ifndef VELMORIA_METRICS_HISTOGRAM_H_
#define VELMORIA_METRICS_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <prometheus/client_metric.h>

namespace velmoria::metrics {

// Upper bounds of the duration buckets, in seconds: from half a millisecond
// (a cached page) to ten seconds (a slow report); longer ones land in +Inf.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Shards of the request path's counters, and the one of the calling thread
// (threads are given shards in turn as they first ask).
inline constexpr size_t kCounterShards = 8;
size_t ThreadShard();

class DurationHistogram {
 public:
  DurationHistogram();
  DurationHistogram(const DurationHistogram&) = delete;
  DurationHistogram& operator=(const DurationHistogram&) = delete;

  // Counts one observation of `d` (negative durations count as zero).
  void Observe(std::chrono::nanoseconds d);

  // The cumulative buckets, the count and the sum (in seconds), as the text
  // serializer expects them.
  prometheus::ClientMetric::Histogram Collect() const;

 private:
  // Bounds in nanoseconds, so that Observe compares integers.
  std::array<int64_t, kDurationBounds.size()> boundsNs_;
  // counts[i] counts observations of bucket i (not cumulative); the last
  // one is +Inf.
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> counts;
    std::atomic<uint64_t> sumNs{0};
  };
  std::array<Shard, kCounterShards> shards_;
};

}  // namespace velmoria::metrics

#endif  // VELMORIA_METRICS_HISTOGRAM_H_
