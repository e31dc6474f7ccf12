/*
 * Gives each dump entry point a body that hands back 0, the error stack value for success, and
 * does nothing else. None of them reads an argument, calls another or keeps state, so they need no
 * order of calls and no setup. A caller cannot tell from the result that nothing was described.
 */
#include "zarnel/store/zn_dump.h"

// This store describes none of these structures in text: each entry point
// accepts its arguments and writes nothing. They exist so that the Dump
// transaction's dispatch and the quarantine's BLOB dump are whole.

u64 zn_dump_blob(zn_dump_context*, zn_transaction*, const u8*, bool, bool, u32) { return 0; }

u64 zn_dump_all_blocklets(zn_dump_context*, zn_transaction*, bool, bool, u32) { return 0; }

u64 zn_dump_blob_list(zn_dump_context*, zn_transaction*, const array_t*) { return 0; }

u64 zn_dump_blob_tree_stats(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_blob_tree_free_list(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_blob_tree(zn_dump_context*, zn_transaction*, bool) { return 0; }

// The hash, its length and the cluster number go unread, so a blocklet that does not exist gets
// the same 0 as one that does.
u64 zn_dump_blocklet(zn_dump_context*, zn_transaction*, const u8*, u64, u32, bool, bool) {
  return 0;
}

u64 zn_dump_cluster(zn_dump_context*, zn_transaction*, u32, bool, bool) { return 0; }

u64 zn_dump_cluster_stats(zn_dump_context*, zn_transaction*, bool) { return 0; }

u64 zn_dump_cluster_cache(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_cluster_cache_index(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_cluster_queue(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_cluster_table(zn_dump_context*, zn_transaction*, bool) { return 0; }

u64 zn_dump_cluster_header_log(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_cluster_header_index(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_cycle(zn_dump_context*, zn_transaction*, u32, bool, bool) { return 0; }

u64 zn_dump_find_blocklet(zn_dump_context*, zn_transaction*, const u8*, u64) { return 0; }

u64 zn_dump_index_tree(zn_dump_context*, zn_transaction*, bool, bool, u32) { return 0; }

u64 zn_dump_retrieve_queue(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_work_queue(zn_dump_context*, zn_transaction*) { return 0; }

u64 zn_dump_blob_blocklets(zn_dump_context*, zn_transaction*, zn_blob*) { return 0; }

// Success here does not mean the three outs were filled: a caller that reads them afterwards must
// have given them values first, or it reads uninitialised memory.
u64 zn_dump_blob_summary(zn_blob*, zn_transaction*, u32*, u32*, u32*) { return 0; }
