// The filesystem strategy of the cluster body tree: each body in a file of
// its own, at the place the tree's path object names
// (zn_cluster_body_tree_path.h), with its temporary file ("0000.tmp" beside
// "0000.dat") for safe writes.
//
// What a caller may rely on:
//   - A write stores the body from offset 0 without truncating the body
//     file first; a shrinking write (P < 0) cuts the file to the bytes
//     written afterwards. A temporary file starts empty, so a longer one
//     left by a crash leaves no tail in the body it becomes.
//   - A safe write has two halves. The temporary write writes and syncs the
//     temporary file and syncs its directory, leaving the body as it was;
//     replace_body then renames the temporary over the body and syncs the
//     directory. A crash anywhere leaves the old body, or the new body, with
//     or without the temporary beside it; commit_body picks between the two
//     by the header on disk. A body missing beside a temporary (left by
//     stores that deleted the body before the rename) reads as the
//     temporary.
//   - Directory entries of written bodies become durable when writing moves
//     to another directory or at the next sync_directories (the tree calls it
//     on flush and at destruction).
//   - A directory that vanished under a write is recreated once per write
//     (Warning "Cluster directory \"%s\" is missing. ..."); a second failure
//     is returned.
//   - Direct I/O (DirectIO 1) opens whole-body reads, and writes and range
//     reads whose length is a multiple of 512, for direct I/O; the body's
//     buffer and a range read's offset and buffer must then be 512-aligned
//     (assertions). Other lengths, and a read's tail past the last whole
//     sector, go through the page cache (the file object's rule). With
//     DirectIO 0 nothing is asserted about alignment.
//   - read_body asserts that the body's buffer holds a full body (the
//     allocation size): it reads up to that much.
//   - With pre-allocation on (ClusterAllocateHighThreshold not 0) a
//     temporary file is first created with its space allocated.
//
// Every file and directory operation goes through the counting wrappers
// (zn_wrap.h), so the pool's statistics count it and the crash harness sees
// it. Errors are error stacks the caller owns, coded as the store's own
// (critical): a full disk is 10014, other failures 10007.
//
// Thread safety: any thread may call; the I/O strategy mutex guards the
// remembered directory, the preserve copy mutex serialises preservations.
// Operations on one cluster must not overlap.
#ifndef ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_H
#define ZARNEL_CLUSTER_ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_H

#include <string>

#include "halvex/disk/hx_file_path.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/cluster/zn_cluster_body_tree_strategy.h"

struct hx_quarantine_event;
struct log_object;
struct zn_cluster_body;
struct zn_settings;
struct zn_statistics;

namespace zn {

class ClusterBodyTreePath;

inline constexpr u32 ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2 = 0xbfcd35bc;

class FilesystemClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy,
                                                public hx::Object,
                                                private hx::Uncopyable {
 public:
  // `path` is borrowed: the tree owns it and destroys it after the strategy.
  // The settings are read here, once (ClusterBodySize,
  // OptimumBlockTransferSize, DirectIO, ClusterAllocateHighThreshold).
  FilesystemClusterBodyTreeStrategy(ClusterBodyTreePath* path, const zn_settings* settings,
                                    zn_statistics* statistics);
  ~FilesystemClusterBodyTreeStrategy() override;
  // Asserts "Cluster body tree filesystem strategy MAG1." / "...MAG2.".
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
  u64 finish_cut(log_object* log, u32 cluster, u64 header_length, i64* disk_change) override;
  u64 sync_directories(log_object* log) override;
  u64 preserve_body(hx_quarantine_event* event, log_object* log, u32 cluster) override;
  // "  Strategy     : File system\n  Body location: <body path>\n".
  u64 describe(log_object* log, u32 cluster, std::string* out) override;

  // Writes the whole body from offset 0 to the cluster's body file, or its
  // temporary file; *bytes_written is 0 when nothing was written. The file is
  // not truncated first. Used by write_body and preserve_body, and by the
  // tree and tests.
  u64 write_file(log_object* log, u32 cluster, bool temporary, const zn_cluster_body* body,
                 u64* bytes_written);

 private:
  u64 write_file_once(log_object* log, const char* path, bool temporary, const u8* data, u64 length,
                      u64 flags, u64* bytes_written);
  // Whether a file of `file_length` bytes is the body a header of
  // `header_length` names (equal, or equal once rounded to the transfer
  // size).
  bool fits(u64 file_length, u64 header_length) const;
  // Remembers the cluster's directory, syncing the one remembered before
  // when it differs.
  u64 remember_directory(log_object* log, u32 cluster);

  u32 mag1;                      // ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM while alive
  ClusterBodyTreePath* path_;    // names every file; borrowed from the tree
  zn_statistics* statistics_;    // counts the file operations
  u64 body_allocation_size_;     // bytes of a full body
  u64 transfer_size_;            // OptimumBlockTransferSize: bodies are whole multiples
  bool direct_io_;               // DirectIO is 1
  bool preallocation_;           // ClusterAllocateHighThreshold is not 0
  hx::Mutex io_mutex_;           // guards last_directory_
  hx_file_path last_directory_;  // directory of the last write, not yet synced; empty: none
  hx::Mutex preserve_mutex_;     // one preserve_body at a time
  u32 mag2;                      // ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2 while alive
};

}  // namespace zn

#endif
