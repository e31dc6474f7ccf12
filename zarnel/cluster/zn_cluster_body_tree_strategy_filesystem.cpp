#include "zarnel/cluster/zn_cluster_body_tree_strategy_filesystem.h"

#include <string>

#include "halvex/disk/hx_file.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_quarantine.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_wrap.h"
#include "zarnel/cluster/zn_cluster_body.h"
#include "zarnel/cluster/zn_cluster_body_tree_path.h"
#include "zarnel/settings/zn_settings.h"

namespace zn {

namespace {

// Bodies are the store's own data, as the body tree and the path object
// treat them: a full disk under a body write is the store's disk full
// (10014), any other failure a store I/O error (10007).
constexpr u32 kCritical = 1;
constexpr u64 kDirectAlignment = 512;

bool aligned(u64 value) { return value % kDirectAlignment == 0; }
bool aligned(const void* address) { return aligned(reinterpret_cast<u64>(address)); }

void warn(log_object* log, u32 line, const char* format, const char* text) {
  if (log != nullptr) log_printf(log, LOG_WARNING, __FILE__, "", line, format, text);
}

// Cuts a body file and makes the new length durable before the cut counts
// as done: a power loss could otherwise undo it after the header written
// for the shorter body was synced, and the body would no longer match it.
u64 cut_file(zn_statistics* statistics, log_object* log, const char* path, u64 length) {
  u64 es = zn_wrap_file_truncate(statistics, log, 0, kCritical, path, length);
  if (es != 0) return es;
  file_object* f = nullptr;
  es = zn_wrap_file_open(statistics, log, 0, kCritical, path, FILE_RDWR | FILE_BINARY, &f);
  if (es != 0) return es;
  es = zn_wrap_set_error_number(file_sync_data(f), kCritical);
  const u64 closed = zn_wrap_file_close(statistics, log, 0, kCritical, f);
  if (es == 0) return closed;
  if (closed != 0) es_free(closed);
  return es;
}

}  // namespace

// ------------------------------------------------------------ create, check, destroy

FilesystemClusterBodyTreeStrategy::FilesystemClusterBodyTreeStrategy(ClusterBodyTreePath* path,
                                                                     const zn_settings* settings,
                                                                     zn_statistics* statistics)
    : mag1(ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM),
      path_(path),
      statistics_(statistics),
      body_allocation_size_(zn_cluster_body_get_allocation_size(settings)),
      transfer_size_(
          static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_OptimumBlockTransferSize))),
      direct_io_(zn_settings_get_integer(settings, ZN_SETTING_DirectIO) == 1),
      preallocation_(zn_settings_get_integer(settings, ZN_SETTING_ClusterAllocateHighThreshold) !=
                     0),
      io_mutex_(0x7fffffff, "Cluster body tree filesystem I/O strategy mutex"),
      preserve_mutex_(29, "cluster body tree preserve copy mutex"),
      mag2(ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2) {
  hx_file_path_init(&last_directory_, "");
}

void FilesystemClusterBodyTreeStrategy::check() const {
  HX_ASSERT(mag1 == ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM,
            "Cluster body tree filesystem strategy MAG1.");
  HX_ASSERT(mag2 == ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2,
            "Cluster body tree filesystem strategy MAG2.");
}

FilesystemClusterBodyTreeStrategy::~FilesystemClusterBodyTreeStrategy() {
  check();
  hx_file_path_finalise(&last_directory_);
  mag1 = ~ZN_KIND_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM;
  mag2 = ~ZN_CLUSTER_BODY_TREE_STRATEGY_FILESYSTEM_MAG2;
}

// ------------------------------------------------------------ the slots

bool FilesystemClusterBodyTreeStrategy::supports_truncation() const {
  check();
  return true;
}

u64 FilesystemClusterBodyTreeStrategy::body_allocation_size() const {
  check();
  return body_allocation_size_;
}

