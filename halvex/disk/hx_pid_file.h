// PID files: an exclusive file that tells whether another instance runs.
//
// The file holds the owner's process id in decimal, padded with NUL bytes
// to exactly 50 bytes, under a classic fcntl write lock held for as long as
// the owner keeps the file open (a stopping tool reads the holder's pid
// with F_GETLK). The lock is a record lock of the process: closing any
// descriptor of the file would drop it, so a second lock of a file this
// process already holds is answered from the process's own record (status
// 1 with its own pid) without opening the file.
//
// Hostile paths: the file is opened without following a link and must be a
// regular file; a planted link or other object is refused and its target
// left untouched. A recorded pid outside 1..2^31-1 is a parse error (0 or
// a negative value would make kill probe whole process groups).
//
// Errors: error stacks with the lines named below; the file is always
// closed unless status PID_FILE_LOCKED is returned.
//
// Thread safety: the held-file record is process-wide under its own lock.
#ifndef HALVEX_DISK_HX_PID_FILE_H
#define HALVEX_DISK_HX_PID_FILE_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct file_object;

inline constexpr u64 PID_FILE_SIZE = 50;

// Status of pid_file_lock.
inline constexpr u32 PID_FILE_GONE = 0;    // the recorded process no longer exists
inline constexpr u32 PID_FILE_HELD = 1;    // held by the process *pid
inline constexpr u32 PID_FILE_LOCKED = 2;  // ours now: *file is open and locked
inline constexpr u32 PID_FILE_FAILED = 3;  // an error is returned

// Opens (creating) and locks path. Locked: the own pid is written
// (truncate, write, fsync), *file is the open file for the owner to keep;
// the lock is kept only once the path still names the locked file (a
// holder's release unlinks before it unlocks), else the path is opened and
// locked again (at most 16 times: "PID file \"%s\" was replaced at every
// attempt to lock it.").
// Held elsewhere: the holder's pid is read ("Error parsing PID from PID
// file." for bad contents). Lines added: "Error opening PID file.", "Error
// locking PID file.", "Error writing PID to PID file.", "Error reading PID
// from PID file.".
u64 pid_file_lock(log_object* lg, u64 res, const char* path, u32* status, u32* pid,
                  file_object** file);
// With delete the file is unlinked while still locked, then unlocked
// ("Error unlocking PID file."; closed anyway) and closed ("Error closing PID
// file."). The file object is gone afterwards.
u64 pid_file_release(log_object* lg, u64 res, file_object* file, bool remove);
u64 pid_file_unlock(log_object* lg, u64 res, file_object* file);
u64 pid_file_unlock_and_delete(log_object* lg, u64 res, file_object* file);

// ------------------------------------------------------------ test seam
// Test-only; process-wide. Called by pid_file_lock with the path after
// each open of the file, just before the lock is taken; NULL turns it off.
typedef void (*pid_file_lock_hook_fn)(void* arg, const char* path);
void pid_file_set_lock_hook(pid_file_lock_hook_fn hook, void* arg);

#endif
