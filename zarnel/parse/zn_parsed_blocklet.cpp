#include "zarnel/parse/zn_parsed_blocklet.h"

#include <algorithm>
#include <cstring>

#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"

namespace {

u64 invalid(const char* text) { return es_create(ZN_ERROR_INVALID_ARGUMENT, "%s", text); }

void fill(zn_parsed_blocklet* r, const u8* data, u64 length, u64 compressed_length,
          u64 input_length, u64 unfiltered_length, u32 flags, u32 cluster, u32 pattern,
          const u8* hash, u64 width) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  r->data = data;
  r->length = length;
  r->compressed_length = compressed_length;
  r->input_length = input_length;
  r->unfiltered_length = unfiltered_length;
  r->flags = flags;
  r->cluster = cluster;
  r->pattern = pattern;
  zn_blocklet_hash_initialise(&r->hash, hash, width);
}

}  // namespace

u64 zn_parsed_blocklet_initialise(zn_parsed_blocklet* r, const u8* data, u64 length,
                                  u64 compressed_length, u64 input_length, u64 unfiltered_length,
                                  u32 flags, u32 cluster, u32 pattern, const u8* hash, u64 width) {
  fill(r, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern,
       hash, width);
  u64 es = zn_parsed_blocklet_validate(r);
  if (es != 0) es_add(es, "Parsed blocklet structure is invalid.");
  return es;
}

void zn_parsed_blocklet_initialise_checked(zn_parsed_blocklet* r, const u8* data, u64 length,
                                           u64 compressed_length, u64 input_length,
                                           u64 unfiltered_length, u32 flags, u32 cluster,
                                           u32 pattern, const u8* hash, u64 width) {
  fill(r, data, length, compressed_length, input_length, unfiltered_length, flags, cluster, pattern,
       hash, width);
  zn_parsed_blocklet_validate_checked(r);
}

