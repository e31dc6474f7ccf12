// The file-replication engine: run on the source server of a
// ReplicateBLOBV2, it copies a local file or a stored BLOB to a file on
// the target server (the connection's remote client) over WriteFile, or
// stores a local file as a BLOB through the session. Reading the next
// source block overlaps sending the current one (two 4096-aligned buffers
// and a background reader).
//
// Paths the source reads are absolute and beneath the source virtual
// server's FileWriteRoot (session/zn_file_root), as for StoreLocalBLOB:
// the source record carries that root.
//
// Buffers: two of 1 MiB rounded up to the source block size; with source
// direct I/O the block size (512 to 256 KiB) is the file system's unit,
// without it a block size above 256 KiB is not used for rounding, so a
// buffer is at most 1 MiB + 256 KiB. Without target direct I/O the target
// block size sent is the buffer size. A source range is checked with
// checked arithmetic: offset + length past the file's end (or past 2^64)
// is 15 "Attempt to replicate beyond end of \"%s\"." before anything is
// sent.
//
// Observed values of a file replication (when an observe object is
// given): "Start Time", and live over the counter record "File actual Rx
// (bytes)", "File actual Tx (bytes)", "File pre-dedup Tx (bytes)".
//
// Errors: error stacks the caller owns (0 on success); the first error,
// merged with later ones; every resource is released on every road.
//
// Thread safety: runs on its caller's thread (its reader is its own).
//
// Also the counter record of a file replication (zn_write_file_create and
// friends) for callers that observe a WriteFile of their own.
#ifndef ZARNEL_ADMIN_ZN_WRITE_FILE_H
#define ZARNEL_ADMIN_ZN_WRITE_FILE_H

#include <string>

#include "halvex/foundation/hx_types.h"

struct hx_observe_t;
struct log_object;
struct transact_t;
struct zn_client;
struct zn_session_handle;

// A modification time that asks for no check.
inline constexpr u64 ZN_WRITE_FILE_NO_TIME_CHECK = 0x8000000000000000ull;

// Where a replicated file's bytes come from.
struct zn_write_file_source {
  std::string root;  // the source virtual server's FileWriteRoot ("": none, code 11)
  std::string path;  // absolute, beneath `root`
  u64 offset = 0;
  u64 length = 0;  // 0 or all ones: to the end
  u32 block_size = 512;
  bool direct_io = false;
  u64 modification_time = ZN_WRITE_FILE_NO_TIME_CHECK;  // nanoseconds
};

// Where they go on the target (WriteFile's request).
struct zn_write_file_target {
  std::string path;  // relative to the target's FileWriteRoot
  u64 offset = 0;
  bool direct_io = false;
  bool sync = false;
  u32 block_size = 512;
};

// The store options of a file that becomes a BLOB (ReplicateBLOBV2's
// channels 15 and 17 to 22).
struct zn_write_file_store_options {
  bool check_data = false;
  bool option_flag = false;  // store option flag 1
  bool do_not_compress = false;
  bool skip_deduplication = false;
  bool pass_through = false;  // the store option passed through to the store
  u32 parameter_a = 0;        // low 16 bits used
  u32 parameter_b = 0;        // low 8 bits used
};

// File to file. `session` is the source's local session, `remote` the
// connected client of the target.
u64 zn_write_file_replicate(zn_session_handle* session, zn_client* remote, log_object* log,
                            const zn_write_file_source& source, const zn_write_file_target& target,
                            hx_observe_t* observe);

// A stored BLOB (tag bytes of the store's tag width) from `offset`,
// `length` bytes (0: to its end), to a file.
u64 zn_write_file_replicate_blob(zn_session_handle* session, zn_client* remote, log_object* log,
                                 const u8* tag, u32 tag_length, u64 offset, u64 length,
                                 const zn_write_file_target& target, hx_observe_t* observe);

// A file stored as a new BLOB through `session`; *tag gets the new tag's
// bytes (the remote server's tag width).
u64 zn_write_file_replicate_from_file(zn_session_handle* session, zn_client* remote,
                                      log_object* log, const zn_write_file_source& source,
                                      const zn_write_file_store_options& options, std::string* tag,
                                      hx_observe_t* observe);

// The counter record: the package's byte totals when it was made and the
// data bytes read from the source so far.
struct zn_write_file_counters;
u64 zn_write_file_create(transact_t* t, zn_write_file_counters** out);
// Asserts "NULL.", "Magic 1.", "Magic 2.".
bool zn_write_file_check(const zn_write_file_counters* record);
void zn_write_file_add_data(zn_write_file_counters* record, u64 bytes);
// "Start Time" and the three live values on `observe` (NULL: nothing).
u64 zn_write_file_observe_start(zn_write_file_counters* record, hx_observe_t* observe);
u64 zn_write_file_update_observation(zn_write_file_counters* record, hx_observe_t* observe);
// Final values stay; the record is detached.
u64 zn_write_file_observe_stop(zn_write_file_counters* record, hx_observe_t* observe);
void zn_write_file_destroy(zn_write_file_counters* record);

#endif
