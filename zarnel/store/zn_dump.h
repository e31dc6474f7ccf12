// The dump entry points: one per kind of dump a Dump transaction names
// (the server half dispatches to them), and the two the store itself
// calls, the unreferenced BLOB's blocklet dump (the blocklet quarantine)
// and the per-BLOB summary (the BLOB report).
//
// This store writes no text for these dumps: every entry point writes
// nothing to the context's stream, counts nothing and succeeds. The BLOB
// report and the metrics dump, which do write, live with their own
// modules. The entry points keep the full argument lists so that the
// server's dispatch and the callers are complete, and a dump that grows
// text later changes no caller.
//
// Every entry point: the context (base/zn_dump_context.h) and the
// session's transaction, then its own arguments; returns an error stack
// (always 0 here). Arguments are not used, so NULL is accepted everywhere.
// Thread safety: as the context (one thread per dump).
#ifndef ZARNEL_STORE_ZN_DUMP_H
#define ZARNEL_STORE_ZN_DUMP_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct zn_blob;
struct zn_dump_context;
struct zn_transaction;

// "Tag": one BLOB by its tag (the pool's tag width). The server passes
// `detail` 1; the quarantine does the same.
u64 zn_dump_blob(zn_dump_context* context, zn_transaction* transaction, const u8* tag,
                 bool list_meta_data, bool cluster_info, u32 detail);
// "All-Blocklets".
u64 zn_dump_all_blocklets(zn_dump_context* context, zn_transaction* transaction, bool dump_data,
                          bool list_meta_data, u32 minimum_reference_count);
// "BLOBList": the BLOBs with blocklets in the clusters (u32 elements).
u64 zn_dump_blob_list(zn_dump_context* context, zn_transaction* transaction,
                      const array_t* clusters);
// "BLOB-Tree-Stats", "BLOB-Tree-Free-List", "BLOB-Tree".
u64 zn_dump_blob_tree_stats(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_blob_tree_free_list(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_blob_tree(zn_dump_context* context, zn_transaction* transaction, bool nodes);
// "Blocklet": one blocklet by hash in one cluster.
u64 zn_dump_blocklet(zn_dump_context* context, zn_transaction* transaction, const u8* hash,
                     u64 hash_length, u32 cluster, bool dump_data, bool list_meta_data);
// "Cluster", "ClusterStats".
u64 zn_dump_cluster(zn_dump_context* context, zn_transaction* transaction, u32 cluster,
                    bool dump_data, bool list_meta_data);
u64 zn_dump_cluster_stats(zn_dump_context* context, zn_transaction* transaction, bool flag);
// "ClusterCache", "ClusterCacheIndex", "ClusterQueue".
u64 zn_dump_cluster_cache(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_cluster_cache_index(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_cluster_queue(zn_dump_context* context, zn_transaction* transaction);
// "ClusterTable".
u64 zn_dump_cluster_table(zn_dump_context* context, zn_transaction* transaction, bool entire_table);
// "ClusterHeaderLog", "ClusterHeaderIndex".
u64 zn_dump_cluster_header_log(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_cluster_header_index(zn_dump_context* context, zn_transaction* transaction);
// "Cycle": one index cycle.
u64 zn_dump_cycle(zn_dump_context* context, zn_transaction* transaction, u32 cycle,
                  bool list_cycle_data, bool dump_cycle_cache);
// "Find-Blocklet": the blocklets that hold the bytes.
u64 zn_dump_find_blocklet(zn_dump_context* context, zn_transaction* transaction, const u8* bytes,
                          u64 length);
// "Index-Tree".
u64 zn_dump_index_tree(zn_dump_context* context, zn_transaction* transaction, bool dump_array,
                       bool dump_graph, u32 number);
// "RetrieveQueue", "WorkQueue".
u64 zn_dump_retrieve_queue(zn_dump_context* context, zn_transaction* transaction);
u64 zn_dump_work_queue(zn_dump_context* context, zn_transaction* transaction);

// The blocklets of a BLOB no longer referenced (the blocklet quarantine's
// forensics).
u64 zn_dump_blob_blocklets(zn_dump_context* context, zn_transaction* transaction, zn_blob* blob);
// The BLOB report's three per-BLOB cluster figures. The outs are left as
// the caller set them (the report starts them at 0).
u64 zn_dump_blob_summary(zn_blob* blob, zn_transaction* transaction, u32* unique_clusters,
                         u32* start_cluster, u32* end_cluster);

#endif
