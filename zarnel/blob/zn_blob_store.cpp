#include "zarnel/blob/zn_blob_store.h"

#include <string>
#include <vector>

#include "halvex/containers/hx_metrics.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_bplus_tree.h"
#include "zarnel/blob/zn_blob_defrag.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_record.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr u32 STORE_MAG1 = ZN_KIND_BLOB_STORE;  // 0xF9F06F7E
constexpr u32 STORE_MAG2 = 0xE819115B;

}  // namespace

struct zn_blob_store {
  u32 mag1;
  hx_strand* strand;         // the open strand; NULL once a delete closed it
  u64 end_offset;            // where the records known so far end
  u64 blocklet_count;        // blocklets in those records
  zn_blob_header* header;    // owned
  u64 hash_width;            // of the elements: the pool's with "Full hash", else 8
  bool carries_length;       // header flag "Support non-linear"
  zn_blob_bplus_tree* tree;  // the sub-tree
  std::vector<u64> counts;   // blocklets of each known record, in order
  u32 mag2;
};

namespace {

void check_store(const zn_blob_store* s) {
  HX_ASSERT(s != nullptr, "BLOB store is NULL.");
  HX_ASSERT(s->mag1 == STORE_MAG1, "BLOB store mag1.");
  HX_ASSERT(s->mag2 == STORE_MAG2, "BLOB store mag2.");
}

u64 element_size(const zn_blob_store* s) {
  return zn_blob_blocklet_disk_element_size(s->hash_width, s->carries_length);
}

u64 header_length(const zn_blob_store* s) { return zn_blob_header_get_serialised_size(s->header); }

// A store around an open strand; takes over `strand` and `header`.
zn_blob_store* make_store(zn_blob_bplus_tree* tree, hx_strand* strand, zn_blob_header* header) {
  zn_blob_store* s = new zn_blob_store;
  s->mag1 = STORE_MAG1;
  s->strand = strand;
  s->header = header;
  s->hash_width = zn_blob_header_get_hash_width(header, tree->settings);
  s->carries_length = zn_blob_header_test_flag(header, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR);
  s->end_offset = header_length(s);
  s->blocklet_count = 0;
  s->tree = tree;
  s->mag2 = STORE_MAG2;
  return s;
}

std::string tag_text(const zn_blob_header* h) {
  const u64 width = zn_blob_header_get_tag_width(h);
  std::string text(2 * width + 1, '\0');
  zn_blob_tag_bytes_to_hex(zn_blob_header_get_tag(h), width, text.data());
  text.resize(2 * width);
  return text;
}

// The header as stored: tagged header and fixed part, both version 3.
struct serialised {
  hx_block tagged{nullptr, 0};
  hx_block fixed{nullptr, 0};
  explicit serialised(zn_blob_header* h) { zn_blob_header_serialise(h, false, &tagged, &fixed); }
  serialised(const serialised&) = delete;
  serialised& operator=(const serialised&) = delete;
  ~serialised() {
    hx_block_free_data(&tagged);
    hx_block_free_data(&fixed);
  }
};

hx_block key_block(const zn_blob_header* h) {
  return hx_block{const_cast<u8*>(zn_blob_header_get_tag(h)), zn_blob_header_get_tag_width(h)};
}

// Reads the record at `offset` into `list` (empty). An offset at the end
// of a strand whose chain is known to end there gives an empty list. A
// record read at the end offset extends what the store knows.
u64 read_record(zn_blob_store* s, u64 offset, zn_blob_blocklet_list* list, log_object* log) {
  u64 length = 0;
  bool complete = false;
  hx_strand_get_length(s->strand, &length, &complete);
  zn_blob_bplus_tree* tree = s->tree;
  std::vector<u8> segment;
  u64 at = offset;
  if (!(complete && offset >= length)) {
    u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_SHARED, log);
    if (es) return es;
    // Beyond what the strand knows, learn its chain up to the offset first
    // (a seek without bytes stops at the chain's end without error): asking
    // for bytes where the chain ends is damage to the strand system.
    if (offset > length) es = hx_strand_seek(s->strand, log, &at, nullptr);
    if (es == 0) hx_strand_get_length(s->strand, &length, &complete);
    if (es == 0 && !(complete && offset >= length)) {
      at = offset;
      es = hx_strand_seek(s->strand, log, &at, &segment);
    }
    es = zn_blob_bplus_tree_classify(tree, es, ZN_BLOB_TREE_IN_USE, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_SHARED, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
    if (es) return es;
  }
  if (complete && offset >= length) {
    if (length == 0) return es_create(ZN_ERROR_CORRUPTION, "BLOB blocklet list missing.");
    return 0;
  }
  if (at != offset) return es_create(ZN_ERROR_CORRUPTION, "Blocklet records not aligned.");
  u64 count = 0;
  const u8* elements = nullptr;
  u64 es = zn_blob_record_parse(segment.data(), segment.size(), element_size(s), &count, &elements);
  if (es) return es;
  es = zn_blob_blocklet_list_deserialise(list, count, &elements, count * element_size(s));
  if (es) return es;
  if (offset == s->end_offset) {
    s->end_offset += segment.size();
    s->blocklet_count += count;
    s->counts.push_back(count);
  }
  return 0;
}

// Byte offset and first blocklet of the known record holding blocklet
// `number`. REQUIRES: number < s->blocklet_count.
void locate_known(const zn_blob_store* s, u64 number, u64* offset, u64* first) {
  u64 at = header_length(s), before = 0;
  for (u64 count : s->counts) {
    if (number < before + count) break;
    at += zn_blob_record_length(count, element_size(s));
    before += count;
  }
  *offset = at;
  *first = before;
}

// Whether the store knows every record: its end is the strand's end.
bool at_strand_end(const zn_blob_store* s) {
  u64 length = 0;
  bool complete = false;
  hx_strand_get_length(s->strand, &length, &complete);
  return complete && s->end_offset >= length;
}

// Reads records at the end offset until the store knows blocklet `number`
// or the strand ends.
u64 scan_to(zn_blob_store* s, u64 number, log_object* log) {
  zn_blob_blocklet_list* scratch = zn_blob_blocklet_list_create(s->hash_width, s->carries_length);
  u64 es = 0;
  while (es == 0 && s->blocklet_count <= number && !at_strand_end(s)) {
    zn_blob_blocklet_list_set_count(scratch, 0);
    es = read_record(s, s->end_offset, scratch, log);
    if (es == 0 && zn_blob_blocklet_list_get_count(scratch) == 0) break;
  }
  zn_blob_blocklet_list_destroy(scratch);
  return es;
}

// Repeats a header change on a running defragmentation's copy. The live
// change is made and durable: a failure of the copy fails the
// defragmentation (its copy is discarded), not the caller's change, which
// a caller told "failed" might make again (a count raised twice).
void mirror_header(zn_blob_bplus_tree* tree, const zn_blob_defrag_header_change& change,
                   log_object* log) {
  u64 es = zn_blob_bplus_tree_defrag_mirror_header(tree, change, log);
  if (es == 0) return;
  log_optional(log, LOG_WARNING, "%s", es_text(es, ES_LAYOUT_LINE));
  es_free(es);
}

}  // namespace

