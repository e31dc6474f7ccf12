#include "zarnel/store/zn_tag_calculator.h"

#include "halvex/datapath/hx_hash_thread.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/parse/zn_blocklet_hash.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// Sequence tags are 16 bytes whatever the hash function.
constexpr u64 kSequenceTagWidth = 16;

}  // namespace

struct zn_tag_calculator {
  u32 mag1;              // ZN_TAG_CALCULATOR_MAG1
  u64 position;          // end of the run hashed in order; the next in-order input starts here
  u64 algorithm;         // ZN_TAG_ALGORITHM_*
  bool linear;           // no blocklet has arrived away from the position
  hash_thread* hasher;   // "Hash" only
  signature* digest;     // "HashOfHashes" only
  u64 blocklets_hashed;  // blocklet hashes fed to the signature
  u64 bytes_seen;        // bytes reported, in order or not
  u32 hash_function;     // the pool's signature function
  u32 hash_width;        // its digest width in bytes
  u32 mag2;              // ZN_TAG_CALCULATOR_MAG2
};

u64 zn_tag_calculator_create(const zn_settings* settings, log_object* log,
                             zn_tag_calculator** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL context required.");
  const i64 tag = zn_settings_get_integer(settings, ZN_SETTING_BLOBTag);
  HX_ASSERT(tag >= 0 && static_cast<u64>(tag) <= ZN_TAG_ALGORITHM_SEQUENCE,
            "Unknown BLOB tag algorithm.");
  auto* c = static_cast<zn_tag_calculator*>(mb_allocate(sizeof(zn_tag_calculator)));
  c->mag1 = ZN_TAG_CALCULATOR_MAG1;
  c->position = 0;
  c->algorithm = static_cast<u64>(tag);
  c->linear = true;
  c->hasher = nullptr;
  c->digest = nullptr;
  c->blocklets_hashed = 0;
  c->bytes_seen = 0;
  c->hash_function = zn_settings_get_hash_function(settings);
  c->hash_width = static_cast<u32>(zn_settings_get_hash_width(settings));
  c->mag2 = ZN_TAG_CALCULATOR_MAG2;

  if (c->algorithm == ZN_TAG_ALGORITHM_HASH_OF_HASHES) {
    c->digest = sg_create(c->hash_function);
  } else if (c->algorithm == ZN_TAG_ALGORITHM_HASH) {
    const u64 es = zn_wrap_hash_thread_create(&c->hasher, log, c->hash_function);
    if (es) {
      c->mag1 = ~c->mag1;
      c->mag2 = ~c->mag2;
      mb_free(c);
      return es;
    }
  }
  *out = c;
  return 0;
}

void zn_tag_calculator_check(const zn_tag_calculator* calculator) {
  HX_ASSERT(calculator != nullptr, "Tag calculator is NULL.");
  HX_ASSERT(calculator->mag1 == ZN_TAG_CALCULATOR_MAG1, "MAG1.");
  HX_ASSERT(calculator->mag2 == ZN_TAG_CALCULATOR_MAG2, "MAG2.");
  switch (calculator->algorithm) {
    case ZN_TAG_ALGORITHM_HASH:
      HX_ASSERT(calculator->hasher != nullptr, "Hash thread needed for hash tag algorithm.");
      break;
    case ZN_TAG_ALGORITHM_HASH_OF_HASHES:
      HX_ASSERT(calculator->digest != nullptr,
                "Signature needed for hash of hashes tag algorithm.");
      break;
    case ZN_TAG_ALGORITHM_SEQUENCE:
      break;
    default:
      HX_ASSERT(false, "Unknown BLOB tag algorithm.");
  }
}

void zn_tag_calculator_destroy(zn_tag_calculator* calculator) {
  if (calculator == nullptr) return;
  zn_tag_calculator_check(calculator);
  if (calculator->digest != nullptr) sg_destroy(calculator->digest);
  if (calculator->hasher != nullptr) hash_thread_destroy(calculator->hasher);
  calculator->mag1 = ~calculator->mag1;
  calculator->mag2 = ~calculator->mag2;
  mb_free(calculator);
}

void zn_tag_calculator_add_data(zn_tag_calculator* calculator, const void* data, u64 length,
                                u64 offset) {
  zn_tag_calculator_check(calculator);
  if (calculator->algorithm != ZN_TAG_ALGORITHM_HASH) return;
  // A digest of the bytes in order cannot take them out of order: the
  // store stream only ever writes this algorithm's BLOBs linearly.
  HX_ASSERT(offset == calculator->position, "BLOB tag algorithm Hash does support seeks.");
  hash_thread_submit(calculator->hasher, data, length);
  calculator->position += length;
  calculator->bytes_seen += length;
}

void zn_tag_calculator_wait(zn_tag_calculator* calculator) {
  zn_tag_calculator_check(calculator);
  if (calculator->algorithm == ZN_TAG_ALGORITHM_HASH) hash_thread_wait(calculator->hasher);
}

