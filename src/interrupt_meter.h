// The meter of work between checks for a user interrupt, shared by the edge
// sums and the tolerance mode's direct sums. add_work() is its one call into R.
#ifndef VARNHOLT_INTERRUPT_METER_H
#define VARNHOLT_INTERRUPT_METER_H

#include "routines.h"

namespace {

// Work since the last check, in coordinate differences. 2^22 of them take a
// few milliseconds, so an interrupt or a time limit is seen well within 0.1 s
// at a cost that does not show. Native callers of compute_sum_of_edges get no
// checks: the longjmp of an interrupt would cross their frames.
struct interrupt_meter {
  bool enabled;
  R_xlen_t work;
};

constexpr R_xlen_t interrupt_interval = R_xlen_t(1) << 22;

// R_CheckUserInterrupt leaves by longjmp when the user interrupts or a time
// limit has passed; every frame it can cross holds trivially destructible
// values only (exact_pairs.h asserts it of its scratch; the direct sums'
// binding holds plain values).
void add_work(interrupt_meter& meter, R_xlen_t work) {
  meter.work += work;
  if (meter.work < interrupt_interval) return;
  meter.work = 0;
  if (meter.enabled) R_CheckUserInterrupt();
}

}  // namespace

#endif
