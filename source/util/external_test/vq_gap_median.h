// The median of the gaps between a stack's pages' arrivals, for ImageJ's
// frame interval and the OME-XML's time increment alike.
#ifndef VQ_GAP_MEDIAN_H
#define VQ_GAP_MEDIAN_H

#include <cstdint>
#include <vector>

namespace vq_stack {

// The median of the gaps between pages' arrivals, in memory that does not
// grow with their number: counts in buckets whose bounds grow by
// median_step, each with the lowest and highest gap it holds. The median is
// its bucket's gap when that bucket holds one value, else the middle of the
// values it holds: within median_tolerance of the true median (relative).
// A gap below gap_floor_ms (also a negative one) counts as 0.
constexpr double gap_floor_ms = 0.001;
constexpr double median_step = 1.0 + 1.0 / 256;
constexpr double median_tolerance = 1.0 / 256;
constexpr double gap_ceiling_ms = 1e9;  // longer gaps count as this long
// Thread rules: one thread at a time.
class gap_median {
 public:
  // One gap more; the first one allocates the buckets (about 200 KiB).
  void add(double gap_ms);
  // The median of the gaps added; -1 when there is none.
  double median() const;
  uint64_t count() const { return count_; }

 private:
  struct bucket {
    uint32_t count = 0;
    double low = 0, high = 0;
  };
  double value_at(uint64_t rank) const;  // the gap of that rank, from 0
  std::vector<bucket> buckets_;
  std::vector<uint32_t> sums_;  // a Fenwick tree of the buckets' counts
  uint64_t count_ = 0;
};

}  // namespace vq_stack

#endif