// ------------------------------------------------------------ create and open

u64 zn_blob_bplus_tree_create_blob(zn_blob_bplus_tree* tree, zn_blob_header* header,
                                   const zn_blob_blocklet_list* first, log_object* log,
                                   zn_blob_store** out) {
  *out = nullptr;
  // New BLOBs go elsewhere while a sub-tree is copied (the BLOB tree's
  // mark): one created here would be missing from the copy.
  HX_ASSERT(!tree->defragmenting.load(), "BLOB created in a sub-tree under defragmentation.");
  const u64 width = zn_blob_header_get_hash_width(header, tree->settings);
  const bool lengths = zn_blob_header_test_flag(header, ZN_BLOB_FLAG_SUPPORT_NON_LINEAR);
  const u64 count = first != nullptr ? zn_blob_blocklet_list_get_count(first) : 0;
  if (first != nullptr) {
    HX_ASSERT(zn_blob_blocklet_list_get_hash_width(first) == width, "Hash width mismatch.");
    HX_ASSERT(zn_blob_blocklet_list_carries_length(first) == lengths,
              "Blocklet lengths do not match the header.");
  }
  serialised h(header);
  std::vector<u8> elements, record;
  if (count != 0) {
    elements.resize(zn_blob_blocklet_list_serialised_size(first));
    u8* cursor = elements.data();
    zn_blob_blocklet_list_serialise(first, &cursor);
    zn_blob_record_encode(elements.data(), count,
                          zn_blob_blocklet_disk_element_size(width, lengths), &record);
  }
  std::vector<hx_block> segments = {h.tagged};
  if (count != 0) segments.push_back(hx_block{record.data(), record.size()});
  hx_block key = key_block(header);

  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es) return es;
  hx_strand* strand = nullptr;
  es = zn_blob_bplus_tree_classify(
      tree, hx_strand_create(tree->strands, &key, &h.fixed, segments, log, &strand),
      ZN_BLOB_TREE_IN_USE, log);
  es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
                                 es ? ZN_BLOB_TREE_NO_FLUSH : ZN_BLOB_TREE_FLUSH, &strand, es, log);
  if (es) {
    if (strand != nullptr) hx_strand_close(strand);
    es_add(es, "Error creating BLOB in BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  zn_blob_header_set_serial_number(header, hx_strand_get_serial(strand));
  zn_blob_header_clear_modified(header);
  zn_blob_store* s = make_store(tree, strand, zn_blob_header_duplicate(header));
  if (count != 0) {
    s->end_offset += record.size();
    s->blocklet_count = count;
    s->counts.push_back(count);
  }
  *out = s;
  return 0;
}

u64 zn_blob_bplus_tree_open_blob_store(zn_blob_bplus_tree_iterator* iterator, log_object* log,
                                       zn_blob_store** out) {
  *out = nullptr;
  zn_blob_bplus_tree* tree = zn_blob_bplus_tree_iterator_get_tree(iterator);
  hx_strand* strand = nullptr;
  u64 es = zn_blob_bplus_tree_iterator_open_strand(iterator, log, &strand);
  if (es) return es;
  const std::vector<u8>& fixed = hx_strand_get_user_data(strand);
  const std::vector<u8>& key = hx_strand_get_key(strand);
  zn_blob_header* header = nullptr;
  es = zn_blob_header_read(tree->settings, fixed.data(), fixed.size(), key.data(),
                           hx_strand_get_serial(strand), log, &header);
  if (es) {
    hx_strand_close(strand);
    es_add(es, "Error reading BLOB from BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  *out = make_store(tree, strand, header);
  return 0;
}

// ------------------------------------------------------------ headers

u64 zn_blob_bplus_tree_write_header(zn_blob_store* store, zn_blob_header* header, bool no_flush,
                                    log_object* log) {
  check_store(store);
  HX_ASSERT(zn_blob_header_test_flag(header, ZN_BLOB_FLAG_FULL_HASH) ==
                zn_blob_header_test_flag(store->header, ZN_BLOB_FLAG_FULL_HASH),
            "Incompatible BLOB header.");
  if (zn_blob_header_get_version(store->header) != ZN_BLOB_HEADER_CURRENT_VERSION) {
    return zn_blob_bplus_tree_replace_header(store, header, log);
  }
  zn_blob_bplus_tree* tree = store->tree;
  const bool index_only =
      zn_settings_get_integer(tree->settings, ZN_SETTING_StoreBlobReferenceCountsInHeap) != 1 &&
      zn_blob_header_only_blob_reference_count_modified(header);
  serialised h(header);
  std::vector<u8> key_bytes = hx_strand_get_key(store->strand);
  hx_block key{key_bytes.data(), key_bytes.size()};
  const u64 old_address = hx_strand_get_address(store->strand);
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es == 0) {
    // The heap's copy is replaced, not overwritten in place: the new head
    // is stored and synced before one index commit names it with the
    // fixed part, so a crash leaves the old header or the new one. A head
    // torn in place would take the BLOB's records with it (they are
    // reached through it).
    const u64 done =
        index_only ? hx_strand_update(store->strand, &h.fixed, nullptr, false, log)
                   : hx_strand_rewrite_head(store->strand, &key, &h.fixed, &h.tagged, false, log);
    es = zn_blob_bplus_tree_classify(tree, done, ZN_BLOB_TREE_IN_USE, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
                                   es || no_flush ? ZN_BLOB_TREE_NO_FLUSH : ZN_BLOB_TREE_FLUSH,
                                   nullptr, es, log);
  }
  if (es) {
    es_add(es, "Error updating BLOB header in BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  zn_blob_header_clear_modified(header);
  zn_blob_header_assign(store->header, header);
  mirror_header(
      tree,
      zn_blob_defrag_header_change{&key, old_address, &key, hx_strand_get_address(store->strand),
                                   &h.fixed, index_only ? nullptr : &h.tagged, false},
      log);
  return 0;
}

u64 zn_blob_bplus_tree_replace_header(zn_blob_store* store, zn_blob_header* header,
                                      log_object* log) {
  check_store(store);
  HX_ASSERT(zn_blob_header_test_flag(header, ZN_BLOB_FLAG_FULL_HASH) ==
                zn_blob_header_test_flag(store->header, ZN_BLOB_FLAG_FULL_HASH),
            "New header incompatible.");
  zn_blob_bplus_tree* tree = store->tree;
  serialised h(header);
  hx_block key = key_block(header);
  std::vector<u8> old_key_bytes = hx_strand_get_key(store->strand);
  const hx_block old_key{old_key_bytes.data(), old_key_bytes.size()};
  const u64 old_address = hx_strand_get_address(store->strand);
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es == 0) {
    es = zn_blob_bplus_tree_classify(
        tree, hx_strand_rewrite_head(store->strand, &key, &h.fixed, &h.tagged, true, log),
        ZN_BLOB_TREE_IN_USE, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
                                   es ? ZN_BLOB_TREE_NO_FLUSH : ZN_BLOB_TREE_FLUSH, nullptr, es,
                                   log);
  }
  if (es) {
    es_add(es, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  // The records follow the head wherever it ends: a version 1 or 2 head
  // grew to version 3's length.
  const u64 old_length = header_length(store);
  zn_blob_header_clear_modified(header);
  zn_blob_header_assign(store->header, header);
  store->end_offset = store->end_offset - old_length + header_length(store);
  // A replace is a header write too (the write of a version 1 or 2 BLOB
  // comes here): a copy left with the old header would put the old
  // reference counts back at the swap.
  mirror_header(
      tree,
      zn_blob_defrag_header_change{&old_key, old_address, &key,
                                   hx_strand_get_address(store->strand), &h.fixed, &h.tagged, true},
      log);
  return 0;
}

// ------------------------------------------------------------ records

u64 zn_blob_bplus_tree_read_blocklets(zn_blob_store* store, u64 number, u64* first, log_object* log,
                                      zn_blob_blocklet_list* list) {
  check_store(store);
  hx::metrics::Timed timed("blob tree read blocklets");
  HX_ASSERT(zn_blob_blocklet_list_get_hash_width(list) == store->hash_width,
            "Hash width mismatch.");
  zn_blob_blocklet_list_set_count(list, 0);
  u64 es = 0;
  if (number < store->blocklet_count) {
    u64 offset = 0;
    locate_known(store, number, &offset, first);
    es = read_record(store, offset, list, log);
  } else {
    // Forward from the end of what is known, one record at a time, until
    // one holds the blocklet or the strand ends (an empty list).
    for (;;) {
      *first = store->blocklet_count;
      zn_blob_blocklet_list_set_count(list, 0);
      es = read_record(store, store->end_offset, list, log);
      if (es || zn_blob_blocklet_list_get_count(list) == 0 || store->blocklet_count > number) {
        break;
      }
    }
  }
  if (es) {
    zn_blob_blocklet_list_set_count(list, 0);
    es_add(es, "Error reading blocklets from BLOB %s.%08X.", tag_text(store->header).c_str(),
           zn_blob_header_get_serial_number(store->header));
    es_add(es, "Error reading BLOB from BLOB sub-tree 0x%08X.", store->tree->sub_tree);
  }
  return es;
}

u64 zn_blob_bplus_tree_write_blocklets(zn_blob_store* store, u64 first,
                                       const zn_blob_blocklet_list* list, log_object* log) {
  check_store(store);
  HX_ASSERT(zn_blob_blocklet_list_get_hash_width(list) == store->hash_width,
            "Hash width mismatch.");
  HX_ASSERT(zn_blob_blocklet_list_carries_length(list) == store->carries_length,
            "Blocklet lengths do not match the header.");
  const u64 count = zn_blob_blocklet_list_get_count(list);
  HX_ASSERT(count != 0, "Empty blocklet list write.");
  zn_blob_bplus_tree* tree = store->tree;
  // Records are written while a BLOB is stored, and stores avoid a sub-tree
  // under defragmentation: a record written here would be missing from
  // the copy.
  HX_ASSERT(!tree->defragmenting.load(), "BLOB data written to a sub-tree under defragmentation.");
  // Where the record goes: known records first, then what a forward scan
  // learns.
  u64 es = first >= store->blocklet_count ? scan_to(store, first, log) : 0;
  if (es) {
    es_add(es, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  u64 offset = store->end_offset, at = store->blocklet_count;
  if (first < store->blocklet_count) locate_known(store, first, &offset, &at);
  if (at != first) {
    return es_create(ZN_ERROR_STORE_IO, "Unsupported partial blocklet list write.");
  }
  const bool append = offset == store->end_offset && at_strand_end(store);
  std::vector<u8> elements(zn_blob_blocklet_list_serialised_size(list)), record;
  u8* cursor = elements.data();
  zn_blob_blocklet_list_serialise(list, &cursor);
  zn_blob_record_encode(elements.data(), count, element_size(store), &record);
  const hx_block bytes{record.data(), record.size()};

  es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es == 0) {
    es = zn_blob_bplus_tree_classify(tree, hx_strand_write(store->strand, log, offset, &bytes),
                                     ZN_BLOB_TREE_IN_USE, log);
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr, es,
                                   log);
  }
  if (es) {
    es_add(es, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->sub_tree);
    return es;
  }
  if (append) {
    store->end_offset += record.size();
    store->blocklet_count += count;
    store->counts.push_back(count);
  }
  return 0;
}

// ------------------------------------------------------------ delete and free

u64 zn_blob_bplus_tree_delete_blob(zn_blob_store* store, log_object* log, bool* deleted) {
  check_store(store);
  *deleted = false;
  zn_blob_bplus_tree* tree = store->tree;
  std::vector<u8> key_bytes =
      store->strand != nullptr ? hx_strand_get_key(store->strand) : std::vector<u8>{};
  const hx_block key{key_bytes.data(), key_bytes.size()};
  const u64 address = zn_blob_bplus_tree_store_get_address(store);
  u64 es = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (es == 0) {
    bool closed = false;
    es = zn_blob_bplus_tree_classify(tree, hx_strand_delete(store->strand, log, &closed),
                                     ZN_BLOB_TREE_IN_USE, log);
    if (closed) store->strand = nullptr;
    *deleted = closed && es == 0;
    es = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE,
                                   *deleted ? ZN_BLOB_TREE_FLUSH : ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                   es, log);
  }
  if (es && *deleted) {
    // The element and its chain are gone: the caller must not keep a BLOB
    // that no longer exists, whatever the flush said.
    std::string text = es_text(es, 3);
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: "
                 "%s",
                 tree->sub_tree, text.c_str());
    }
    es_free(es);
    es = 0;
  } else if (es) {
    es_add(es, "Error deleting BLOB from BLOB sub-tree 0x%08X.", tree->sub_tree);
  }
  if (*deleted) {
    // As for a header write: the delete stands, a copy that cannot follow
    // fails the defragmentation.
    u64 ms = zn_blob_bplus_tree_defrag_mirror_delete(tree, &key, address, log);
    if (ms) {
      log_optional(log, LOG_WARNING, "%s", es_text(ms, ES_LAYOUT_LINE));
      es_free(ms);
    }
  }
  zn_blob_bplus_tree_free_blob_store(store);
  return es;
}

void zn_blob_bplus_tree_free_blob_store(zn_blob_store* store) {
  if (store == nullptr) return;
  check_store(store);
  if (store->strand != nullptr) hx_strand_close(store->strand);
  zn_blob_header_destroy(store->header);
  store->mag1 = ~STORE_MAG1;
  store->mag2 = ~STORE_MAG2;
  delete store;
}

// ------------------------------------------------------------ accessors

zn_blob_header* zn_blob_bplus_tree_store_get_header(const zn_blob_store* store) {
  check_store(store);
  return zn_blob_header_duplicate(store->header);
}

u64 zn_blob_bplus_tree_store_get_hash_width(const zn_blob_store* store) {
  check_store(store);
  return store->hash_width;
}

u64 zn_blob_bplus_tree_store_get_address(const zn_blob_store* store) {
  check_store(store);
  return store->strand != nullptr ? hx_strand_get_address(store->strand) : ~u64{0};
}

// ------------------------------------------------------------ dump

u64 zn_blob_bplus_tree_store_dump(hx_quarantine_event* event, zn_blob_store* store,
                                  log_object* log) {
  check_store(store);
  zn_blob_bplus_tree* tree = store->tree;
  auto failed = [&](const char* what, u64 es) {
    if (log == nullptr) return;
    if (es) {
      std::string text = es_text(es, 3);
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__,
                 "BLOB store failed to attach %s. %s", what, text.c_str());
    } else {
      log_printf(log, LOG_WARNING, __FILE__, __func__, __LINE__, "BLOB store failed to attach %s.",
                 what);
    }
  };
  u64 result = zn_blob_bplus_tree_lock(tree, ZN_BLOB_TREE_EXCLUSIVE, log);
  if (result) {
    failed("index node", result);
    return result;
  }
  // The index entry's header, as the strand read it from the index.
  const std::vector<u8>& fixed = hx_strand_get_user_data(store->strand);
  const std::vector<u8>& key = hx_strand_get_key(store->strand);
  if (fixed.empty()) {
    failed("index node: Not found", 0);
  } else {
    zn_blob_header* h = nullptr;
    u64 es = zn_blob_header_read(tree->settings, fixed.data(), fixed.size(), key.data(),
                                 hx_strand_get_serial(store->strand), log, &h);
    if (es == 0) es = zn_blob_header_attach_dump(event, h, log, "index");
    if (h != nullptr) zn_blob_header_destroy(h);
    if (es) failed("index header", es);
    result = es_merge(result, es);
  }
  // The heap's segments from the start to the strand's end, the first kept.
  std::vector<u8> head;
  u64 offset = 0, read_error = 0;
  for (;;) {
    u64 length = 0;
    bool complete = false;
    hx_strand_get_length(store->strand, &length, &complete);
    if (complete && offset >= length) break;
    u64 at = offset;
    std::vector<u8> segment;
    read_error = zn_blob_bplus_tree_classify(
        tree, hx_strand_seek(store->strand, log, &at, &segment), ZN_BLOB_TREE_IN_USE, log);
    if (read_error) break;
    HX_ASSERT(at == offset,
              "Offset %lu was selected to be efficient. Strand system used %lu. Strand system "
              "should not be adjusting offsets.",
              offset, at);
    if (offset == 0) head = segment;
    offset += segment.size();
  }
  if (read_error) failed("disk heap data blocks", read_error);
  result = zn_blob_bplus_tree_finish(tree, ZN_BLOB_TREE_EXCLUSIVE, ZN_BLOB_TREE_NO_FLUSH, nullptr,
                                     es_merge(result, read_error), log);
  // The heap's copy of the header, digest checked.
  zn_blob_header* h = nullptr;
  const u8* cursor = head.data();
  u64 es = zn_blob_header_deserialise(tree->settings, log, &cursor, head.size(),
                                      hx_strand_get_serial(store->strand), &h);
  // A digest that fails is damage of the heap's copy, reported as such.
  if (es && es_code(es) == ZN_ERROR_NO_CODE) es_set_code(es, ZN_ERROR_CORRUPTION);
  if (es == 0) es = zn_blob_header_attach_dump(event, h, log, "data");
  if (h != nullptr) zn_blob_header_destroy(h);
  if (es) failed("data header", es);
  return es_merge(result, es);
}