u64 FilesystemClusterBodyTreeStrategy::write_body(log_object* log, u32 cluster, bool temporary,
                                                  const zn_cluster_body* body, i64* expected_change,
                                                  i64* disk_change) {
  check();
  const i64 length = static_cast<i64>(zn_cluster_body_get_size(body));
  const i64 expected = *expected_change;
  u64 written = 0;
  u64 es = write_file(log, cluster, temporary, body, &written);
  const std::string target = path_->file_path_text(cluster, temporary);
  // Writing never shortens a file: a body that shrank leaves its old tail
  // behind until it is cut off.
  if (es == 0 && expected < 0) {
    es = cut_file(statistics_, log, target.c_str(), written);
  }
  const i64 change = static_cast<i64>(written) + expected - length;
  if (es != 0 && change < 0) {
    // A failed shrink may have left the old length: never report space as
    // freed that may still be in use.
    *disk_change = 0;
    return es;
  }
  *disk_change = change;
  *expected_change = length - static_cast<i64>(written);
  if (es != 0) return es;

  if (temporary) {
    // The new body is whole and synced under its temporary name. Its entry
    // is made durable now, before the caller lets a header that names it
    // reach the disk: a power cut must not take the only copy away.
    return path_->sync_directory(log, path_->directory_path_text(cluster).c_str());
  }
  return remember_directory(log, cluster);
}

u64 FilesystemClusterBodyTreeStrategy::read_body(log_object* log, u32 cluster,
                                                 zn_cluster_body* body, u64* bytes_read) {
  check();
  *bytes_read = 0;
  HX_ASSERT(zn_cluster_body_get_size(body) >= body_allocation_size_,
            "Cluster body buffer is smaller than the allocation size.");
  const u64 flags = direct_io_ ? FILE_DIRECT : 0;
  const std::string body_path = path_->file_path_text(cluster, false);
  u8* data = zn_cluster_body_get_data(body);
  u64 got = 0;
  u64 es = zn_wrap_file_read_buffer(statistics_, log, 0, kCritical, body_path.c_str(), flags, data,
                                    body_allocation_size_, &got);
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    es_free(es);
    warn(log, __LINE__, "Cluster body \"%s\" is missing. Checking temporary cluster.",
         body_path.c_str());
    // A safe write that stopped between deleting the body and renaming its
    // temporary: finish the move, then read the body there.
    const std::string temporary_path = path_->file_path_text(cluster, true);
    const u64 moved = zn_wrap_file_rename(statistics_, log, 0, kCritical, temporary_path.c_str(),
                                          body_path.c_str());
    if (moved != 0) es_free(moved);
    es = zn_wrap_file_read_buffer(statistics_, log, 0, kCritical, body_path.c_str(), flags, data,
                                  body_allocation_size_, &got);
    if (es != 0 && zn_wrap_error_is_not_found(es)) {
      es_free(es);
      es = 0;
      got = 0;
      warn(log, __LINE__, "Cluster file \"%s\" is missing.", body_path.c_str());
    }
  }
  if (es != 0) return es;
  es = zn_cluster_body_resize(body, log, "CED36E57", got);
  if (es != 0) return es;
  *bytes_read = got;
  return 0;
}

u64 FilesystemClusterBodyTreeStrategy::read_body_range(log_object* log, u32 cluster, u64 offset,
                                                       u64 length, u8* buffer, u64* bytes_read) {
  check();
  *bytes_read = 0;
  u64 flags = 0;
  if (direct_io_ && aligned(length)) {
    HX_ASSERT(aligned(offset), "Offset is not aligned for a direct I/O random cluster body read.");
    HX_ASSERT(aligned(buffer), "Buffer is not aligned for a direct I/O.");
    flags = FILE_DIRECT;
  }
  const std::string body_path = path_->file_path_text(cluster, false);
  return zn_wrap_file_read_at(statistics_, log, 0, kCritical, body_path.c_str(), offset, length,
                              flags, buffer, bytes_read);
}

u64 FilesystemClusterBodyTreeStrategy::truncate_body(log_object* log, u32 cluster, u64 new_length) {
  check();
  const std::string body_path = path_->file_path_text(cluster, false);
  return cut_file(statistics_, log, body_path.c_str(), new_length);
}

u64 FilesystemClusterBodyTreeStrategy::replace_body(log_object* log, u32 cluster) {
  check();
  const std::string body_path = path_->file_path_text(cluster, false);
  const std::string temporary_path = path_->file_path_text(cluster, true);
  // One rename swaps the names, so a crash finds the old body or the new
  // one under the body's name, never neither.
  const u64 es = zn_wrap_file_rename(statistics_, log, 0, kCritical, temporary_path.c_str(),
                                     body_path.c_str());
  if (es != 0) return es;
  return path_->sync_directory(log, path_->directory_path_text(cluster).c_str());
}

