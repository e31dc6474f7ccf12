// Test helpers of the BLOB store (included by its tests only): the small
// sub-tree parameters the settings rules accept (index nodes of 1024
// bytes and heap blocks of 256, their floors; growth 16 blocks, free-list
// preference 4), 16-byte sequence tags, headers and blocklet lists made
// from a number, and a sub-tree opened in a scratch directory with a
// corruption handler that counts its calls; the fixtures that open one
// for a test, bare or with what a BLOB object takes beside it.
#ifndef ZARNEL_BLOB_ZN_BLOB_STORE_TESTING_H
#define ZARNEL_BLOB_ZN_BLOB_STORE_TESTING_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex/disk/hx_disk_test_util.h"
#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_space.h"
#include "zarnel/blob/zn_blob_store.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace zn_blob_store_testing {

using Bytes = std::vector<u8>;

inline constexpr u32 kSubTree = 5;
inline constexpr u32 kTagWidth = 16;

// Frees an error stack and gives its code (0 for success).
inline u32 code_of(u64 es) {
  const u32 c = es_code_or_zero(es);
  if (es) es_free(es);
  return c;
}

// Frees an error stack and gives its messages on one line.
inline std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string t = es_text(es, 3);
  es_free(es);
  return t;
}

// Settings of a small sub-tree with 16-byte tags.
inline zn_settings* small_settings() {
  zn_settings* s = zn_settings_create();
  zn_settings_set_defaults(s);
  zn_settings_set_integer(s, ZN_SETTING_BLOBTag, 2);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexBplusNodeSize_, 1024);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataBlockSize_, 256);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataGrowthBlocks_, 16);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexDataFreeListPrefBlocks_, 4);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexBplusLeafCacheSize_, 16);
  zn_settings_set_integer(s, ZN_SETTING_BLOBIndexBplusInternalCacheSize_, 16);
  return s;
}

inline Bytes tag_of(u64 n) {
  Bytes t(kTagWidth, 0);
  t[0] = 0x7A;
  for (int b = 0; b < 8; b++) t[8 + b] = static_cast<u8>(n >> (56 - 8 * b));
  return t;
}

