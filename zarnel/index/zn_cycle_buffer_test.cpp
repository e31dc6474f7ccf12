/*
 * Exercises the cycle buffer through its public calls: slot placement and zero fill, a slot used
 * as a cycle, the assertion texts, and the error path under a memory limit.
 */
#include "zarnel/index/zn_cycle_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/index/zn_cycle.h"
#include "zarnel/settings/zn_settings_small_testing.h"

namespace zn_cycle_buffer_test {

using zn_settings_small_testing::SmallSettings;

TEST(CycleBuffer, SlotsAreZeroedAlignedCyclesSideBySide) {
  SmallSettings s;
  zn_cycle_buffer* buffer = nullptr;
  ASSERT_EQ(zn_cycle_buffer_create("0C1C1E00", s, 3, &buffer), 0u);
  EXPECT_EQ(buffer->slot_size, 8192u);
  EXPECT_EQ(buffer->slot_count, 3u);
  for (u64 n = 0; n < 3; n++) {
    u8* cycle = zn_cycle_buffer_get_cycle(buffer, n);
    EXPECT_EQ(cycle, buffer->data + n * 8192);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cycle) % 512, 0u);
    for (u64 i = 0; i < 8192; i++) ASSERT_EQ(cycle[i], 0) << n << " " << i;
  }
  // A slot takes a cycle in place.
  u8* slot = zn_cycle_buffer_get_cycle(buffer, 2);
  zn_cycle_reset(slot, s, 9, 0, 0);
  zn_cycle_insert(slot, nullptr, 4, 44);
  // 8192 bytes are 16 blocks of 512, one of them the header, so B is 15. Key 44 has home bucket 44
  // mod 15 = 14, and an empty cycle keeps it there.
  EXPECT_EQ(zn_cycle_find(slot, 4, 44), 44 % 15);
  EXPECT_EQ(hx::assertion_message([&] { zn_cycle_buffer_get_cycle(buffer, 3); }),
            "Request for cycle at index 3, but buffer only has room for 3.");
  zn_cycle_buffer_destroy(buffer);
  EXPECT_EQ(hx::assertion_message([] { zn_cycle_buffer_check(nullptr); }), "Cycle buffer is NULL.");
}

TEST(CycleBuffer, RefusedAllocationIsOutOfMemory) {
  SmallSettings s;
  es_free(es_create(1, "warm-up"));  // the error-stack pool, made before the limit
  // Four slots need 32768 bytes, more than the 4096 left under this limit.
  mb_set_memory_limit(mb_get_allocated_bytes(nullptr) + 4096);
  // A non-null start value shows that the failing call itself sets the pointer to NULL.
  zn_cycle_buffer* buffer = reinterpret_cast<zn_cycle_buffer*>(1);
  const u64 es = zn_cycle_buffer_create("0C1C1E01", s, 4, &buffer);
  // Lifted before the checks, so that they and later tests can allocate again.
  mb_set_memory_limit(~u64{0});
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), ZN_ERROR_OUT_OF_MEMORY);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #0C1C1E01.");
  EXPECT_EQ(buffer, nullptr);
  es_free(es);
}

}  // namespace zn_cycle_buffer_test
