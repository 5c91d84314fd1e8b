// The descriptor budget: how many engine threads an open-file limit can
// feed, and how many connections they may hold, all threads together, so
// that a transfer waits for a descriptor instead of failing for lack of one.
//
// Plain arithmetic on the limit and the CPUs: the engine reads the limit and
// applies the answer (engine.cc), through libcurl's caps on each thread's
// connections.
#ifndef QUERNFELD_HTTP_BUDGET_H_
#define QUERNFELD_HTTP_BUDGET_H_

#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace quernfeld::http {

struct DescriptorBudget {
  size_t threads = 0;
  // Connections of all threads together, active or idle in a thread's
  // cache; each stands for a socket and the output file of its transfer.
  long connections = 0;
  // Each thread's share while the first `few` threads take all the work.
  long first_share = 0;
  // Each thread's share once the work has spread over all of them, and the
  // idle connections any thread keeps in its cache, before and after.
  long share = 0;
};

// Fills `*budget` for an open-file limit of `limit` descriptors (negative
// when there is none) on `cpus` CPUs, of which the first `few` threads take
// the work until it spreads over all. Every thread gets one connection at
// least. Fails, naming the limit and the smallest one that works, when
// `limit` cannot feed one thread with one transfer.
Error PlanDescriptors(int64_t limit, size_t cpus, size_t few,
                      DescriptorBudget* budget);

// The connections a thread may still hold, once the work has spread and
// its share shrunk to `share`, when it had `held` at most so far and has
// `active` transfers now. libcurl opens no connection beyond the share and
// keeps no idle one beyond it, so apart from the share only the
// connections of the active transfers remain; and from no more than the
// thread held, so a thread once seen at its share stays there.
long StillHeld(long share, long held, long active);

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_BUDGET_H_
