/*
 * Holds a digest of up to 32 bytes between two guard words and converts it to and from a byte form
 * led by its width. Initialise is where a hash becomes valid, and create, copy and deserialise all
 * go through it. The other operations test the guards before they use the hash, so one that was
 * finalised is reported.
 */
#include "zarnel/parse/zn_blocklet_hash.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

void zn_blocklet_hash_initialise(zn_blocklet_hash* h, const u8* bytes, u64 width) {
  HX_ASSERT(width <= ZN_BLOCKLET_HASH_MAX_WIDTH,
            "Blocklet hash width larger than maximum hash width.");
  // Should execution go on past the assertion, the clamp keeps the copy inside the array: a width
  // of 40 becomes 32.
  if (width > ZN_BLOCKLET_HASH_MAX_WIDTH) width = ZN_BLOCKLET_HASH_MAX_WIDTH;
  h->mag1 = ZN_BLOCKLET_HASH_MAG1;
  h->mag2 = ZN_BLOCKLET_HASH_MAG2;
  // Clearing the whole array makes a NULL source mean zeros and gives digests shorter than 8 bytes
  // a defined partial hash.
  std::memset(h->bytes, 0, sizeof h->bytes);
  h->width = width;
  if (bytes != nullptr && width > 0) std::memcpy(h->bytes, bytes, width);
}

zn_blocklet_hash* zn_blocklet_hash_create(const u8* bytes, u64 width) {
  auto* h = static_cast<zn_blocklet_hash*>(mb_allocate(sizeof(zn_blocklet_hash)));
  zn_blocklet_hash_initialise(h, bytes, width);
  return h;
}

zn_blocklet_hash* zn_blocklet_hash_copy(const zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  return zn_blocklet_hash_create(h->bytes, h->width);
}

void zn_blocklet_hash_finalise(zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  // An inverted word never equals the original, so a later check of this memory fails at the first
  // guard.
  h->mag1 = ~ZN_BLOCKLET_HASH_MAG1;
  h->mag2 = ~ZN_BLOCKLET_HASH_MAG2;
}

void zn_blocklet_hash_destroy(zn_blocklet_hash* h) {
  zn_blocklet_hash_finalise(h);
  mb_free(h);
}

void zn_blocklet_hash_check(const zn_blocklet_hash* h) {
  HX_GUARD_CHECK(h, ZN_BLOCKLET_HASH_MAG1, ZN_BLOCKLET_HASH_MAG2, "Blocklet hash is NULL.",
                 "Incorrect starting magic number.", "Incorrect end magic number.");
}

const u8* zn_blocklet_hash_get_hash(const zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  return h->bytes;
}

u64 zn_blocklet_hash_get_width(const zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  return h->width;
}

u64 zn_blocklet_hash_get_partial_hash(const zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  u64 v = 0;
  // Starting at byte 7 leaves byte 0 lowest, whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | h->bytes[i];
  return v;
}

bool zn_blocklet_hash_is_equal(const zn_blocklet_hash* a, const zn_blocklet_hash* b) {
  zn_blocklet_hash_check(a);
  zn_blocklet_hash_check(b);
  return a->width == b->width && std::memcmp(a->bytes, b->bytes, a->width) == 0;
}

void zn_blocklet_hash_set(zn_blocklet_hash* h, const u8* bytes, u64 width) {
  zn_blocklet_hash_check(h);
  HX_ASSERT(width <= ZN_BLOCKLET_HASH_MAX_WIDTH,
            "Blocklet hash width larger than maximum hash width.");
  if (width > ZN_BLOCKLET_HASH_MAX_WIDTH) return;
  // Only narrowing can leave old digest bytes past the new width, as going from 16 to 4 would at
  // bytes 4 to 15.
  if (width < h->width) std::memset(h->bytes, 0, sizeof h->bytes);
  h->width = width;
  if (bytes != nullptr) {
    std::memcpy(h->bytes, bytes, width);
  } else {
    std::memset(h->bytes, 0, width);
  }
}

u64 zn_blocklet_hash_serialised_length(const zn_blocklet_hash* h) {
  zn_blocklet_hash_check(h);
  return h->width + 1;
}

void zn_blocklet_hash_serialise(const zn_blocklet_hash* h, u8* destination, u64 expected,
                                u64* written) {
  zn_blocklet_hash_check(h);
  HX_ASSERT(h->width + 1 == expected, "Unexpected serialised length.");
  destination[0] = static_cast<u8>(h->width);
  std::memcpy(destination + 1, h->bytes, h->width);
  *written = h->width + 1;
}

u64 zn_blocklet_hash_deserialise(zn_blocklet_hash* h, const u8* source, u64 available,
                                 u64* consumed) {
  u64 width = available > 0 ? source[0] : 0;
  if (available == 0 || available < width + 1) {
    u64 es = es_create(ES_NO_CODE, "Internal reference #79EC6EB3");
    es_add(es,
           "Given buffer is too small for deserialized blocklet object, need to increase buffer "
           "size.");
    return es;
  }
  // A peer's width byte: refused, never asserted on.
  if (width > ZN_BLOCKLET_HASH_MAX_WIDTH) {
    // The length test comes first, so a width byte of 33 gets this message only when at least 34
    // bytes are available.
    return es_create(ES_NO_CODE, "Blocklet hash width larger than maximum hash width.");
  }
  // Initialise also writes the guards, so the target need not be a valid hash beforehand.
  zn_blocklet_hash_initialise(h, source + 1, width);
  *consumed = width + 1;
  return 0;
}
