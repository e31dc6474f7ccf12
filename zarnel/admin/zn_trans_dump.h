// The client half of the Dump transaction: a text description of one part
// of a remote store (the BLOB report, one BLOB, blocklets, clusters, the
// cluster table, cache and queue, index cycles and tree, metrics, the
// retrieve and work queues), copied into the caller's output stream while
// the server writes it.
//
// Channels: 0 "Dump" (to the server) and the dump text (back); 1 the dump
// type (to the server) and the error code (back); 2 "Cancel" (to the
// server, once, when this process is terminating) and the error text
// (back); 3 to 9 the arguments in order (to the server) and, on 3, the
// diagnostics tuple (back).
//
//   zn_trans_dump_metrics(out, diagnostics, t, false);   // text into out
//
// Errors: every function returns an error stack the caller owns (0 on
// success): the server's own error, or 10021 for a failure of the
// transaction package (zn_trans_exception_error) and for a diagnostics
// tuple that does not parse ("Received invalid diagnostic tuple from the
// server.", after the dump's text was copied). More than seven arguments
// assert "Too many arguments.".
//
// Ownership: everything is borrowed for the call. `diagnostics` (may be
// NULL) has the server's counters added to it.
//
// Thread safety: one thread uses a transaction package at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_DUMP_H
#define ZARNEL_ADMIN_ZN_TRANS_DUMP_H

#include "halvex/foundation/hx_types.h"

struct dg_record;
struct o_stream;
struct rope;
struct transact_t;

// The most arguments a dump takes (channels 3 to 9).
inline constexpr u32 ZN_TRANS_DUMP_MAX_ARGUMENTS = 7;
// The wire name on channel 0.
inline constexpr const char* ZN_TRANS_DUMP_WORD = "Dump";

// The dump of `type` with `count` arguments (NULL with 0: none); argument i
// goes on channel 3 + i, an empty rope as an empty channel.
u64 zn_trans_dump_client(o_stream* out, dg_record* diagnostics, transact_t* t, const char* type,
                         const rope* const* arguments, u32 count);
// The same with exactly one argument.
u64 zn_trans_dump_one_argument(o_stream* out, dg_record* diagnostics, transact_t* t,
                               const char* type, const rope* argument);

// ---- one wrapper per dump type

// "BLOBSReport": from `start_tag` (tag_length bytes of the store's tag
// width; NULL or 0: from the first BLOB).
u64 zn_trans_dump_blobs_report(o_stream* out, dg_record* diagnostics, transact_t* t,
                               const u8* start_tag, u64 tag_length);
// "Tag": one BLOB.
u64 zn_trans_dump_blob(o_stream* out, dg_record* diagnostics, transact_t* t, const u8* tag,
                       u64 tag_length, bool list_meta_data, bool cluster_info);
// "BLOBList": the BLOBs of the clusters (sent as "%u,...,%u").
u64 zn_trans_dump_blob_list(o_stream* out, dg_record* diagnostics, transact_t* t,
                            const u32* clusters, u64 count);
u64 zn_trans_dump_blob_tree_stats(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_blob_tree_free_list(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_blob_tree(o_stream* out, dg_record* diagnostics, transact_t* t, bool nodes);
// "Blocklet": the hash goes as hex text, the cluster in decimal.
u64 zn_trans_dump_blocklet(o_stream* out, dg_record* diagnostics, transact_t* t, const u8* hash,
                           u64 hash_length, u32 cluster, bool dump_data, bool list_meta_data);
u64 zn_trans_dump_all_blocklets(o_stream* out, dg_record* diagnostics, transact_t* t,
                                bool dump_data, bool list_meta_data, u32 minimum_references);
u64 zn_trans_dump_cluster(o_stream* out, dg_record* diagnostics, transact_t* t, u32 cluster,
                          bool dump_data, bool list_meta_data);
u64 zn_trans_dump_cluster_stats(o_stream* out, dg_record* diagnostics, transact_t* t, bool flag);
u64 zn_trans_dump_cluster_queue(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_cluster_cache(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_cluster_cache_index(o_stream* out, dg_record* diagnostics, transact_t* t);
// "ClusterTable": `clusters` NULL with 0 sends an empty list (all).
u64 zn_trans_dump_cluster_table(o_stream* out, dg_record* diagnostics, transact_t* t,
                                bool entire_table, const u32* clusters, u64 count);
u64 zn_trans_dump_cluster_header_log(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_cluster_header_index(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_cycle(o_stream* out, dg_record* diagnostics, transact_t* t, u32 cycle,
                        bool list_cycle_data, bool dump_cycle_cache);
u64 zn_trans_dump_find_blocklet(o_stream* out, dg_record* diagnostics, transact_t* t,
                                const u8* bytes, u64 length);
u64 zn_trans_dump_index_tree(o_stream* out, dg_record* diagnostics, transact_t* t, bool dump_array,
                             bool dump_graph, u32 number);
u64 zn_trans_dump_metrics(o_stream* out, dg_record* diagnostics, transact_t* t, bool reset);
u64 zn_trans_dump_retrieve_queue(o_stream* out, dg_record* diagnostics, transact_t* t);
u64 zn_trans_dump_work_queue(o_stream* out, dg_record* diagnostics, transact_t* t);

#endif