u64 zn_parsed_blocklet_validate(const zn_parsed_blocklet* r) {
  HX_ASSERT(r != nullptr, "Parsed blocklet is NULL.");
  if (r == nullptr) return 0;
  const u32 f = r->flags;
  if (f & ZN_BLOCKLET_COMPRESSED) {
    if (r->compressed_length == 0) {
      return invalid("Compressed length should not be zero for compressed blocklets.");
    }
    if (r->compressed_length > r->length) {
      return invalid("Compressed length is bigger than blocklet length.");
    }
    if (f & ZN_BLOCKLET_INCOMPRESSIBLE) {
      return invalid("Compressed blocklet is flagged as incompressible.");
    }
    if (f & ZN_BLOCKLET_PATTERN) {
      return es_create(ES_NO_CODE, "Pattern blocklets are not compressed.");
    }
  } else if (r->compressed_length != 0) {
    return invalid("Compressed length should be zero for uncompressed blocklets.");
  }
  if (f & ZN_BLOCKLET_META_DATA) {
    if (r->unfiltered_length != 0) return invalid("Unfiltered length is incorrect.");
    if (f & ZN_BLOCKLET_SKIPPED_FILTER) {
      return invalid("Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
    }
    if (f & ZN_BLOCKLET_PATTERN) return invalid("Meta-data blocklets can't be pattern blocklets.");
  } else {
    if (r->length != r->input_length) return invalid("Input length field is incorrect.");
    if ((f & ZN_BLOCKLET_SKIPPED_FILTER) && r->unfiltered_length != r->length) {
      return invalid("Unfiltered blocklet shouldn't contain filtered data.");
    }
    if (f & ZN_BLOCKLET_PATTERN) return 0;
  }
  if (!(f & ZN_BLOCKLET_PATTERN) && r->pattern != 0) {
    return invalid("Non pattern blocklet has pattern.");
  }
  return 0;
}

void zn_parsed_blocklet_validate_checked(const zn_parsed_blocklet* r) {
  u64 es = zn_parsed_blocklet_validate(r);
  if (es == 0) return;
  HX_FAIL("%s", es_message(es, 0));
  es_free(es);
}

u32 zn_parsed_blocklet_get_cluster(const zn_parsed_blocklet* r) { return r->cluster; }
u32 zn_parsed_blocklet_get_pattern(const zn_parsed_blocklet* r) { return r->pattern; }
u64 zn_parsed_blocklet_get_hash_width(const zn_parsed_blocklet* r) {
  return zn_blocklet_hash_get_width(&r->hash);
}
u64 zn_parsed_blocklet_get_partial_hash(const zn_parsed_blocklet* r) {
  return zn_blocklet_hash_get_partial_hash(&r->hash);
}

// ------------------------------------------------------------ pattern matcher

struct pattern_entry {
  u8 digest[ZN_BLOCKLET_HASH_MAX_WIDTH];  // of pattern_length bytes of `fill`
  u8 fill;
};

struct zn_pattern_blocklet_matcher {
  u32 mag1;                    // ZN_PATTERN_MATCHER_MAG1
  u32 pattern_length;          // the only length a pattern can have
  u32 width;                   // digest width of the hash function
  pattern_entry entries[256];  // sorted by digest
  u32 mag2;                    // ZN_PATTERN_MATCHER_MAG2
};

zn_pattern_blocklet_matcher* zn_pattern_blocklet_matcher_create(u32 pattern_length,
                                                                u32 hash_function) {
  auto* m =
      static_cast<zn_pattern_blocklet_matcher*>(mb_allocate(sizeof(zn_pattern_blocklet_matcher)));
  std::memset(m, 0, sizeof(*m));
  m->mag1 = ZN_PATTERN_MATCHER_MAG1;
  m->mag2 = ZN_PATTERN_MATCHER_MAG2;
  m->pattern_length = pattern_length;
  signature* sg = sg_create(hash_function);
  m->width = static_cast<u32>(sg_get_width(sg));
  u8* block = static_cast<u8*>(mb_allocate(pattern_length == 0 ? 1 : pattern_length));
  for (u32 b = 0; b < 256; ++b) {
    std::memset(block, static_cast<int>(b), pattern_length);
    sg_whole(sg, block, pattern_length, m->entries[b].digest);
    m->entries[b].fill = static_cast<u8>(b);
  }
  mb_free(block);
  sg_destroy(sg);
  std::sort(m->entries, m->entries + 256, [](const pattern_entry& a, const pattern_entry& b) {
    return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
  });
  return m;
}

bool zn_pattern_blocklet_matcher_match(const zn_pattern_blocklet_matcher* m, const u8* hash,
                                       u64 width, const u8* data, u64 length, bool check_data,
                                       u32* pattern) {
  zn_pattern_blocklet_matcher_check(m);
  HX_ASSERT(width == m->width, "Unexpected blocklet hash length.");
  *pattern = 0;
  if (length != m->pattern_length || width != m->width) return false;
  pattern_entry key = {};
  std::memcpy(key.digest, hash, width);
  const pattern_entry* end = m->entries + 256;
  const pattern_entry* e =
      std::lower_bound(m->entries, end, key, [](const pattern_entry& a, const pattern_entry& b) {
        return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
      });
  if (e == end || std::memcmp(e->digest, key.digest, sizeof key.digest) != 0) return false;
  bool same = check_data ? hx_block_bytes_all_equal(data, length, e->fill)
                         : (length == 0 || data[0] == e->fill);
  if (!same) return false;
  *pattern = e->fill * 0x01010101u;
  return true;
}

void zn_pattern_blocklet_matcher_destroy(zn_pattern_blocklet_matcher* m) {
  zn_pattern_blocklet_matcher_check(m);
  m->mag1 = ~ZN_PATTERN_MATCHER_MAG1;
  m->mag2 = ~ZN_PATTERN_MATCHER_MAG2;
  mb_free(m);
}

void zn_pattern_blocklet_matcher_check(const zn_pattern_blocklet_matcher* m) {
  HX_ASSERT(m != nullptr, "Blocklet pattern matcher is NULL.");
  if (m == nullptr) return;
  HX_ASSERT(m->mag1 == ZN_PATTERN_MATCHER_MAG1, "Blocklet pattern matcher MAG1.");
  HX_ASSERT(m->mag2 == ZN_PATTERN_MATCHER_MAG2, "Blocklet pattern matcher MAG2.");
}