void zn_tag_calculator_add_blocklet(zn_tag_calculator* calculator, const zn_blocklet_hash* hash,
                                    u64 length, u64 offset) {
  zn_tag_calculator_check(calculator);
  if (calculator->algorithm != ZN_TAG_ALGORITHM_HASH_OF_HASHES) return;
  HX_ASSERT(zn_blocklet_hash_get_width(hash) == calculator->hash_width,
            "Blocklet hash width mismatch.");
  calculator->bytes_seen += length;
  if (offset != calculator->position) {
    // Left for the post-store pass, which reads it back in offset order.
    calculator->linear = false;
    return;
  }
  sg_add_block(calculator->digest, zn_blocklet_hash_get_hash(hash), calculator->hash_width);
  calculator->blocklets_hashed++;
  calculator->position += length;
}

namespace {

// Hashes the stored blocklets from the position on, in offset order: at
// each offset the meta-data blocklets (no length) first, then the one data
// blocklet. Ends when every blocklet of the BLOB is hashed, or at the
// first offset past the length.
u64 post_store_pass(zn_tag_calculator* c, zn_blob* blob, log_object* log) {
  HX_ASSERT(zn_blob_get_hash_width(blob) == c->hash_width,
            "Post store tagging needs full blocklet hashes.");
  const u64 count = zn_blob_get_blocklet_count(blob);
  const u64 length = zn_blob_get_length(blob);
  zn_blob_blocklet* blocklet = zn_blob_create_blocklet(blob);
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  u64 es = 0;
  u64 k = 1;
  // A trailing meta-data blocklet sits at the length itself, so the pass
  // goes on at the length only while blocklets remain unhashed.
  while (c->position < length || (c->position == length && c->blocklets_hashed < count)) {
    bool more = false;
    es = zn_blob_find_blocklet_at_offset(blob, c->position, k, log, &more, blocklet);
    if (es) break;
    const u64 blocklet_length = zn_blob_blocklet_get_length(blocklet);
    HX_ASSERT(!more || blocklet_length == 0, "Can't have more than one data blocklet.");
    HX_ASSERT(zn_blob_blocklet_get_offset(blocklet) == c->position,
              "Hashing blocklets out of order.");
    zn_blob_blocklet_get_hash(blocklet, hash, c->hash_width);
    sg_add_block(c->digest, hash, c->hash_width);
    c->blocklets_hashed++;
    c->position += blocklet_length;
    k = more ? k + 1 : 1;
  }
  zn_blob_blocklet_destroy(blocklet);
  return es;
}

}  // namespace

u64 zn_tag_calculator_add_blocklets(zn_tag_calculator* calculator, zn_blob* blob, log_object* log,
                                    u8* tag) {
  zn_tag_calculator_check(calculator);
  HX_ASSERT(tag != nullptr, "NULL tag output.");
  zn_tag_calculator* c = calculator;
  switch (c->algorithm) {
    case ZN_TAG_ALGORITHM_HASH:
      HX_ASSERT(zn_blob_get_length(blob) == c->bytes_seen, "Not all bytes have been tagged.");
      hash_thread_get_answer(c->hasher, tag);
      return 0;

    case ZN_TAG_ALGORITHM_HASH_OF_HASHES: {
      const u64 length = zn_blob_get_length(blob);
      HX_ASSERT(length == c->bytes_seen, "Not all bytes have been tagged.");
      const u64 count = zn_blob_get_blocklet_count(blob);
      if (c->blocklets_hashed != count) {
        HX_ASSERT(!c->linear, "Blocklets missed when tagging a linear store.");
        const u64 es = post_store_pass(c, blob, log);
        if (es) return es;
      }
      HX_ASSERT(c->blocklets_hashed == count && c->position == length,
                "Hash of blocklet hashes did not hash every blocklet. Hashed %lu of %lu "
                "blocklets. Hashed %lu of %lu bytes.",
                c->blocklets_hashed, count, c->position, length);
      sg_retrieve(c->digest, tag);
      return 0;
    }

    default: {
      // No part of a store names a new BLOB of a sequence pool: it is
      // named here, once, from the sub-tree's counter. A BLOB that already
      // carries a tag (a source being re-tagged) keeps it.
      HX_ASSERT(zn_blob_get_tag_width(blob) == kSequenceTagWidth, "Sequence tag width mismatch.");
      u8 own[kSequenceTagWidth];
      zn_blob_get_tag(blob, own);
      bool zero = true;
      for (u8 b : own) zero = zero && b == 0;
      if (zero) {
        zn_blob_next_sequence_tag(blob, own);
        zn_blob_set_tag(blob, own);
      }
      for (u64 i = 0; i < kSequenceTagWidth; i++) tag[i] = own[i];
      return 0;
    }
  }
}

u64 zn_tag_calculator_get_algorithm(const zn_tag_calculator* calculator) {
  zn_tag_calculator_check(calculator);
  return calculator->algorithm;
}

u64 zn_tag_calculator_get_tag_width(const zn_tag_calculator* calculator) {
  zn_tag_calculator_check(calculator);
  return calculator->algorithm == ZN_TAG_ALGORITHM_SEQUENCE ? kSequenceTagWidth
                                                            : calculator->hash_width;
}