// A header of BLOB n: "Support non-linear" (its list carries lengths, as
// every parsed store's does), distinct field values.
inline zn_blob_header* header_of(zn_settings* settings, u64 n) {
  zn_blob_header* h = zn_blob_header_create(settings);
  const Bytes tag = tag_of(n);
  zn_blob_header_set_tag(h, tag.data());
  zn_blob_header_set_flag(h, nullptr, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
  zn_blob_header_set_length(h, 1000 * n + 17);
  zn_blob_header_set_clusters(h, 2, static_cast<u32>(10 + n), static_cast<u32>(20 + n));
  zn_blob_header_set_sequence_number(h, 100 + n);
  return h;
}

// `count` elements of hash width 8 with lengths, element i of the list
// numbered `first + i`; `seed` tells lists of the same numbers apart.
inline zn_blob_blocklet_list* list_of(u64 first, u64 count, u8 seed = 0) {
  zn_blob_blocklet_list* l = zn_blob_blocklet_list_create(8, true);
  for (u64 i = first; i < first + count; i++) {
    u8 hash[8];
    for (int b = 0; b < 8; b++) hash[b] = static_cast<u8>(i * 8 + b + seed);
    zn_blob_blocklet_list_add(l, 4096 * i, hash, 8, static_cast<u32>(1 + i), 0,
                              static_cast<u32>(3000 + i), 4096, 0);
  }
  return l;
}

// A list's stored elements (none for an empty list): what two reads of
// the same BLOB compare.
inline Bytes serialised_list(zn_blob_blocklet_list* l) {
  if (zn_blob_blocklet_list_get_count(l) == 0) return Bytes();
  Bytes b(zn_blob_blocklet_list_serialised_size(l));
  u8* cursor = b.data();
  zn_blob_blocklet_list_serialise(l, &cursor);
  return b;
}

// The store codes an interrupted or failed change may answer with: an I/O
// error, a full disk, exhausted resources, unavailable, damage found.
inline bool store_failure_code(u32 code) {
  return code == ZN_ERROR_STORE_IO || code == ZN_ERROR_STORE_DISK_FULL ||
         code == ZN_ERROR_OUT_OF_SYSTEM_RESOURCES || code == ZN_ERROR_TEMPORARILY_UNAVAILABLE ||
         code == ZN_ERROR_CORRUPTION;
}

// Owns a blocklet list.
struct List {
  zn_blob_blocklet_list* l;
  explicit List(zn_blob_blocklet_list* list) : l(list) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { zn_blob_blocklet_list_destroy(l); }
  operator zn_blob_blocklet_list*() const { return l; }
};

// Owns a header.
struct Header {
  zn_blob_header* h;
  explicit Header(zn_blob_header* header) : h(header) {}
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;
  ~Header() {
    if (h != nullptr) zn_blob_header_destroy(h);
  }
  operator zn_blob_header*() const { return h; }
};

// Counts the corruption handler's calls.
struct Handler {
  u32 calls = 0;
  u32 last_sub_tree = 0;
  static void call(void* context, u32 sub_tree, log_object*) {
    Handler* h = static_cast<Handler*>(context);
    h->calls++;
    h->last_sub_tree = sub_tree;
  }
};

// Creates (when `create`) and opens sub-tree kSubTree below blob_dir.
inline u64 open_tree(const std::string& blob_dir, zn_settings* settings, Handler* handler,
                     bool create, zn_blob_bplus_tree** out) {
  *out = nullptr;
  if (create) {
    u64 es =
        zn_blob_bplus_tree_create_empty(blob_dir.c_str(), kSubTree, settings, nullptr, nullptr);
    if (es) return es;
  }
  zn_blob_bplus_tree* tree = nullptr;
  u64 es = zn_blob_bplus_tree_create(&tree, nullptr, kSubTree, blob_dir.c_str(), settings, nullptr,
                                     nullptr, nullptr, 0, &Handler::call, handler);
  if (es) return es;
  es = zn_blob_bplus_tree_open(tree, nullptr);
  *out = tree;
  return es;
}

// The store of the first instance of BLOB n (tag_of(n)), or NULL with the
// error.
inline u64 open_store(zn_blob_bplus_tree* tree, const Bytes& tag, zn_blob_store** out) {
  *out = nullptr;
  zn_blob_bplus_tree_iterator* it = nullptr;
  u64 es = zn_blob_bplus_tree_iterator_create(tree, ZN_BLOB_ITERATE_TAG, ZN_BLOB_FORWARD,
                                              tag.data(), nullptr, &it);
  if (es) return es;
  if (zn_blob_bplus_tree_iterator_at_end(it)) {
    zn_blob_bplus_tree_iterator_destroy(it);
    return es_create(5, "No BLOB of that tag.");
  }
  es = zn_blob_bplus_tree_open_blob_store(it, nullptr, out);
  zn_blob_bplus_tree_iterator_destroy(it);
  return es;
}

// Reads every record of a store: the lists' elements in one list.
inline u64 read_all(zn_blob_store* store, zn_blob_blocklet_list* all) {
  zn_blob_blocklet_list* one = zn_blob_blocklet_list_create(8, true);
  u64 es = 0;
  for (u64 next = 0;;) {
    u64 first = 0;
    es = zn_blob_bplus_tree_read_blocklets(store, next, &first, nullptr, one);
    if (es || zn_blob_blocklet_list_get_count(one) == 0) break;
    zn_blob_blocklet_list_append_range(all, one, 0, 0);
    next = first + zn_blob_blocklet_list_get_count(one);
  }
  zn_blob_blocklet_list_destroy(one);
  return es;
}

// Sub-tree kSubTree created and opened in `blob_dir_` (below the scratch
// directory) with the small settings; closed with them at the end.
class SubTreeTest : public hx_disk_test::MemoryScratchTest {
 protected:
  void SetUp() override {
    hx_disk_test::ScratchTest::SetUp();
    if (IsSkipped()) return;
    file_initialise();
    settings_ = small_settings();
    blob_dir_ = dir_ + "/blobs/";
    ASSERT_EQ(code_of(open_tree(blob_dir_, settings_, &handler_, true, &tree_)), 0u);
  }
  void TearDown() override {
    if (tree_ != nullptr) zn_blob_bplus_tree_close(tree_, nullptr);
    if (space_ != nullptr) zn_blob_space_destroy(space_);
    if (statistics_ != nullptr) zn_statistics_destroy(statistics_);
    if (settings_ != nullptr) zn_settings_destroy(settings_);
    hx_disk_test::ScratchTest::TearDown();
  }

  // The strand of `tag` read below the store, segment by segment (none,
  // with a failure, when it cannot be opened).
  std::vector<Bytes> segments_of_tag(Bytes tag) {
    hx_block k{tag.data(), tag.size()};
    hx_strand* s = nullptr;
    std::vector<Bytes> out;
    EXPECT_EQ(code_of(hx_strand_open(tree_->strands, &k, nullptr, &s)), 0u);
    if (s == nullptr) return out;
    EXPECT_EQ(code_of(hx_strand_read(s, nullptr, &out)), 0u);
    hx_strand_close(s);
    return out;
  }

  zn_settings* settings_ = nullptr;
  std::string blob_dir_;  // the sub-tree's parent, with a trailing '/'
  Handler handler_;
  zn_blob_bplus_tree* tree_ = nullptr;
  zn_statistics* statistics_ = nullptr;  // made by BlobObjectTest only
  zn_blob_space* space_ = nullptr;       // made by BlobObjectTest only
};

// The sub-tree with the statistics and the BLOB space of 16-byte tags a
// BLOB object takes.
class BlobObjectTest : public SubTreeTest {
 protected:
  void SetUp() override {
    SubTreeTest::SetUp();
    if (IsSkipped()) return;
    statistics_ = zn_statistics_create();
    space_ = zn_blob_space_create(16, kTagWidth, nullptr);
  }
};

}  // namespace zn_blob_store_testing

#endif
