// Test helpers of the sub-tree repair (included by its tests only): a
// sub-tree filled with BLOBs of zero to three records, what a repair is to
// bring back of each (its index entry's fixed part and its records), the
// index read entry by entry, and a repair run from start to finish on the
// calling thread. Built on zn_blob_store_testing.h.
#ifndef ZARNEL_BLOB_ZN_BLOB_REPAIR_TESTING_H
#define ZARNEL_BLOB_ZN_BLOB_REPAIR_TESTING_H

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_repair.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/blob/zn_blob_store_testing.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_blob_repair_testing {

using zn_blob_store_testing::Bytes;
using zn_blob_store_testing::code_of;

// The tenure threshold the helpers' settings carry: a rebuilt index gives
// it to every BLOB while the counts are not trusted.
inline constexpr u32 kTenure = 1000;

// One index entry as the sub-tree's iterator shows it.
struct Entry {
  Bytes key;
  u32 serial;
  u64 address;
  Bytes user_data;  // the fixed part, 104 bytes
  bool operator==(const Entry& o) const {
    return key == o.key && serial == o.serial && address == o.address && user_data == o.user_data;
  }
};

// What a BLOB reads back as: its index entry's fixed part and its records'
// elements.
struct Blob {
  Bytes fixed;
  Bytes list;
  bool operator==(const Blob& o) const { return fixed == o.fixed && list == o.list; }
};
using Blobs = std::map<Bytes, Blob>;  // tag -> its one instance

// The small sub-tree settings with the tenure threshold above and repair
// batches of 16 heap blocks, so a repair takes several.
inline zn_settings* repair_settings() {
  zn_settings* s = zn_blob_store_testing::small_settings();
  zn_settings_set_integer(s, ZN_SETTING_BLOBTenureThreshold_, kTenure);
  zn_settings_set_integer(s, ZN_SETTING_BLOBTreeRepairBatchBlocks, 16);
  return s;
}

// Every entry of the index in key order (a failed step ends the walk with
// a test failure).
inline std::vector<Entry> index_entries(zn_blob_bplus_tree* tree) {
  std::vector<Entry> out;
  zn_blob_bplus_tree_iterator* it = nullptr;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
    const u8* key = zn_blob_bplus_tree_iterator_get_key(it);
    const u8* user = zn_blob_bplus_tree_iterator_get_user_data(it);
    out.push_back({Bytes(key, key + tree->tag_width), zn_blob_bplus_tree_iterator_get_serial(it),
                   zn_blob_bplus_tree_iterator_get_address(it),
                   Bytes(user, user + ZN_BLOB_HEADER_V3_SIZE)});
    if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) {
      ADD_FAILURE() << "an index step failed";
      break;
    }
  }
  if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
  return out;
}

// Every BLOB of the sub-tree, records read whole; a BLOB whose records do
// not read back is left out (with a test failure when `strict`).
inline Blobs read_blobs(zn_blob_bplus_tree* tree, bool strict = true) {
  Blobs got;
  zn_blob_bplus_tree_iterator* it = nullptr;
  EXPECT_EQ(code_of(zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_FROM, ZN_BLOB_FORWARD,
                                                       nullptr, nullptr, &it)),
            0u);
  while (it != nullptr && !zn_blob_bplus_tree_iterator_at_end(it)) {
    const u8* key = zn_blob_bplus_tree_iterator_get_key(it);
    const u8* user = zn_blob_bplus_tree_iterator_get_user_data(it);
    const Bytes tag(key, key + tree->tag_width);
    Blob b{Bytes(user, user + ZN_BLOB_HEADER_V3_SIZE), Bytes()};
    zn_blob_store* s = nullptr;
    u32 c = code_of(zn_blob_bplus_tree_open_blob_store(it, nullptr, &s));
    if (c == 0) {
      zn_blob_store_testing::List all(zn_blob_blocklet_list_create(8, true));
      c = code_of(zn_blob_store_testing::read_all(s, all));
      b.list = zn_blob_store_testing::serialised_list(all);
      zn_blob_bplus_tree_free_blob_store(s);
    }
    if (c == 0) {
      EXPECT_EQ(got.count(tag), 0u) << "two instances of one tag";
      got[tag] = b;
    } else if (strict) {
      ADD_FAILURE() << "a BLOB does not read back: " << c;
    }
    if (code_of(zn_blob_bplus_tree_iterator_next(it, nullptr)) != 0) break;
  }
  if (it != nullptr) zn_blob_bplus_tree_iterator_destroy(it);
  return got;
}

