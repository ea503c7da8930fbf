/*
 * Sorts durations into buckets by comparing whole nanoseconds, and adds up per-shard counters when
 * a scrape asks. The constructor converts the bounds once; Observe then writes to the one shard
 * ThreadShard gives the calling thread. Collect reads every shard without stopping writers and
 * turns the separate bucket counts into cumulative ones.
 */
#include "metrics/histogram.h"

#include <cmath>
#include <limits>

namespace velmoria::metrics {

DurationHistogram::DurationHistogram() {
  for (size_t i = 0; i < kDurationBounds.size(); ++i) {
    // Rounded, not truncated: a product landing a hair under 500000 would otherwise push an
    // observation of exactly 500 us into the next bucket.
    boundsNs_[i] = static_cast<int64_t>(std::llround(kDurationBounds[i] * 1e9));
  }
  for (Shard& sh : shards_) {
    for (auto& c : sh.counts) c.store(0, std::memory_order_relaxed);
  }
}

size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  // The number is taken once per thread; with 8 shards the ninth thread shares shard 0 with the
  // first.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
  return shard;
}

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // The strict comparison keeps bounds inclusive: 3 ms passes 0.5, 1 and 2.5 ms and stops at i = 3
  // (5 ms). Beyond 10 s, i ends at 14, the +Inf slot.
  size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  Shard& sh = shards_[ThreadShard()];
  sh.counts[i].fetch_add(1, std::memory_order_relaxed);
  sh.sumNs.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram DurationHistogram::Collect() const {
  prometheus::ClientMetric::Histogram h;
  const size_t buckets = kDurationBounds.size() + 1;
  h.bucket.reserve(buckets);
  uint64_t cumulative = 0;
  uint64_t sumNs = 0;
  for (const Shard& sh : shards_) sumNs += sh.sumNs.load(std::memory_order_relaxed);
  for (size_t i = 0; i < buckets; ++i) {
    for (const Shard& sh : shards_) cumulative += sh.counts[i].load(std::memory_order_relaxed);
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < kDurationBounds.size() ? kDurationBounds[i]
                                               : std::numeric_limits<double>::infinity();
    h.bucket.push_back(b);
  }
  // Taken from the running total rather than counted separately, so it equals the +Inf bucket even
  // while Observe runs.
  h.sample_count = cumulative;
  h.sample_sum = static_cast<double>(sumNs) / 1e9;
  return h;
}

}  // namespace velmoria::metrics
