/*
 * Puts each duration into a single bucket when it is recorded and leaves the running totals to
 * collection, so an observation touches one bucket counter and the sum.
 */
#include "metrics/histogram.h"

#include <cmath>
#include <limits>

namespace velmoria::metrics {

DurationHistogram::DurationHistogram() {
  for (size_t i = 0; i < kDurationBounds.size(); ++i) {
    // Rounding matters: a product a hair below 500000 would truncate to 499999, and a 500 us
    // observation would miss its inclusive first bound.
    boundsNs_[i] = static_cast<int64_t>(std::llround(kDurationBounds[i] * 1e9));
  }
  for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
}

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  size_t i = 0;
  while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram DurationHistogram::Collect() const {
  prometheus::ClientMetric::Histogram h;
  h.bucket.reserve(counts_.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < kDurationBounds.size() ? kDurationBounds[i]
                                               : std::numeric_limits<double>::infinity();
    h.bucket.push_back(b);
  }
  // Taken from the loop's total, so the count equals the +Inf bucket even while Observe runs.
  h.sample_count = cumulative;
  h.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return h;
}

}  // namespace velmoria::metrics
