// The gaps' median from counts in buckets and a Fenwick tree over them.
#include "vq_gap_median.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vq_stack {

namespace {

// One below the floor, then ln(ceiling / floor) / ln(step) = 7087.4 of them,
// the last also for the gaps past the ceiling.
constexpr size_t gap_buckets = 7090;

size_t bucket_of(double gap_ms) {
  if (!(gap_ms > gap_floor_ms)) return 0;  // also NaN
  if (gap_ms >= gap_ceiling_ms) return gap_buckets - 1;
  const double steps = std::log(gap_ms / gap_floor_ms) / std::log(median_step);
  return std::min(gap_buckets - 1, 1 + static_cast<size_t>(steps));
}

}  // namespace

void gap_median::add(double gap_ms) {
  if (buckets_.empty()) {
    buckets_.resize(gap_buckets);
    sums_.assign(gap_buckets + 1, 0);
  }
  if (!(gap_ms >= gap_floor_ms)) gap_ms = 0;  // also NaN
  gap_ms = std::min(gap_ms, gap_ceiling_ms);
  const size_t at = bucket_of(gap_ms);
  bucket &b = buckets_[at];
  b.low = b.count == 0 ? gap_ms : std::min(b.low, gap_ms);
  b.high = b.count == 0 ? gap_ms : std::max(b.high, gap_ms);
  b.count++;
  for (size_t i = at + 1; i <= gap_buckets; i += i & (~i + 1)) sums_[i]++;
  count_++;
}

double gap_median::value_at(uint64_t rank) const {
  size_t at = 0;  // the Fenwick descent: the bucket that holds the rank
  uint64_t left = rank + 1;
  size_t bit = 1;
  while (bit * 2 <= gap_buckets) bit *= 2;
  for (; bit > 0; bit /= 2)
    if (at + bit <= gap_buckets && sums_[at + bit] < left) {
      at += bit;
      left -= sums_[at];
    }
  const bucket &b = buckets_[std::min(at, gap_buckets - 1)];
  return b.low == b.high ? b.low : (b.low + b.high) / 2;
}

double gap_median::median() const {
  if (count_ == 0) return -1;
  const uint64_t mid = count_ / 2;
  return count_ % 2 ? value_at(mid) : (value_at(mid - 1) + value_at(mid)) / 2;
}

}  // namespace vq_stack