bool FilesystemClusterBodyTreeStrategy::fits(u64 file_length, u64 header_length) const {
  const u64 unit = transfer_size_ != 0 ? transfer_size_ : 1;
  const u64 rounded = (header_length + unit - 1) / unit * unit;
  return file_length == header_length || file_length == rounded;
}

u64 FilesystemClusterBodyTreeStrategy::commit_body(log_object* log, u32 cluster,
                                                   u64 header_length) {
  check();
  const std::string body_path = path_->file_path_text(cluster, false);
  const std::string temporary_path = path_->file_path_text(cluster, true);
  u64 allocated = 0, temporary_length = 0, body_length = 0;
  bool temporary_exists = false, body_exists = false;
  u64 es = zn_wrap_file_get_size(statistics_, log, 0, kCritical, temporary_path.c_str(), &allocated,
                                 &temporary_length, &temporary_exists);
  if (es != 0 || !temporary_exists) return es;
  es = zn_wrap_file_get_size(statistics_, log, 0, kCritical, body_path.c_str(), &allocated,
                             &body_length, &body_exists);
  if (es != 0) return es;
  // A safe write leaves its temporary whole and durable before the header
  // naming it may reach the disk, and that header's length differs from
  // the body it replaces (the rewrite goes below the stored length). So
  // the header on disk tells which of the two it names; which files exist
  // does not: the old body is there until the rename.
  const bool newer =
      !body_exists || (fits(temporary_length, header_length) && !fits(body_length, header_length));
  if (newer) {
    es = zn_wrap_file_rename(statistics_, log, 0, kCritical, temporary_path.c_str(),
                             body_path.c_str());
    if (es == 0) es = path_->sync_directory(log, path_->directory_path_text(cluster).c_str());
  } else {
    es =
        zn_wrap_file_delete(statistics_, log, 0, kCritical, temporary_path.c_str(), FT_FILE, false);
  }
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    es_free(es);
    return 0;
  }
  return es;
}

u64 FilesystemClusterBodyTreeStrategy::finish_cut(log_object* log, u32 cluster, u64 header_length,
                                                  i64* disk_change) {
  check();
  *disk_change = 0;
  const std::string body_path = path_->file_path_text(cluster, false);
  u64 allocated = 0, body_length = 0;
  bool body_exists = false;
  const u64 es = zn_wrap_file_get_size(statistics_, log, 0, kCritical, body_path.c_str(),
                                       &allocated, &body_length, &body_exists);
  // Only the file's length counts: the space a pre-allocation asked for
  // lies beyond it, and a body padded to the transfer size fits.
  if (es != 0 || !body_exists || body_length <= header_length || fits(body_length, header_length))
    return es;
  // A cut queues its header first and cuts the body once that header is
  // synced; only a crash in between leaves the cut blocklets' tail behind
  // a header that no longer names them.
  const u64 cut = cut_file(statistics_, log, body_path.c_str(), header_length);
  if (cut == 0) *disk_change = static_cast<i64>(header_length) - static_cast<i64>(body_length);
  return cut;
}

u64 FilesystemClusterBodyTreeStrategy::sync_directories(log_object* log) {
  check();
  hx::MutexLocker hold(io_mutex_.get());
  if (hx_file_path_get_length(&last_directory_) == 0) return 0;
  const u64 es = path_->sync_directory(log, hx_file_path_get_string(&last_directory_));
  hx_file_path_clear(&last_directory_);
  return es;
}

