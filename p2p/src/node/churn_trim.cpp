/*
 * Counts closed connections across threads and calls malloc_trim(0) on every 64th close.
 */
#include "node/churn_trim.h"

#include <malloc.h>

namespace p2p {

void ChurnTrim::note_close() {
  // fetch_add returns the old count, so the +1 makes the 64th close trim.
  if ((closes_.fetch_add(1, std::memory_order_relaxed) + 1) % kClosesPerTrim == 0) {
    malloc_trim(0);
  }
}

}  // namespace p2p
