/*
 * Holds two independent settings in relaxed atomics: a load sees a whole value, but a store orders
 * no other memory, so nothing else may be published through them.
 */
#include "plugin/datamover/dm_switches.h"

#include <atomic>

namespace {

std::atomic<uint32_t> g_digest_check{0};
std::atomic<int32_t> g_read_ahead_mib{16};

}  // namespace

void ost_set_digest_check(uint32_t on) { g_digest_check.store(on, std::memory_order_relaxed); }
uint32_t ost_digest_check() { return g_digest_check.load(std::memory_order_relaxed); }

void ost_set_read_ahead_size(int32_t mib) {
  g_read_ahead_mib.store(mib, std::memory_order_relaxed);
}
int32_t ost_read_ahead_size() { return g_read_ahead_mib.load(std::memory_order_relaxed); }
