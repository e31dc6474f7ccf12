/*
 * Widens the header bytes an index keeps per BLOB to the largest fixed size, for indexes written
 * with a narrower one. The new node size is computed from the old index under the system's lock,
 * then the strand system rewrites the entries through a conversion callback. The settings learn
 * the new node size only after that succeeds.
 */
#include "zarnel/blob/zn_blob_upgrade.h"

#include <string>

#include "halvex/disk/hx_bplustree.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/base/zn_util.h"

namespace {

struct convert_context {
  log_object* log;
  u32 key_width;
  // Lets the caller tell a rejected entry from other upgrade failures, which keep their own codes.
  bool refused;  // an entry's fixed part was no header
};

u64 convert(const u8* key, const u8* old_data, u32 old_length, u8* new_data, u32 new_length,
            void* context) {
  convert_context* c = static_cast<convert_context*>(context);
  u64 es = zn_blob_header_reserialise(old_data, old_length, new_data, new_length, c->log);
  if (es) {
    c->refused = true;
    es_add(es, "BLOB %s has no readable header in the index.",
           zn_hex_text(key, c->key_width).c_str());
  }
  return es;
}

struct node_size_query {
  u32 key_width;
  u64 node_size;
};

// Needs the index still at its old width. With 16-byte keys and 41-byte user data, a 1024-byte
// node holds 14 entries; 14 x 132 - 40 = 1808 rounds up to 2048.
u64 query_node_size(hx_strand_system* sys, void* context) {
  node_size_query* q = static_cast<node_size_query*>(context);
  q->node_size = bplustree_upgrade_node_size(hx_strand_system_index(sys), q->key_width,
                                             ZN_BLOB_HEADER_LARGEST_FIXED_SIZE);
  return 0;
}

}  // namespace

u64 zn_blob_upgrade_index(hx_strand_system* sys, u32 sub_tree, const char* data_affinity,
                          const char* journal_affinity, zn_settings* settings, log_object* log) {
  const u32 width = hx_strand_system_get_user_data_length(sys);
  // Widths 41 and 81 go on; 0 and 104 return with the settings untouched, so reopening an upgraded
  // index does no work.
  if (width == 0 || width >= ZN_BLOB_HEADER_LARGEST_FIXED_SIZE) return 0;
  if (log != nullptr) {
    log_printf(log, LOG_NOTICE, __FILE__, __func__, __LINE__,
               "Upgrading BLOB sub-tree 0x%08X index", sub_tree);
  }
  node_size_query q{hx_strand_system_get_key_width(sys), 0};
  u64 es = hx_strand_system_with_lock(sys, false, query_node_size, &q);
  if (es == 0) {
    convert_context c{log, q.key_width, false};
    es = hx_strand_system_upgrade_user_data(
        sys, data_affinity, journal_affinity, static_cast<u32>(q.node_size),
        static_cast<u32>(ZN_BLOB_HEADER_LARGEST_FIXED_SIZE), log, convert, &c);
    // The entry was written by this index, not by a caller: a fixed part
    // that is no header means the index cannot be trusted, which a repair
    // mends from the heap's own copies of the headers.
    if (es && c.refused) es_set_code(es, STRAND_INDEX_CORRUPT);
  }
  if (es) {
    es_add(es, "Upgrading BLOB sub-tree 0x%08X index failed.", sub_tree);
    return es;
  }
  // Comes last so that after a failure the setting still describes the old index.
  zn_settings_set_integer(settings, ZN_SETTING_BLOBIndexBplusNodeSize_,
                          static_cast<i64>(q.node_size));
  return 0;
}
