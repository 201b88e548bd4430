// The clock of every deadline in the client: milliseconds on the steady
// clock. No state; safe in any thread.
#ifndef VQ_CLOCK_H
#define VQ_CLOCK_H

#include <chrono>
#include <cstdint>

namespace vq_clock {

// Milliseconds on the steady clock (not the wall clock: a time step of the
// system does not move a deadline).
inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Microseconds on the same clock.
inline int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vq_clock

#endif
