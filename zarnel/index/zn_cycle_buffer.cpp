/*
 * Allocates one aligned block for a run of cycles and hands out pointers into it. Creation records
 * the slot size, slot count and block in a guarded object; destruction and slot lookup first pass
 * through the check of that guard. Slot pointers lead straight into the block, so they end with
 * the buffer.
 */
#include "zarnel/index/zn_cycle_buffer.h"

#include <cstring>

#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/index/zn_cycle.h"

u64 zn_cycle_buffer_create(const char* reference, const zn_settings* settings, u64 count,
                           zn_cycle_buffer** out) {
  *out = nullptr;
  const u64 slot_size = zn_cycle_size(settings);
  void* data = nullptr;
  const u64 bytes = slot_size * count;
  // The error return comes before the object is allocated, so it leaves nothing to free.
  if (const u64 es = zn_wrap_aligned_alloc(reference, bytes, ZN_BUCKET_SIZE, &data)) return es;
  std::memset(data, 0, bytes);
  auto* buffer = static_cast<zn_cycle_buffer*>(mb_allocate(sizeof(zn_cycle_buffer)));
  buffer->slot_size = slot_size;
  buffer->slot_count = count;
  buffer->data = static_cast<u8*>(data);
  hx_guard_set(buffer, ZN_KIND_CYCLE_BUFFER, ZN_CYCLE_BUFFER_MAG2);
  *out = buffer;
  return 0;
}

void zn_cycle_buffer_destroy(zn_cycle_buffer* buffer) {
  zn_cycle_buffer_check(buffer);
  mb_aligned_free(buffer->data);
  buffer->data = nullptr;
  hx_guard_clear(buffer, ZN_KIND_CYCLE_BUFFER, ZN_CYCLE_BUFFER_MAG2);
  mb_free(buffer);
}

void zn_cycle_buffer_check(const zn_cycle_buffer* buffer) {
  HX_GUARD_CHECK(buffer, ZN_KIND_CYCLE_BUFFER, ZN_CYCLE_BUFFER_MAG2, "Cycle buffer is NULL.",
                 "Cycle buffer magic 1.", "Cycle buffer magic 2.");
  HX_ASSERT(buffer->data != nullptr, "Cycle buffer has no buffer.");
}

u8* zn_cycle_buffer_get_cycle(zn_cycle_buffer* buffer, u64 n) {
  zn_cycle_buffer_check(buffer);
  // With 3 slots of 8192 bytes, n = 2 gives data + 16384 and n = 3 asserts.
  HX_ASSERT(n < buffer->slot_count,
            "Request for cycle at index %lu, but buffer only has room for %lu.", n,
            buffer->slot_count);
  return buffer->data + n * buffer->slot_size;
}
