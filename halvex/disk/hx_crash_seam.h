// The crash seam: every mutating call of the file layer passes here, so a
// test (or the simulator's kill campaigns) can number them, fail one, end
// the process at one, or record them all to rebuild what a power cut would
// leave. Tests drive it through hx_crash_testing.h; this is the library's
// side.
//
// Where it sits: in the file object's write, length change and sync (a
// parallel file's calls go through them), the open that creates or
// truncates, file reconstruction, and the file layer's create, copy,
// make-directory, rename, delete and directory sync (file_sync_directory
// and file_sync of a directory). A bare file_rename or file_delete_object,
// as the block store's wrappers call them, is seen. One call is one
// operation, whatever it does inside (a write of 1 MiB, a tree delete, a
// copy); file_write_zeros, and so a parallel file's zeroing, is one write
// per 16 KiB piece. A rename across file systems is numbered but not
// recorded.
//
// Inert until armed: each site costs one relaxed atomic load while
// disarmed. Armed, operations are numbered from 1; at operation `at` the
// plan's fault happens:
//   HX_SEAM_FAIL_EIO, _ENOSPC, _ENOMEM: the call fails as the system call
//     would with that errno (the file layer's codes: 50000, 50007, 50010),
//     doing nothing;
//   HX_SEAM_SHORT_WRITE: a write puts down half its bytes (rounded down)
//     and fails as a short write; any other operation fails with EIO;
//   HX_SEAM_EXIT, HX_SEAM_POWER_CUT: the process ends at once with
//     _exit(HX_SEAM_EXIT_STATUS), the operation not done. Only ever armed
//     in a forked child. A power cut differs only in what the parent does
//     with the record afterwards.
// Operations after a failed one go on being numbered and done.
//
// Record: with record_fd ≥ 0, every operation that took effect (also the
// half of a short write) appends one record to that descriptor, after the
// fact, in the layout below (host byte order; the reader is the same
// program). Paths are as the caller gave them: workloads that are to be
// rebuilt use absolute paths.
//
// Thread safety: arm and disarm while no other thread does file I/O; the
// numbering and the record are safe from many threads (one lock, taken
// only while armed).
#ifndef HALVEX_DISK_HX_CRASH_SEAM_H
#define HALVEX_DISK_HX_CRASH_SEAM_H

#include <atomic>

#include "halvex/foundation/hx_types.h"

// What a record or a site is.
enum hx_seam_op : u32 {
  HX_SEAM_WRITE = 1,           // ino, offset, length, then `length` bytes
  HX_SEAM_SET_LENGTH = 2,      // ino, length (also an open with truncation)
  HX_SEAM_SYNC = 3,            // ino: its bytes and length are durable
  HX_SEAM_CREATE = 4,          // path names the new regular file ino
  HX_SEAM_MAKE_DIRECTORY = 5,  // path
  HX_SEAM_RENAME = 6,          // path to path2; ino is what path2 names after
  HX_SEAM_DELETE = 7,          // path (a file, or a directory and its tree)
  HX_SEAM_SYNC_DIRECTORY = 8,  // path: the entries of that directory are durable
};

// What happens at the armed operation.
enum hx_seam_fault : u32 {
  HX_SEAM_FAIL_EIO = 1,
  HX_SEAM_FAIL_ENOSPC = 2,
  HX_SEAM_FAIL_ENOMEM = 3,
  HX_SEAM_SHORT_WRITE = 4,
  HX_SEAM_EXIT = 5,
  HX_SEAM_POWER_CUT = 6,
};

// The exit status of a process ended by the seam.
inline constexpr int HX_SEAM_EXIT_STATUS = 86;

struct hx_seam_plan {
  u64 at;               // operation to act on, from 1; 0: only number and record
  hx_seam_fault fault;  // what happens there
  int record_fd;        // where records go; -1: none
};

// One record as written: this header, then path_length bytes of path,
// path2_length bytes of path2, and for HX_SEAM_WRITE `length` bytes of data.
struct hx_seam_record_header {
  u32 op;            // hx_seam_op
  u32 path_length;   // bytes of path that follow
  u32 path2_length;  // bytes of path2 after them
  u32 reserved;      // 0
  u64 ino;           // the file's inode number, 0 when none
  u64 offset;        // HX_SEAM_WRITE: where
  u64 length;        // HX_SEAM_WRITE: bytes; HX_SEAM_SET_LENGTH: the new length
};

// Arms the seam with a copy of the plan and starts numbering from 1.
void hx_crash_seam_arm(const hx_seam_plan* plan);
// Stops numbering and recording; sites are inert again.
void hx_crash_seam_disarm();
// Operations numbered since the last arm (kept after disarm).
u64 hx_crash_seam_count();
// Whether the armed operation was reached since the last arm.
bool hx_crash_seam_fired();

// ------------------------------------------------------------ the sites' side

extern std::atomic<bool> hx_crash_seam_armed_flag;

// The one load a disarmed site pays.
inline bool hx_crash_seam_armed() {
  return hx_crash_seam_armed_flag.load(std::memory_order_relaxed);
}

// Numbers one operation. 0: go on. Otherwise the errno the call is to fail
// with; for HX_SEAM_WRITE with a short write, *short_bytes (when not NULL)
// is set to the bytes to put down first (*short_bytes is untouched
// otherwise). Ends the process for EXIT and POWER_CUT. Call only when armed.
int hx_crash_seam_enter(hx_seam_op op, u64 length, u64* short_bytes);
// Records an operation that took effect (nothing when no record is kept).
void hx_crash_seam_record(hx_seam_op op, u64 ino, u64 offset, u64 length, const char* path,
                          const char* path2, const void* data);
// The inode of an open descriptor, or of a path (not followed); 0 when
// unknown.
u64 hx_crash_seam_ino_of_fd(int fd);
u64 hx_crash_seam_ino_of_path(const char* path);

#endif
