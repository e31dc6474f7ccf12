// The engine's maintenance port: the long work a client may run on the
// store behind its session (compaction, sub-tree defragmentation,
// deletion, flushing, liberation, verification, reports and dumps). A
// session makes one with session_port::create_maintenance; the local
// store engine implements it over its store and maintenance floors, and
// an engine without maintenance (the in-memory one of the simulator, the
// default engine) answers code 7 "Zarnel feature is not supported." at
// create_maintenance, so no caller ever holds a port of such an engine.
//
// Who calls it: the server halves of the administration transactions
// (admin/), with the connection's engine session, and the handle
// operations of a local session handle. Both see the same answers.
//
// Errors: every u64 result is an error stack the caller owns (0 on
// success). Every port below has the base answer of code 7, so an engine
// implements only what it has.
//
// Ownership: the port borrows its session, which must outlive it; it owns
// what it starts (a compaction, a liberation) and its destroy stops them
// (a running compaction is stopped, a running liberation cancelled and
// waited for). A BLOB report cursor borrows the port.
//
// Thread safety: one port is used by one thread at a time, as its session;
// its verify runs may be run on a thread of the caller's while the caller's
// own thread only publishes "Cancel Transaction" on the observe object.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_MAINTENANCE_H
#define ZARNEL_ENGINE_ZN_ENGINE_MAINTENANCE_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;
struct zn_dump_context;
struct zn_operation_statistics;
struct zn_report;

namespace zn {

// ------------------------------------------------------------ records

// The widest tag a BLOB report row carries (the store's tag width is at
// most 32 bytes; room to spare).
inline constexpr u32 ZN_MAINTENANCE_TAG_MAX = 64;

// What a compaction has done so far.
struct compact_figures {
  u32 compacted = 0;  // clusters compacted
  u32 remaining = 0;  // clusters left to compact
  u64 reclaimed = 0;  // bytes reclaimed
};

// A liberation's status, as the engine keeps it (the wire's seven fields).
struct liberation_status {
  u32 state = 0;  // the liberation engine's run-state word (idle / started)
  u64 clusters_per_slice = 0;
  u64 blobs_in_tree = 0;
  u64 blobs_processed = 0;
  u64 clusters_total = 0;
  u64 clusters_visited = 0;
  u64 passes = 0;
};

// One deletion request: `amount` references of the tag; 0 takes every
// reference (the BLOB goes whatever its count).
struct delete_options {
  u32 amount = 0;
  bool no_compaction = false;  // leave the freed space for a later compaction
  bool wait = false;           // wait for a BLOB in use instead of failing
};

// One row of the BLOB report.
struct blob_report_row {
  u64 position = 0;  // the cursor's count so far (1 for the first row)
  u64 sequence = 0;  // the BLOB's sequence number
  u32 blob_references = 0;
  u32 blocklet_references = 0;
  u64 length = 0;
  u64 blocklets = 0;
  u32 unique_clusters = 0;  // the dump module's summary: 0 in this store
  u32 start_cluster = 0;
  u32 end_cluster = 0;
  u32 flags = 0;  // the BLOB header's flags
  u32 tag_width = 0;
  u8 tag[ZN_MAINTENANCE_TAG_MAX] = {};
};

// What reports print about the store itself. Times are packed 32-bit
// datetimes (halvex dates), 0 for none.
struct store_description {
  std::string root_directory;
  u32 created = 0;   // the store's creation
  u32 upgraded = 0;  // the last structure upgrade
  u32 opened = 0;    // the store's open
};

// The dump entry points a Dump transaction reaches through the port
// (the BLOB report and the metrics dump are not among them: the caller
// writes those itself).
enum : u32 {
  ZN_DUMP_TAG = 1,              // data: tag; flag0 list-meta-data; flag1 cluster-info
  ZN_DUMP_ALL_BLOCKLETS,        // flag0 dump-data; flag1 list-meta-data; number minimum
  ZN_DUMP_BLOB_LIST,            // clusters
  ZN_DUMP_BLOB_TREE_STATS,      //
  ZN_DUMP_BLOB_TREE_FREE_LIST,  //
  ZN_DUMP_BLOB_TREE,            // flag0 nodes
  ZN_DUMP_BLOCKLET,             // data: hash; number cluster; flag0 dump-data; flag1 list-meta-data
  ZN_DUMP_CLUSTER,              // number cluster; flag0 dump-data; flag1 list-meta-data
  ZN_DUMP_CLUSTER_STATS,        // flag0
  ZN_DUMP_CLUSTER_CACHE,        //
  ZN_DUMP_CLUSTER_CACHE_INDEX,  //
  ZN_DUMP_CLUSTER_QUEUE,        //
  ZN_DUMP_CLUSTER_TABLE,        // flag0 entire-table
  ZN_DUMP_CLUSTER_HEADER_LOG,   //
  ZN_DUMP_CLUSTER_HEADER_INDEX,  //
  ZN_DUMP_CYCLE,                 // number cycle; flag0 list-cycle-data; flag1 dump-cycle-cache
  ZN_DUMP_FIND_BLOCKLET,         // data: the bytes
  ZN_DUMP_INDEX_TREE,            // flag0 dump-array; flag1 dump-graph; number
  ZN_DUMP_RETRIEVE_QUEUE,        //
  ZN_DUMP_WORK_QUEUE,            //
};

// One dump's arguments, as the comment of each type above names them.
struct dump_request {
  u32 type = 0;  // ZN_DUMP_*
  const u8* data = nullptr;
  u64 data_length = 0;
  u32 number = 0;
  bool flag0 = false;
  bool flag1 = false;
  const u32* clusters = nullptr;
  u64 cluster_count = 0;
};

// ------------------------------------------------------------ BLOB report cursor

// The BLOBs in tag order, from a start tag or from the first.
class blob_report_port {
 public:
  blob_report_port(const blob_report_port&) = delete;
  blob_report_port& operator=(const blob_report_port&) = delete;