u64 FilesystemClusterBodyTreeStrategy::preserve_body(hx_quarantine_event* event, log_object* log,
                                                     u32 cluster) {
  check();
  u64 es = 0;
  {
    hx::MutexLocker hold(preserve_mutex_.get());
    zn_cluster_body* copy = nullptr;
    es = zn_cluster_body_create_sized(log, "AC226B15", body_allocation_size_, &copy);
    if (es == 0) {
      u64 got = 0;
      es = read_body(log, cluster, copy, &got);
      u64 written = 0;
      if (es == 0) es = write_file(log, cluster, true, copy, &written);
    }
    zn_cluster_body_destroy(copy);
  }
  if (es == 0) {
    if (statistics_ != nullptr) {
      zn_statistics_add(statistics_, log, ZN_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
    }
    const std::string body_path = path_->file_path_text(cluster, false);
    const std::string description = "original cluster body " + std::to_string(cluster);
    es = hx_quarantine_event_preserve(event, log, 0, description.c_str(), body_path.c_str());
    if (es == 0) {
      const std::string temporary_path = path_->file_path_text(cluster, true);
      es = zn_wrap_file_rename(statistics_, log, 0, kCritical, temporary_path.c_str(),
                               body_path.c_str());
    }
  }
  if (es != 0) es_add(es, "Error preserving cluster body %u.", cluster);
  return es;
}

u64 FilesystemClusterBodyTreeStrategy::describe(log_object*, u32 cluster, std::string* out) {
  check();
  const std::string body_path = path_->file_path_text(cluster, false);
  out->append("  Strategy     : File system\n  Body location: ");
  out->append(body_path.c_str());
  out->append("\n");
  return 0;
}

// ------------------------------------------------------------ the write

u64 FilesystemClusterBodyTreeStrategy::write_file(log_object* log, u32 cluster, bool temporary,
                                                  const zn_cluster_body* body, u64* bytes_written) {
  check();
  *bytes_written = 0;
  const u64 length = zn_cluster_body_get_size(body);
  const u8* data = zn_cluster_body_get_data(body);
  u64 flags = FILE_BINARY;
  // The file object keeps direct I/O only for the calls that meet the
  // file system's alignment; a body of whole sectors always does.
  if (direct_io_ && aligned(length)) {
    HX_ASSERT(aligned(data), "Cluster body data is not aligned for a direct I/O.");
    flags |= FILE_DIRECT;
  }
  // A temporary file left by a crash may be longer than this body, and
  // writing does not shorten a file: its tail would be renamed into the
  // body. Nobody reads a temporary's old bytes, so it starts empty (the
  // pre-allocating create empties it itself, keeping its space).
  if (temporary && !preallocation_) flags |= FILE_TRUNC;
  const std::string target = path_->file_path_text(cluster, temporary);
  u64 es = write_file_once(log, target.c_str(), temporary, data, length, flags, bytes_written);
  if (es != 0 && zn_wrap_error_is_not_found(es)) {
    es_free(es);
    const std::string directory = path_->directory_path_text(cluster);
    if (log != nullptr) {
      log_printf(log, LOG_WARNING, __FILE__, "", __LINE__,
                 "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                 directory.c_str(), "50FF6D26");
    }
    es = path_->recreate_directories(log, cluster);
    if (es == 0) {
      es = zn_wrap_file_write_whole(statistics_, log, 0, kCritical, target.c_str(), flags, data,
                                    length, bytes_written);
    }
  }
  return es;
}

u64 FilesystemClusterBodyTreeStrategy::write_file_once(log_object* log, const char* path,
                                                       bool temporary, const u8* data, u64 length,
                                                       u64 flags, u64* bytes_written) {
  *bytes_written = 0;
  if (temporary && preallocation_) {
    // Space first, so a full disk shows before the old body is touched. The
    // length stays 0 until the write: a crash before it leaves an empty
    // temporary, never one of zeros the length of a body.
    const u64 es =
        zn_wrap_file_create_allocated(statistics_, log, 0, kCritical, path, length, false);
    if (es != 0) return es;
  }
  return zn_wrap_file_write_whole(statistics_, log, 0, kCritical, path, flags, data, length,
                                  bytes_written);
}

u64 FilesystemClusterBodyTreeStrategy::remember_directory(log_object* log, u32 cluster) {
  const std::string directory = path_->directory_path_text(cluster);
  hx::MutexLocker hold(io_mutex_.get());
  u64 es = 0;
  if (hx_file_path_get_length(&last_directory_) != 0 &&
      directory != hx_file_path_get_string(&last_directory_)) {
    // Writing moved on: the entries of the directory it leaves become
    // durable now rather than at the next flush.
    es = path_->sync_directory(log, hx_file_path_get_string(&last_directory_));
    hx_file_path_clear(&last_directory_);
  }
  hx_file_path_reset(&last_directory_, directory.c_str());
  return es;
}

}  // namespace zn
