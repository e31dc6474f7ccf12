// Process and signal helpers (`ms_`): termination requests and the signal
// thread that raises them, an interruptible pause, fork and daemon around
// the library's own state, process, user and group queries, terminal
// prompts, the working directory, and small utilities (random seed,
// compressed-file test by extension, argument joining).
//
// Termination: SIGINT sets the "soft" flag, SIGTERM (and SIGXCPU, SIGXFSZ,
// SIGPWR) the "hard" flag; long operations poll ms_check_termination.
// Flags are never cleared: a request lasts for the life of the process. The
// flags, the signal number and the thread flag are atomics; the self-pipe
// wakes ms_pause. Each thread may also name a terminate-flag byte of its
// own (ms_set_thread_terminate_flag) that cancels only its operations.
//
// Process-wide state: the signal thread, fork, daemon, set-uid/gid, the
// environment's working directory and the prompts change the whole
// process. The block store's server side uses them; nothing reached from a
// plug-in entry does.
//
// Errors: error stacks where a caller can act; impossible states and
// programming errors assert with the texts below.
#ifndef HALVEX_DISK_HX_MISCSYS_H
#define HALVEX_DISK_HX_MISCSYS_H

#include <sys/types.h>

#include "halvex/foundation/hx_types.h"

struct rope;
struct dg_record;
struct group;

// ------------------------------------------------------------ termination

// Creates the self-pipe, blocks every signal but SIGPROF in the calling
// (main) thread and starts the signal thread. Call once, on the main
// thread, before other threads exist so that they inherit the mask.
// Asserts "Already have a signal thread.", "Signal handling must be called
// on the main thread".
void ms_start_signal_thread();
// Stops and joins the thread when it runs, then closes the self-pipe.
void ms_stop_signal_thread();
bool ms_is_soft_terminating();
bool ms_is_hard_terminating();
bool ms_is_terminating();
int ms_get_termination_signal();
// Store n as the termination signal and set the flag (no pipe byte, no log).
void ms_request_soft_termination(int n);
void ms_request_hard_termination(int n);
// 50013 with "Internal reference #E398BDE2." / "Hard terminating, operation
// cancelled." (hard flag), "Internal reference #92D222CC." / "Soft
// terminating, operation cancelled." (soft flag), or "Operation has been
// terminated." (the thread's own flag); else 0.
u64 ms_check_termination();
// Waits up to `milliseconds` for a termination signal, then
// ms_check_termination. Above 0x7FFFFFFF asserts "Pause interval must not
// be more than %d, not %lu.".
u64 ms_pause(u64 milliseconds);
// Pending SIGINT / SIGTERM become flags; with ignore_mask false, signals the
// calling thread blocks are not considered.
void ms_detect_pending_signals(bool ignore_mask);
// The self-pipe's read end (-1 without a signal thread).
int ms_get_signal_pipe_fd();
void ms_ignore_sigpipe();
// The calling thread's own terminate flag (NULL: none). Another thread
// raises it with ms_raise_terminate_flag; the flag's thread reads it
// (ms_thread_terminate_requested) with an atomic load, so the two never
// race.
void ms_set_thread_terminate_flag(volatile u8* flag);
volatile u8* ms_get_thread_terminate_flag();
bool ms_thread_terminate_requested();
void ms_raise_terminate_flag(volatile u8* flag);

// ------------------------------------------------------------ processes

// Called in parent and child after fork/daemon to make the allocator's
// banks current again; false asserts "Failed to initialize threaded Halvex
// C Library". The default makes the default bank current.
typedef bool (*ms_after_fork_fn)();
void ms_set_after_fork_hook(ms_after_fork_fn hook);
// fork() or daemon(0, 0); -1 on failure.
pid_t ms_fork_or_daemonise(bool daemonise);
pid_t ms_daemonise();
u64 ms_fork(pid_t* pid);
// Forks; the parent waits for ms_notify_parent and exits 0 (1 when the
// child died first). The child detaches (stdio on /dev/null, new session,
// working directory "/") and gets the pipe's write end in *fd.
u64 ms_daemonise_with_handshake(int* fd);
void ms_notify_parent(int fd);
// 50000 "Process %ld terminated due to signal %d." / "Process %ld returned
// error code %d.".
u64 ms_wait_process(pid_t pid);
[[noreturn]] void ms_exit_with_diagnostics(const dg_record* record);
pid_t ms_get_pid();
pid_t ms_get_parent_pid();
bool ms_process_exists(pid_t pid);
// severity 89 SIGTERM, 93 SIGKILL, 56 SIGINT ("Bad severity arg.").
bool ms_kill_process(pid_t pid, u32 severity);
// A name of the table ("SIGTERM", "soft", ...; case ignored) or a number
// 0-64 (0 only tests the process).
bool ms_signal_process_by_name(pid_t pid, const char* name);
// The signal number of a name or number text as ms_signal_process_by_name
// reads it; -1 for anything else.
int ms_signal_number(const char* name);
rope* ms_signal_name(int n);
u32 ms_get_current_cpu();
u64 ms_get_available_memory();

// ------------------------------------------------------------ users and host

inline constexpr u64 MS_USER_FIELD_SIZE = 256;
struct ms_user_record {
  char name[MS_USER_FIELD_SIZE];
  char password[MS_USER_FIELD_SIZE];
  u32 uid;
  u32 gid;
  char gecos[MS_USER_FIELD_SIZE];
  char home[MS_USER_FIELD_SIZE];
  char shell[MS_USER_FIELD_SIZE];
};
ms_user_record* ms_get_user_record(const char* name, ms_user_record* record);
i64 ms_get_user_id(const char* name);
// "#n" with n below 65536 gives n; otherwise the group's id; -1 when unknown.
i64 ms_get_group_id(const char* name);
struct group* ms_get_group_record(gid_t gid);
bool ms_set_user_id(uid_t uid);
bool ms_set_group_id(gid_t gid);
bool ms_is_superuser();
// gethostname into a caller buffer of 100 bytes.
char* ms_get_host_name(char* buffer);

// ------------------------------------------------------------ environment and text

bool ms_getenv(const char* name, rope* value);
// The working directory into an empty rope; a failure (also one too long
// for 1 MB) is an error stack, code all ones.
u64 ms_get_cwd(rope* cwd);
u64 ms_chdir(const char* bytes, u64 length);
// The absolute, symlink-free form of a directory path; anything else is
// "Can't normalize path." (code all ones). The working directory is not
// touched.
u64 ms_normalise_path(const char* bytes, u64 length, rope* normal);
inline constexpr u32 MS_PROMPT_ECHO = 23;
inline constexpr u32 MS_PROMPT_NO_ECHO = 77;
// Up to this many characters of an unechoed line are kept; a longer line
// is refused (the rope stays empty) rather than cut.
inline constexpr u64 MS_PROMPT_MAX = 1023;
void ms_prompt_line(const char* prompt, rope* line, u32 mode);
// The unechoed reader behind mode 77, from any stream (tests use a pipe).
void ms_read_secret_line(int fd, rope* line);
void ms_join_arguments(u64 count, const char* const* words, rope* joined);
void ms_sleep_milliseconds(u64 n);
void ms_sleep_microseconds(u64 n);
u64 ms_random_seed();
bool ms_is_file_compressed(const rope* name);

// Entries that do no real work, kept for their callers.
void ms_get_time_tolerance(u64* tolerance);
void ms_get_clock_adjustments(u32* a, u32* b, u32* c);
u32 ms_query_zero();
u32 ms_query_one();

#endif