  // The next row; *end true (row untouched) after the last. A termination
  // of the process between rows is code 10017.
  virtual u64 next(blob_report_row* row, bool* end);
  virtual void destroy() = 0;

 protected:
  blob_report_port() = default;
  virtual ~blob_report_port() = default;
};

// ------------------------------------------------------------ query iterator

// One BLOB's attributes as a query lists them: the figures of all its
// instances (the reference sum, the length, the flags, the cluster
// figures; 0 where an instance does not know them). `value` is -1 when the
// store keeps none. At the end of a listing the tag is empty (tag_length
// 0) and the numbers 0.
struct blob_attributes {
  u8 tag[ZN_MAINTENANCE_TAG_MAX] = {};
  u32 tag_length = 0;
  u32 reference_count = 0;
  u64 length = 0;
  u32 flags = 0;
  u32 unique_clusters = 0;
  u32 lowest_cluster = 0;
  u32 highest_cluster = 0;
  i64 value = -1;
};

// The live BLOBs in tag order, each once, from a start tag (inclusive) or
// from the first.
class query_iterator_port {
 public:
  query_iterator_port(const query_iterator_port&) = delete;
  query_iterator_port& operator=(const query_iterator_port&) = delete;

  // The next BLOB into *out; after the last, *out is the end record above.
  // On error *out is the end record too.
  virtual u64 next(log_object* log, blob_attributes* out);
  virtual void destroy() = 0;

 protected:
  query_iterator_port() = default;
  virtual ~query_iterator_port() = default;
};

// ------------------------------------------------------------ the port

class maintenance_port {
 public:
  maintenance_port(const maintenance_port&) = delete;
  maintenance_port& operator=(const maintenance_port&) = delete;

  // The observe object the work publishes progress to and reads "Cancel
  // Transaction" from (NULL: none). Base: ignored.
  virtual void set_observe(hx_observe_t* observe);

  // The highest cluster number the store has handed out (argument checks
  // of cluster lists).
  virtual u64 highest_cluster(u32* out);

  // ---- compaction: one at a time per port.
  // Starts a compaction with `flags` (0 or 1); *batch_count gets the
  // store's CompactClustersBatchCount_. Logs at Information "RCVOL is
  // preparing or rebuilding and may prevent some clusters from being
  // compacted." when the online reference verification is busy.
  virtual u64 compact_start(u32 flags, log_object* log, u32* batch_count);
  // One batch; *finished when nothing is left to compact.
  virtual u64 compact_run(u32 batch_count, bool* finished);
  virtual u64 compact_figures(compact_figures* out);
  virtual u64 compact_stop();

  // ---- the BLOB tree
  virtual u64 defrag_sub_tree(log_object* log, u32 sub_tree);

  // ---- deletion of `tag` (the store's tag width). `statistics`
  // (initialised by the caller, may be NULL) gets the operation's figures.
  virtual u64 delete_blob(log_object* log, const u8* tag, const delete_options& options,
                          zn_operation_statistics* statistics);

  // ---- flush of the structures in `mask` (a valid flush mask), inside an
  // operation of the session.
  virtual u64 flush(log_object* log, u32 mask, bool empty);

  // ---- liberation: one at a time per port.
  // Code 7 "Liberate is only supported when reference counts are
  // disabled." when the store counts references. `clusters` (NULL, count
  // 0: every cluster) is copied.
  virtual u64 liberate_start(log_object* log, const u32* clusters, u64 count, bool verify_only);
  virtual u64 liberate_status(liberation_status* out);
  virtual u64 liberate_cancel();
  // Joins the liberation: its result (10017 "Liberate cancelled by user."
  // after a cancel).
  virtual u64 liberate_wait(log_object* log);

  // ---- verification (maint/zn_verify.h's three entries). `clusters` NULL
  // with count 0: every cluster.
  virtual u64 verify_repository(log_object* log, u32 actions, bool skip_compact,
                                const u32* clusters, u64 count, u32* status);
  virtual u64 verify_blob(log_object* log, const u8* tag, u32* valid);
  virtual u64 verify_cluster(log_object* log, u32 actions, u32 cluster, bool wait, u32* status);

  // ---- reports
  // Fills `report` (engine/zn_report.h) by `kind` (ZN_REPORT_KIND_*).
  virtual u64 generate_report(log_object* log, u32 kind, zn_report* report);
  // The root directory and the store's times.
  virtual u64 describe(store_description* out);
  // A cursor over the BLOBs from `start_tag` (the store's tag width; NULL:
  // from the first). *out is the caller's.
  virtual u64 create_blob_report(log_object* log, const u8* start_tag, blob_report_port** out);

  // A query iterator from `start_tag` (the store's tag width; NULL: from
  // the first, counted as one query of all BLOBs). *out is the caller's,
  // destroyed before the port.
  virtual u64 create_query_iterator(log_object* log, const u8* start_tag,
                                    query_iterator_port** out);

  // ---- dumps: the empty entry points (store/zn_dump.h) by request type;
  // code 8 for an unknown type.
  virtual u64 dump(zn_dump_context* context, const dump_request& request);

  // Stops what the port started (see the top) and frees it.
  virtual void destroy() = 0;

 protected:
  maintenance_port() = default;
  virtual ~maintenance_port() = default;
};

}  // namespace zn

#endif
