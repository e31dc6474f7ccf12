// How the cluster body tree stores bodies: the strategy interface and the
// Analysis strategy.
//
// The body tree (zn_cluster_body_tree.h) does every body operation through
// one strategy object chosen from PoolType_ when it is created: 0 "Normal"
// keeps each body in a file of its own (the filesystem strategy,
// zn_cluster_body_tree_strategy_filesystem.h), 1 "Analysis" stores and reads
// nothing, so that such a store keeps its index, headers and flags but no
// cluster data. The tree calls nothing but the operations below.
//
// Errors are error stacks the caller owns (0 for success). Misuse (a NULL or
// destroyed strategy, a broken alignment rule under direct I/O) is an
// assertion.
//
// Thread safety: operations run on the calling thread; a strategy locks only
// its own small state. Operations on one cluster must not overlap: the
// callers arrange that.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_STRATEGY_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_STRATEGY_H

#include <string>

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_quarantine_event;
struct log_object;
struct zn_cluster_body;
struct zn_settings;

namespace zn {

// The operations, in this order; the tree holds a strategy by this base.
class ClusterBodyTreeStrategy {
 public:
  virtual ~ClusterBodyTreeStrategy() = default;

  // Whether a body's file can be cut shorter in place.
  virtual bool supports_truncation() const = 0;
  // Bytes of a full body: ClusterBodySize rounded down to a multiple of
  // OptimumBlockTransferSize, or that transfer size when the rounding gives 0.
  virtual u64 body_allocation_size() const = 0;
  // Stores the body of `cluster`, or, when `temporary`, the first half of a
  // safe write: the body under its temporary name, synced, its directory
  // entry durable, while the old body stays as it was until replace_body.
  // *expected_change comes in as the caller's expectation P of how much the
  // file's length changes (new length - length on disk, negative when the
  // body shrinks) and goes out as S - W (body length - bytes written: 0 after
  // a complete write). *disk_change is the change of the disk usage,
  // W + P - S; never negative after a failed write.
  virtual u64 write_body(log_object* log, u32 cluster, bool temporary, const zn_cluster_body* body,
                         i64* expected_change, i64* disk_change) = 0;
  // Reads the whole body into `body`, whose buffer the caller sized to the
  // allocation size; its length becomes the bytes read (*bytes_read). A body
  // file that is missing reads as its temporary file, else as 0 bytes: a
  // missing body is not a failure.
  virtual u64 read_body(log_object* log, u32 cluster, zn_cluster_body* body, u64* bytes_read) = 0;
  // Reads `length` bytes at `offset` into `buffer` (*bytes_read; a missing
  // file gives 0 bytes and no failure).
  virtual u64 read_body_range(log_object* log, u32 cluster, u64 offset, u64 length, u8* buffer,
                              u64* bytes_read) = 0;
  // Sets the body file's length.
  virtual u64 truncate_body(log_object* log, u32 cluster, u64 new_length) = 0;
  // The second half of a safe write: the temporary file takes the body's
  // place in one rename, and the directory is synced. A missing temporary
  // is a failure: the new body would be lost.
  virtual u64 replace_body(log_object* log, u32 cluster) = 0;
  // Finishes a safe write that stopped before its rename, by the header on
  // disk, whose body length is `header_length`: the temporary becomes the
  // body when the body is missing, or when the temporary's length fits the
  // header (equal, or equal once rounded up to the transfer size) and the
  // body's does not; otherwise it is dropped. Missing files are no failure.
  virtual u64 commit_body(log_object* log, u32 cluster, u64 header_length) = 0;
  // Finishes a cut of the body that stopped after the header naming the
  // shorter body reached the disk: a body longer than `header_length` (and
  // not merely padded to the transfer size) is cut to it, durably, and
  // *disk_change is what that freed (negative; 0 when nothing was cut). Run
  // after commit_body, with no write of the cluster in flight. A missing
  // body is no failure. Default: nothing, success.
  virtual u64 finish_cut(log_object* log, u32 cluster, u64 header_length, i64* disk_change);
  // Makes the directory entries of written bodies durable.
  virtual u64 sync_directories(log_object* log) = 0;
  // Moves the body file into the quarantine event and puts a copy of it in
  // its place, so the cluster stays readable.
  virtual u64 preserve_body(hx_quarantine_event* event, log_object* log, u32 cluster) = 0;
  // Default: nothing.
  virtual void update_settings(log_object* log, const zn_settings* settings);
  // Appends a description of where the body lives to *out.
  virtual u64 describe(log_object* log, u32 cluster, std::string* out) = 0;
  // Default: nothing, success.
  virtual u64 cluster_added(log_object* log, u32 cluster);
  // True while update_settings / cluster_added are the base's defaults, so
  // the tree can skip the calls.
  virtual bool keeps_default_update_settings() const { return true; }
  virtual bool keeps_default_cluster_added() const { return true; }
};

inline constexpr u32 ZN_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS_MAG2 = 0x545853b2;

// Stores nothing and reads nothing: writes, truncations, replacements,
// commits, syncs and preservations succeed without touching the disk; a read reports a full
// body of the allocation size (its bytes are left as they were), a range
// read 0 bytes.
class AnalysisClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy,
                                              public hx::Object,
                                              private hx::Uncopyable {
 public:
  // Reads the body allocation size from the settings.
  explicit AnalysisClusterBodyTreeStrategy(const zn_settings* settings);
  ~AnalysisClusterBodyTreeStrategy() override;
  // Asserts "Cluster body tree analysis strategy MAG1." / "...MAG2.".
  void check() const;

  bool supports_truncation() const override;
  u64 body_allocation_size() const override;
  u64 write_body(log_object* log, u32 cluster, bool temporary, const zn_cluster_body* body,
                 i64* expected_change, i64* disk_change) override;
  u64 read_body(log_object* log, u32 cluster, zn_cluster_body* body, u64* bytes_read) override;
  u64 read_body_range(log_object* log, u32 cluster, u64 offset, u64 length, u8* buffer,
                      u64* bytes_read) override;
  u64 truncate_body(log_object* log, u32 cluster, u64 new_length) override;
  u64 replace_body(log_object* log, u32 cluster) override;
  u64 commit_body(log_object* log, u32 cluster, u64 header_length) override;
  u64 sync_directories(log_object* log) override;
  u64 preserve_body(hx_quarantine_event* event, log_object* log, u32 cluster) override;
  // "  Strategy: Analysis\n".
  u64 describe(log_object* log, u32 cluster, std::string* out) override;

 private:
  u32 mag1;                   // ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS while alive
  u64 body_allocation_size_;  // bytes of a full body
  u32 mag2;                   // ZN_CLUSTER_BODY_TREE_STRATEGY_ANALYSIS_MAG2 while alive
};

}  // namespace zn

#endif
