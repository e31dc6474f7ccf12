// The pool's memory report: what its parts hold in memory, in bytes, one
// field per part. The pool zeroes a report and asks each part in turn; a
// part adds its own figure to its field (a part with sub-parts, such as the
// header log with its index, adds them all to the one field), so a report
// can be filled by parts that know nothing of one another. `total` is the
// pool's estimate (local/zn_zarnel_settings.h), which no part touches.
#ifndef ZARNEL_POOL_ZN_MEMORY_REPORT_H
#define ZARNEL_POOL_ZN_MEMORY_REPORT_H

#include "halvex/foundation/hx_types.h"

struct zn_memory_report {
  u64 total;                // the pool's estimate: baseline, index, caches, queue, buffers
  u64 index;                // the blocklet index: its cycles and tree
  u64 cluster_headers;      // the cluster pool's objects and the header cache
  u64 cluster_cache_index;  // the cluster cache index (0 without one)
  u64 cluster_bodies;       // body bytes held and the body cache
  u64 cluster_queue;        // queued entries, their bytes, registries and header arrays
  u64 cluster_header_log;   // the header log's buffers and its index's maps
  u64 cluster_table;        // the cluster table's cached runs
};

#endif