// `blobs` as a rebuild with untrusted counts returns them: the BLOB
// reference count (u32 big-endian at 24 of the fixed part) is the tenure
// threshold.
inline Blobs tenured(Blobs blobs) {
  for (auto& b : blobs) {
    b.second.fixed[24] = static_cast<u8>(kTenure >> 24);
    b.second.fixed[25] = static_cast<u8>(kTenure >> 16);
    b.second.fixed[26] = static_cast<u8>(kTenure >> 8);
    b.second.fixed[27] = static_cast<u8>(kTenure);
  }
  return blobs;
}

// Stores BLOBs 1..count (sequence tags of zn_blob_store_testing.h): BLOB n
// with counts n % 5 + 1 and n % 7 + 1 and n % 4 records of 1 + n % 9
// blocklets each, then flushes with sync. Code of the first failure.
inline u32 fill(zn_blob_bplus_tree* tree, zn_settings* settings, u64 count) {
  u64 next = 0;
  for (u64 n = 1; n <= count; n++) {
    zn_blob_store_testing::Header h(zn_blob_store_testing::header_of(settings, n));
    zn_blob_header_set_reference_counts(h, static_cast<u32>(n % 5 + 1),
                                        static_cast<u32>(n % 7 + 1));
    const u64 records = n % 4;
    const u64 size = 1 + n % 9;
    zn_blob_store_testing::List first(zn_blob_store_testing::list_of(next, records ? size : 0));
    zn_blob_store* s = nullptr;
    u32 c = code_of(zn_blob_bplus_tree_create_blob(tree, h, first, nullptr, &s));
    if (c) return c;
    for (u64 r = 1; r < records && c == 0; r++) {
      zn_blob_store_testing::List more(zn_blob_store_testing::list_of(next + r * size, size));
      c = code_of(zn_blob_bplus_tree_write_blocklets(s, r * size, more, nullptr));
    }
    zn_blob_bplus_tree_free_blob_store(s);
    if (c) return c;
    next += records * size;
  }
  return code_of(zn_blob_bplus_tree_flush(tree, nullptr, true));
}

// A repair of `tree` run on this thread: create, start, batches until one
// answers true (at most `max_batches`, else 10000 "hang"), finish,
// destroy. The code of the first failure; *stage says which step gave it
// ("start", "batch", "finish"), when given.
inline u32 run_repair(zn_blob_bplus_tree* tree, log_object* log, const char** stage = nullptr,
                      u64 max_batches = 100000) {
  struct zn_blob_bplus_tree_repair* r = zn_blob_bplus_tree_repair_create(tree);
  if (stage) *stage = "start";
  u32 c = code_of(zn_blob_bplus_tree_repair(r, log));
  if (c) {
    zn_blob_bplus_tree_repair_destroy(r);
    return c;
  }
  if (stage) *stage = "batch";
  bool done = false;
  for (u64 i = 0; i < max_batches && !done; i++) {
    bool wait = false;
    done = zn_blob_bplus_tree_repair_batch(r, log, &wait);
  }
  if (stage) *stage = "finish";
  c = code_of(zn_blob_bplus_tree_repair_finish(r, log));
  zn_blob_bplus_tree_repair_destroy(r);
  if (c == 0 && !done) return 10000;
  return c;
}

}  // namespace zn_blob_repair_testing

#endif
