// Stand-ins of the local store's clusters: cluster views and the cluster
// table's flags as the cache answers them (the cluster cache itself is
// cluster/zn_cluster_cache.h). Each answers as
// zn_standin.h says; the view's reads and the table's flags first ask the
// fake a test registered (zn::cluster_standin_fake; the fake cluster store
// of zarnel/cluster/zn_cluster_store_testing.h is one). Clusters, their blocklet tables and headers
// are real (zarnel/cluster/). Each goes with the commit that lands its service.
#ifndef ZARNEL_STANDIN_ZN_CLUSTER_STANDIN_H
#define ZARNEL_STANDIN_ZN_CLUSTER_STANDIN_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

struct log_object;
struct zn_blocklet_hash;
struct zn_cluster;
struct zn_cluster_cache;
struct zn_cluster_blocklet_request;
struct zn_cluster_context;
struct zn_cluster_table;
struct zn_cluster_view;
struct zn_session_handle;
struct zn_session_journal;
struct zn_settings;
struct zn_states;
struct zn_statistics;

// ------------------------------------------------------------------ cluster views

namespace zn {

// What a test puts behind the cluster-view stand-ins (zn_standin.h,
// scoped_standin_fake). Each method answers for the stand-in of the same
// name; one it does not override answers as the stand-in would. Called
// from any thread: a fake guards itself.
class cluster_standin_fake {
 public:
  virtual ~cluster_standin_fake() = default;
  virtual u64 check_out(zn_cluster_view*, log_object*, u32 /*cluster_number*/, u32 /*flags*/,
                        zn_cluster** out) {
    *out = nullptr;
    return zn_standin_not_supported("zn_cluster_view_check_out");
  }
  virtual u64 check_in(zn_cluster_view*, zn_cluster*, u32 /*flags*/) {
    return zn_standin_not_supported("zn_cluster_view_check_in");
  }
  virtual u64 read_blocklets(zn_cluster_view*, log_object*, zn_cluster*,
                             hx_compress_set /*compression_set*/, zn_cluster_context*,
                             zn_cluster_blocklet_request*, u32 /*count*/) {
    return zn_standin_not_supported("zn_cluster_view_read_blocklets");
  }
  virtual u64 verify_cluster(zn_cluster_view*, log_object*, zn_cluster_context*, zn_cluster*,
                             u32 /*flag*/, u32* /*out*/) {
    return zn_standin_not_supported("zn_cluster_view_verify_cluster");
  }
  virtual u32 highest_cluster_number(zn_cluster_view*) {
    return zn_standin_unsupported<u32>("zn_cluster_view_get_highest_cluster_number");
  }
  virtual bool tolerates_zero_references(zn_cluster_view*) {
    return zn_standin_unsupported<bool>("zn_cluster_view_tolerates_zero_references");
  }
  virtual u64 flush(zn_cluster_view*, log_object*) {
    return zn_standin_not_supported("zn_cluster_view_flush");
  }
  virtual u64 get_store_cluster(zn_cluster_view*, log_object*, const zn_blocklet_hash*,
                                bool /*match*/, zn_cluster** out, bool* matched) {
    *out = nullptr;
    *matched = false;
    return zn_standin_not_supported("zn_cluster_view_get_store_cluster");
  }
  virtual u64 release_cluster(zn_cluster_view*, log_object*, zn_cluster*) {
    return zn_standin_not_supported("zn_cluster_view_release_cluster");
  }
  virtual u64 drain_queue(zn_cluster_view*) {
    return zn_standin_not_supported("zn_cluster_view_drain_queue");
  }
  virtual u32 table_flags(zn_cluster_table*, u32 /*cluster_number*/) {
    return zn_standin_unsupported<u32>("zn_cluster_table_get_flag");
  }
};

}  // namespace zn

inline zn::cluster_standin_fake* zn_cluster_standin_fake() {
  return zn::standin_fake<zn::cluster_standin_fake>();
}

inline u64 zn_cluster_view_create(zn_cluster_view** out, log_object*, zn_cluster_cache*,
                                  const zn_settings*, zn_statistics*, zn_states*,
                                  zn_session_journal*) {
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// Writes the view's modified clusters and journals them.
inline u64 zn_cluster_view_flush(zn_cluster_view* view, log_object* log) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->flush(view, log);
  return ZN_STANDIN_ERROR();
}
inline void zn_cluster_view_destroy(zn_cluster_view*) { ZN_STANDIN_ASSERT(void); }

