// The arithmetic of the descriptor budget, and what each descriptor is
// counted for; run once by Init on the main thread, and by each engine
// thread for the share it may keep (StillHeld).
#include "http/budget.h"

#include <algorithm>
#include <string>

namespace quernfeld::http {
namespace {

// Counted in /proc/PID/fd of a started process with nothing running: the
// three standard streams and the list file; the rest is a margin for what
// comes and goes (the trust store, read at the first TLS connection, and
// getaddrinfo's socket to the name server while a name resolves, a dozen
// lookups at once).
constexpr long kReservedDescriptors = 16;
// Each engine thread's epoll set, its wake-up counter and the wake-up
// socket pair of its libcurl multi handle: 60 for 15 threads.
constexpr long kDescriptorsPerThread = 4;
// A connection's socket and its transfer's output file; while the name
// resolves, libcurl's socket pair to its resolver thread instead, before
// either exists; while the connection races IPv6 against IPv4, two sockets.
constexpr long kDescriptorsPerConnection = 2;
// The connections when the open-file limit sets none.
constexpr long kUnlimitedConnections = 1L << 20;

long Share(long connections, size_t threads) {
  return connections / static_cast<long>(threads);
}

}  // namespace

Error PlanDescriptors(int64_t limit, size_t cpus, size_t few,
                      DescriptorBudget* budget) {
  cpus = std::max<size_t>(cpus, 1);
  if (limit < 0) {
    budget->threads = cpus;
    budget->connections = kUnlimitedConnections;
  } else {
    constexpr long kThread = kDescriptorsPerThread + kDescriptorsPerConnection;
    constexpr long kLeast = kReservedDescriptors + kThread;
    if (limit < kLeast) {
      return Error::Msg("the open-file limit (RLIMIT_NOFILE) is " +
                        std::to_string(limit) + "; quernfeld needs at least " +
                        std::to_string(kLeast));
    }
    // Every thread that one more transfer's descriptors could feed, up to
    // one per CPU: under a tight limit the threads would take the
    // descriptors that transfers need.
    auto threads = static_cast<size_t>(std::min<int64_t>(
        (limit - kReservedDescriptors) / kThread, static_cast<int64_t>(cpus)));
    int64_t left = limit - kReservedDescriptors -
                   kDescriptorsPerThread * static_cast<int64_t>(threads);
    budget->threads = threads;
    budget->connections = static_cast<long>(left / kDescriptorsPerConnection);
  }
  few = std::clamp<size_t>(few, 1, budget->threads);
  budget->first_share = Share(budget->connections, few);
  budget->share = Share(budget->connections, budget->threads);
  return Error();
}

long StillHeld(long share, long held, long active) {
  return std::max(share, std::min(held, share + active));
}

}  // namespace quernfeld::http