// Checks cluster `cluster_number` out of the view (flags 1: with its
// body); *out is the view's until checked in, NULL on failure.
inline u64 zn_cluster_view_check_out(zn_cluster_view* view, log_object* log, u32 cluster_number,
                                     u32 flags, zn_cluster** out) {
  if (auto* fake = zn_cluster_standin_fake())
    return fake->check_out(view, log, cluster_number, flags, out);
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// Checks a cluster back in, recording it modified when it changed.
inline u64 zn_cluster_view_check_in(zn_cluster_view* view, zn_cluster* cluster, u32 flags) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->check_in(view, cluster, flags);
  return ZN_STANDIN_ERROR();
}
// Reads the listed blocklets of one checked-out cluster into their
// buffers (the cluster's request record, cluster/zn_cluster_header.h). A blocklet compressed with
// an algorithm not in `compression_set` is delivered as stored and reported so; all ones delivers
// every blocklet plain. Missing or corrupt data is code 6.
inline u64 zn_cluster_view_read_blocklets(zn_cluster_view* view, log_object* log,
                                          zn_cluster* cluster, hx_compress_set compression_set,
                                          zn_cluster_context* context,
                                          zn_cluster_blocklet_request* requests, u32 count) {
  if (auto* fake = zn_cluster_standin_fake())
    return fake->read_blocklets(view, log, cluster, compression_set, context, requests, count);
  return ZN_STANDIN_ERROR();
}
// Scans a checked-out cluster's body for corruption (code 6) and records
// the cluster verified.
inline u64 zn_cluster_view_verify_cluster(zn_cluster_view* view, log_object* log,
                                          zn_cluster_context* context, zn_cluster* cluster,
                                          u32 flag, u32* out) {
  if (auto* fake = zn_cluster_standin_fake())
    return fake->verify_cluster(view, log, context, cluster, flag, out);
  return ZN_STANDIN_ERROR();
}
// The cluster a store adds new blocklets to, checked out in *out: one of
// the view's open clusters with room, or a new one. With `match`, a
// cluster that already holds the hash may come back instead, *matched
// set; the caller then stores by reference. NULL on failure. A new one
// is opened in the view's session journal by the view (the fakes journal
// nothing).
inline u64 zn_cluster_view_get_store_cluster(zn_cluster_view* view, log_object* log,
                                             const zn_blocklet_hash* hash, bool match,
                                             zn_cluster** out, bool* matched) {
  if (auto* fake = zn_cluster_standin_fake())
    return fake->get_store_cluster(view, log, hash, match, out, matched);
  if (out != nullptr) *out = nullptr;
  if (matched != nullptr) *matched = false;
  return ZN_STANDIN_ERROR();
}
// Checks in a store cluster without room left and closes it: it goes back
// as full and is not handed out for storing again; the view records it
// closed in its session journal, where it opened it.
inline u64 zn_cluster_view_release_cluster(zn_cluster_view* view, log_object* log,
                                           zn_cluster* cluster) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->release_cluster(view, log, cluster);
  return ZN_STANDIN_ERROR();
}
// Writes every cluster waiting in the write queue of the view's cluster
// cache (a cancelled store drains it before taking its references back):
// zn_cluster_cache_drain_queue, whose error it answers (10014 when the
// disk is full).
inline u64 zn_cluster_view_drain_queue(zn_cluster_view* view) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->drain_queue(view);
  return ZN_STANDIN_ERROR();
}
// The highest cluster number the view has handed out.
inline u32 zn_cluster_view_get_highest_cluster_number(zn_cluster_view* view) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->highest_cluster_number(view);
  return ZN_STANDIN_ASSERT(u32);
}
// The view's flag that silences the zero-reference-count report of reads.
inline bool zn_cluster_view_tolerates_zero_references(zn_cluster_view* view) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->tolerates_zero_references(view);
  return ZN_STANDIN_ASSERT(bool);
}

// ------------------------------------------------------------------ cluster table and header log

// The cluster-table flag bits of one cluster, as the store asks them
// through the cluster cache. The store holds no cache yet (the pool hands
// it one), so it asks without a table; this goes when it does. The table
// itself is cluster/zn_cluster_table.h, whose five-argument
// zn_cluster_table_get_flag is another overload. The corrupt flag is the
// value 16, written as the other table flags are (by value, flag 2 being
// the value 2).
inline constexpr u32 ZN_CLUSTER_TABLE_FLAG_CORRUPT = 16;
inline u32 zn_cluster_table_get_flag(zn_cluster_table* table, u32 cluster_number) {
  if (auto* fake = zn_cluster_standin_fake()) return fake->table_flags(table, cluster_number);
  return ZN_STANDIN_ASSERT(u32);
}

#endif
