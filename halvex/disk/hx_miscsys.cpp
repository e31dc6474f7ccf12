/*
 * Gathers what a process needs from the system around it: turning signals into an orderly stop,
 * forking and detaching, users and groups, paths, prompts and sleeps. A dedicated thread waits for
 * signals and turns the terminating ones into a soft or a hard flag plus a byte in a pipe; the
 * byte ends a running ms_pause, and ms_check_termination turns the flags into an error stack. The
 * signal thread is started from the main thread and does not survive a fork, so the fork functions
 * mark it as gone in the child.
 */
#include "halvex/disk/hx_miscsys.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_md5.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_thread.h"

namespace {

const char kLogIdent[] = "halvex";

// Termination state: one writer (the signal thread or a requester), many
// pollers on any thread.
std::atomic<bool> g_soft{false};
std::atomic<bool> g_hard{false};
std::atomic<int> g_signal{0};
std::atomic<bool> g_thread_exists{false};
std::atomic<bool> g_stop{false};
// Both ends are -1 without a pipe; poll passes over a negative descriptor, so ms_pause then simply
// waits out its time.
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
pthread_t g_thread;
thread_local volatile u8* t_terminate_flag = nullptr;

bool default_after_fork() {
  mb_set_current_bank(mb_get_default_bank());
  return true;
}
std::atomic<ms_after_fork_fn> g_after_fork{default_after_fork};

// Nothing in this code reads the byte back, so the pipe stays readable and later pauses return at
// once instead of sleeping.
void wake_pausers() {
  const u8 zero = 0;
  ssize_t n;
  do {
    n = write(g_pipe_write.load(), &zero, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1)
    HX_FAIL("Unexpected return code from write(). %li / %d.", static_cast<long>(n), errno);
}

// Acts on the first signal for a flag and drops repeats. The number is stored before the flag, so
// a thread that sees the flag finds a number, and the byte is written last, so a woken pauser
// finds the flag set. SIGINT followed by SIGTERM sets both flags and leaves 15 as the number.
void raise_flag(std::atomic<bool>& flag, int signal_number) {
  if (flag.load()) return;
  g_signal.store(signal_number);
  flag.store(true);
  wake_pausers();
}

// sigwaitinfo takes a blocked signal without running a handler, so the cases below are ordinary
// code, not bound by the narrow limits on what a signal handler may call.
void* signal_thread(void*) {
  sigset_t wait;
  sigfillset(&wait);
  sigdelset(&wait, SIGKILL);
  sigdelset(&wait, SIGSTOP);
  while (true) {
    siginfo_t info;
    int sig = sigwaitinfo(&wait, &info);
    if (sig < 0) {
      if (errno != EINTR)
        HX_FAIL("Signal handler recieved an error code from sigwaitinfo(): %s.", strerror(errno));
      continue;
    }
    // Looked at before the signal number, so the signal that wakes the thread for stopping is not
    // handled as an ordinary one.
    if (g_stop.load()) pthread_exit(nullptr);
    switch (sig) {
      case SIGINT:
      case SIGTERM:
        if (info.si_pid != getpid())
          low_log_printf(
              LOW_LOG_NOTICE, kLogIdent,
              "Termination signal received: %d, source process id: %d, real user id: %ld\n", sig,
              static_cast<int>(info.si_pid), static_cast<long>(info.si_uid));
        raise_flag(sig == SIGINT ? g_soft : g_hard, sig);
        break;
      case SIGXCPU:
      case SIGXFSZ:
      case SIGPWR:
        raise_flag(g_hard, sig);
        break;
      case SIGHUP:
      case SIGQUIT:
      case SIGTRAP:
      case SIGABRT:
      case SIGUSR1:
      case SIGUSR2:
      case SIGPIPE:
      case SIGALRM:
      case SIGTTIN:
      case SIGTTOU:
      case SIGVTALRM:
      case SIGPROF:
      case SIGIO: {
        // Ignored, unblocked and taken out of the wait set, the signal is dropped by the system
        // from now on and does not wake this thread again.
        signal(sig, SIG_IGN);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        sigdelset(&wait, sig);
        break;
      }
      default: {
        // Its default action happens: terminate, core dump, stop or ignore.
        signal(sig, SIG_DFL);
        // raise sends to the calling thread, where the signal is still blocked, so it is unblocked
        // first. If the default action leaves the process running, as for SIGCHLD, the loop goes
        // on without that signal.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        sigdelset(&wait, sig);
        raise(sig);
        break;
      }
    }
  }
  return nullptr;
}

void close_pipe() {
  for (std::atomic<int>* end : {&g_pipe_read, &g_pipe_write}) {
    int fd = end->exchange(-1);
    if (fd >= 0) close(fd);
  }
}

int retry_open(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void reopen_std(int devnull, int target, const char* name) {
  int r;
  do {
    r = dup2(devnull, target);
  } while (r < 0 && errno == EINTR);
  if (r < 0)
    HX_FAIL("Error reopening standard %s (errno=%d).", name, errno);
  else if (r != target)
    HX_FAIL("Error reopening standard %s (returned descriptor %d != STD%s_FILENO).", name, r,
            target == 0   ? "IN"
            : target == 1 ? "OUT"
                          : "ERR");
}

struct signal_entry {
  const char* name;
  int number;
};
// Linux numbers. Several names may share one (SOFT and SIGINT are 2), which is harmless because
// the lookup goes from name to number. "TERM" without its prefix is not found.
const signal_entry kSignals[] = {
    {"SIGABRT", 6},  {"SIGALRM", 14},  {"SIGFPE", 8},     {"SIGHUP", 1},     {"SIGILL", 4},
    {"SIGINT", 2},   {"SOFT", 2},      {"SIGKILL", 9},    {"KILL", 9},       {"SIGPIPE", 13},
    {"SIGQUIT", 3},  {"SIGSEGV", 11},  {"SIGTERM", 15},   {"HARD", 15},      {"SIGUSR1", 10},
    {"SIGUSR2", 12}, {"SIGCHLD", 17},  {"SIGCONT", 18},   {"SIGSTOP", 19},   {"SIGTSTP", 20},
    {"SIGTTIN", 21}, {"SIGTTOU", 22},  {"SIGBUS", 7},     {"SIGPOLL", 29},   {"SIGPROF", 27},
    {"SIGSYS", 31},  {"SIGTRAP", 5},   {"SIGURG", 23},    {"SIGVTALRM", 26}, {"SIGXCPU", 24},
    {"SIGXFSZ", 25}, {"SIGIOT", 6},    {"SIGSTKFLT", 16}, {"SIGIO", 29},     {"SIGCLD", 17},
    {"SIGPWR", 30},  {"SIGWINCH", 28}, {"SIGUNUSED", 31},
};

const char* const kCompressed[] = {
    "ace", "arc",  "arj",  "avi",  "bz",   "bz2", "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
    "jar", "jfif", "jpe",  "jpeg", "jpg",  "lha", "lzh",   "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe",  "mpeg", "mpg",  "mpv2", "ogg", "pak",   "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar",  "rm",   "rpm",  "sea",  "sit", "tgz",   "war", "z",   "zip", "zoo",
};

}  // namespace

// ------------------------------------------------------------ termination

void ms_start_signal_thread() {
  if (g_thread_exists.load()) {
    HX_FAIL("Already have a signal thread.");
    return;
  }
  if (!hx_thread_is_main()) {
    HX_FAIL("Signal handling must be called on the main thread");
    return;
  }
  int fds[2];
  HX_ASSERT(pipe(fds) == 0, "Failed to create the signal pipe (errno=%d).", errno);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  g_pipe_read.store(fds[0]);
  g_pipe_write.store(fds[1]);
  signal(SIGUSR1, SIG_DFL);
  // The order matters: a new thread inherits its creator's signal mask, so the mask is set before
  // pthread_create. Threads that are already running keep their own.
  hx_thread_block_signals();
  g_stop.store(false);
  int rc = pthread_create(&g_thread, nullptr, signal_thread, nullptr);
  if (rc != 0) {
    HX_FAIL("Error %d while creating signal thread.", rc);
    return;
  }
  g_thread_exists.store(true);
}

void ms_stop_signal_thread() {
  if (g_thread_exists.load()) {
    g_stop.store(true);
    if (kill(getpid(), SIGUSR1) != 0) HX_FAIL("Failed to signal handler (errno=%d).", errno);
    int rc = pthread_join(g_thread, nullptr);
    if (rc != 0) HX_FAIL("Error %d joining signal handler.", rc);
    g_thread_exists.store(false);
  }
  // Runs without a thread too: after a failed start or in a forked child there is still a pipe to
  // close.
  close_pipe();
}

bool ms_is_soft_terminating() { return g_soft.load(); }
bool ms_is_hard_terminating() { return g_hard.load(); }
bool ms_is_terminating() { return g_soft.load() || g_hard.load(); }
int ms_get_termination_signal() { return g_signal.load(); }

void ms_request_soft_termination(int n) {
  g_signal.store(n);
  g_soft.store(true);
}

void ms_request_hard_termination(int n) {
  g_signal.store(n);
  g_hard.store(true);
}

// Hard comes before soft, and both before the calling thread's own flag. Nothing here clears
// g_soft or g_hard, so once one is set each later call fails as well.
u64 ms_check_termination() {
  if (g_hard.load()) {
    u64 es = es_create(ES_TERMINATED, "Internal reference #E398BDE2.");
    es_add(es, "Hard terminating, operation cancelled.");
    return es;
  }
  if (g_soft.load()) {
    u64 es = es_create(ES_TERMINATED, "Internal reference #92D222CC.");
    es_add(es, "Soft terminating, operation cancelled.");
    return es;
  }
  if (ms_thread_terminate_requested())
    return es_create(ES_TERMINATED, "Operation has been terminated.");
  return 0;
}

u64 ms_pause(u64 milliseconds) {
  if (milliseconds > 0x7FFFFFFF) {
    HX_FAIL("Pause interval must not be more than %d, not %lu.", 0x7FFFFFFF,
            static_cast<unsigned long>(milliseconds));
    milliseconds = 0x7FFFFFFF;
  }
  if (milliseconds > 0) {
    pollfd p{g_pipe_read.load(), POLLIN, 0};
    const u64 until = dt_monotonic_ms() + milliseconds;
    u64 left = milliseconds;
    // A pause ends at the timeout (0) or when the pipe has a byte (1). After an interruption by a
    // signal just the rest is waited: 1000 ms broken off after 300 goes on with 700.
    while (true) {
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc >= 0) break;
      if (errno != EINTR) {
        HX_FAIL("Unanticipated return or errno from poll(): %d / %d.", rc, errno);
        break;
      }
      u64 now = dt_monotonic_ms();
      if (now >= until) break;
      left = until - now;
    }
  }
  return ms_check_termination();
}

// Looks without taking: the signals stay pending. With ignore_mask false, a signal blocked in the
// caller's mask does not count. If both are pending both flags are set and SIGTERM, tested last,
// gives the number.
void ms_detect_pending_signals(bool ignore_mask) {
  sigset_t pending, blocked;
  sigpending(&pending);
  if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0)
    HX_FAIL("sigprocmask() failed (errno=%d).", errno);
  auto considered = [&](int sig) {
    return sigismember(&pending, sig) && (ignore_mask || !sigismember(&blocked, sig));
  };
  if (considered(SIGINT)) {
    low_log_printf(LOW_LOG_WARNING, kLogIdent, "Detected pending SIGINT");
    g_signal.store(SIGINT);
    g_soft.store(true);
  }
  if (considered(SIGTERM)) {
    low_log_printf(LOW_LOG_WARNING, kLogIdent, "Detected pending SIGTERM");
    g_signal.store(SIGTERM);
    g_hard.store(true);
  }
}

int ms_get_signal_pipe_fd() { return g_pipe_read.load(); }

void ms_ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void ms_set_thread_terminate_flag(volatile u8* flag) { t_terminate_flag = flag; }
volatile u8* ms_get_thread_terminate_flag() { return t_terminate_flag; }
bool ms_thread_terminate_requested() {
  volatile u8* flag = t_terminate_flag;
  // Pairs with the release store in ms_raise_terminate_flag: what the raising thread wrote before
  // it is visible to a thread that sees the flag.
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}
void ms_raise_terminate_flag(volatile u8* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }

// ------------------------------------------------------------ processes

void ms_set_after_fork_hook(ms_after_fork_fn hook) {
  g_after_fork.store(hook ? hook : default_after_fork);
}

pid_t ms_fork_or_daemonise(bool daemonise) {
  pid_t pid;
  do {
    // daemon lets the original process exit, so on success just the detached one comes back here,
    // as pid 0. It also moves to / and points the standard streams at /dev/null.
    pid = daemonise ? (daemon(0, 0) == 0 ? 0 : -1) : fork();
  } while (pid < 0 && errno == EINTR);
  if (pid < 0) return -1;
  // Only the forking thread exists in the child, so there is no signal thread to stop or join.
  if (pid == 0) g_thread_exists.store(false);
  if (!g_after_fork.load()()) HX_FAIL("Failed to initialize threaded Halvex C Library");
  return pid;
}

pid_t ms_daemonise() { return ms_fork_or_daemonise(true); }

u64 ms_fork(pid_t* pid) {
  *pid = ms_fork_or_daemonise(false);
  return *pid < 0 ? es_create_errno("Error forking process.") : 0;
}

// The parent stays in read until the child reports through ms_notify_parent, and then exits 0. If
// the child dies first, its end of the pipe closes, read gives 0 and the parent exits 1, so
// whoever started the program learns whether it came up. On success only the child returns from
// here, with the write end in `fd`.
u64 ms_daemonise_with_handshake(int* fd) {
  *fd = -1;
  int fds[2];
  if (pipe(fds) != 0) return es_create_errno("Failed to create a pipe.");
  pid_t pid = ms_fork_or_daemonise(false);
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return es_create(ES_SYSTEM_REFUSED, "Failed to fork.");
  }
  if (pid > 0) {
    // Without this the parent would hold a write end itself and read would never see the end of
    // the pipe.
    close(fds[1]);
    u8 byte;
    ssize_t n;
    do {
      n = read(fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? 0 : 1);
  }
  close(fds[0]);
  int devnull = retry_open("/dev/null", O_RDWR);
  if (devnull < 0) HX_FAIL("Error reopening /dev/null/  (errno=%d).", errno);
  reopen_std(devnull, 0, "input");
  reopen_std(devnull, 1, "output");
  reopen_std(devnull, 2, "error");
  // If a standard descriptor was closed at the start, /dev/null may itself have got 0, 1 or 2, and
  // then must stay open.
  if (devnull > 2 && close(devnull) != 0) HX_FAIL("Error %d closing /dev/null fd.", errno);
  if (setsid() < 0) HX_FAIL("Process is already group leader.");
  if (chdir("/") != 0) HX_FAIL("Failed to set working directory to root, errno = %d.", errno);
  *fd = fds[1];
  return 0;
}

void ms_notify_parent(int fd) {
  const u8 zero = 0;
  ssize_t n;
  do {
    n = write(fd, &zero, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1)
    HX_FAIL("Unexpected return value %li writing to parent on pipe fd %d. Errno = %d.",
            static_cast<long>(n), fd, errno);
  if (close(fd) != 0)
    HX_FAIL("Closing pipe fd %d to parent failed unexpectedly with errno %d.", fd, errno);
}

u64 ms_wait_process(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return es_create_errno("Error waiting for process %ld.", static_cast<long>(pid));
  if (WIFSIGNALED(status))
    return es_create(ES_GENERAL, "Process %ld terminated due to signal %d.", static_cast<long>(pid),
                     WTERMSIG(status));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return 0;
    return es_create(ES_GENERAL, "Process %ld returned error code %d.", static_cast<long>(pid),
                     WEXITSTATUS(status));
  }
  HX_FAIL("Unhandled status %d after waiting for pid %ld.", status, static_cast<long>(pid));
  return es_create(ES_GENERAL, "Unhandled status %d after waiting for pid %ld.", status,
                   static_cast<long>(pid));
}

void ms_exit_with_diagnostics(const dg_record* record) {
  exit(static_cast<int>(dg_severity(record)));
}

pid_t ms_get_pid() { return getpid(); }
pid_t ms_get_parent_pid() { return getppid(); }

// Signal 0 sends nothing and only checks. A refusal (EPERM) still proves that the process exists;
// ESRCH alone means there is none.
bool ms_process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool ms_kill_process(pid_t pid, u32 severity) {
  int sig;
  switch (severity) {
    case 89:
      sig = SIGTERM;
      break;
    case 93:
      sig = SIGKILL;
      break;
    case 56:
      sig = SIGINT;
      break;
    default:
      HX_FAIL("Bad severity arg.");
      return false;
  }
  return kill(pid, sig) == 0;
}

int ms_signal_number(const char* name) {
  for (const signal_entry& e : kSignals)
    if (strcasecmp(e.name, name) == 0) return e.number;
  if (!*name) return -1;
  // A plain number up to 64 works too: "9" gives 9, "65" gives -1. "0" gives 0, with which kill
  // merely tests for the process.
  int n = 0;
  for (const char* p = name; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > 64) return -1;  // also keeps a long digit run from overflowing
  }
  return n <= 64 ? n : -1;
}

bool ms_signal_process_by_name(pid_t pid, const char* name) {
  int sig = ms_signal_number(name);
  return sig >= 0 && kill(pid, sig) == 0;
}

rope* ms_signal_name(int n) { return rope_create(strsignal(n)); }

u32 ms_get_current_cpu() {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<u32>(cpu);
}

u64 ms_get_available_memory() { return static_cast<u64>(sysconf(_SC_AVPHYS_PAGES)) * 4096; }

// ------------------------------------------------------------ users and host

ms_user_record* ms_get_user_record(const char* name, ms_user_record* record) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 0) size = 16384;  // "no limit": a generous buffer
  if (size > (1 << 20)) {
    HX_FAIL("getpwuid_r() requires more than 1MB!");
    return nullptr;
  }
  char* buffer = static_cast<char*>(mb_allocate(static_cast<u64>(size)));
  passwd pw{}, *found = nullptr;
  int rc;
  do {
    // Returns its error number instead of setting errno. 0 with `found` still NULL means there is
    // no such user.
    rc = getpwnam_r(name, &pw, buffer, static_cast<size_t>(size), &found);
  } while (rc == EINTR);
  ms_user_record* result = nullptr;
  if (rc == 0 && found) {
    // The fields of `pw` point into `buffer`, so they are copied before it is freed; longer text
    // is cut to fit.
    auto copy = [](char* to, const char* from) {
      std::snprintf(to, MS_USER_FIELD_SIZE, "%s", from ? from : "");
    };
    copy(record->name, pw.pw_name);
    copy(record->password, pw.pw_passwd);
    record->uid = pw.pw_uid;
    record->gid = pw.pw_gid;
    copy(record->gecos, pw.pw_gecos);
    copy(record->home, pw.pw_dir);
    copy(record->shell, pw.pw_shell);
    result = record;
  }
  mb_free(buffer);
  return result;
}

i64 ms_get_user_id(const char* name) {
  ms_user_record record;
  return ms_get_user_record(name, &record) ? static_cast<i64>(record.uid) : -1;
}

i64 ms_get_group_id(const char* name) {
  // "#" and one to five digits is taken as the id itself, without a look at the group database:
  // "#100" gives 100, "#65536" gives -1.
  if (name[0] == '#') {
    if (!name[1] || std::strlen(name + 1) > 5) return -1;
    i64 n = 0;
    for (const char* p = name + 1; *p; p++) {
      if (*p < '0' || *p > '9') return -1;
      n = n * 10 + (*p - '0');
    }
    return n < 65536 ? n : -1;
  }
  group* g = getgrnam(name);
  return g ? static_cast<i64>(g->gr_gid) : -1;
}

group* ms_get_group_record(gid_t gid) { return getgrgid(gid); }
bool ms_set_user_id(uid_t uid) { return setuid(uid) == 0; }
// When giving up root this goes before ms_set_user_id, since afterwards the process may no longer
// change its group.
bool ms_set_group_id(gid_t gid) { return setgid(gid) == 0; }
bool ms_is_superuser() { return getuid() == 0; }

char* ms_get_host_name(char* buffer) {
  if (gethostname(buffer, 100) != 0) HX_FAIL("gethostname failed.");
  buffer[99] = 0;
  return buffer;
}

// ------------------------------------------------------------ environment and text

bool ms_getenv(const char* name, rope* value) {
  HX_ASSERT(rope_is_empty(value), "Argument rope is non-empty.");
  const char* v = getenv(name);
  if (!v) return false;
  rope_set_cstr(value, v);
  return true;
}

u64 ms_get_cwd(rope* cwd) {
  // Doubles from 2048 while getcwd says ERANGE; 524288 is the last size tried, as 1048576 is over
  // the limit.
  u64 size = 2048;
  while (true) {
    // A working directory over a megabyte is the environment's doing, not a
    // programming error: it is reported, never asserted.
    if (size > 999999) return es_create(ES_NO_CODE, "%s.", hx_errno_text(ERANGE));
    char* buffer = static_cast<char*>(mb_allocate(size));
    if (getcwd(buffer, size)) {
      rope_set_cstr(cwd, buffer);
      mb_free(buffer);
      return 0;
    }
    int err = errno;
    mb_free(buffer);
    if (err != ERANGE) return es_create(ES_NO_CODE, "%s.", hx_errno_text(err));
    size *= 2;
  }
}

u64 ms_chdir(const char* bytes, u64 length) {
  // A NUL would end the C string early and the process would move to some other directory.
  if (std::memchr(bytes, 0, length)) return es_create(ES_NO_CODE, "Nul in pathname.");
  rope* path = rope_create_bytes(bytes, length);
  int rc;
  do {
    rc = chdir(rope_cstr(path));
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  rope_destroy(path);
  return rc == 0 ? 0 : es_create(ES_NO_CODE, "%s.", hx_errno_text(err));
}

u64 ms_normalise_path(const char* bytes, u64 length, rope* normal) {
  // realpath gives what changing there and asking getcwd gave, without
  // moving every other thread's working directory meanwhile.
  if (std::memchr(bytes, 0, length)) return es_create(ES_NO_CODE, "Can't normalize path.");
  rope* path = rope_create_bytes(bytes, length);
  char* resolved = realpath(rope_cstr(path), nullptr);
  rope_destroy(path);
  struct stat st;
  bool ok = resolved && stat(resolved, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok) rope_set_cstr(normal, resolved);
  free(resolved);
  return ok ? 0 : es_create(ES_NO_CODE, "Can't normalize path.");
}

// Reads byte by byte so that nothing after the newline is taken from `fd`. A line of more than
// MS_PROMPT_MAX bytes is read to its end and returned empty rather than cut short.
void ms_read_secret_line(int fd, rope* line) {
  rope_clear(line);
  char kept[MS_PROMPT_MAX];
  u64 n = 0;
  bool too_long = false;
  while (true) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1 || c == '\n') break;
    if (n < MS_PROMPT_MAX)
      kept[n++] = c;
    else
      too_long = true;  // read on to the newline, keep nothing
  }
  if (!too_long) rope_set_bytes(line, kept, n);
  explicit_bzero(kept, sizeof(kept));
}

void ms_prompt_line(const char* prompt, rope* line, u32 mode) {
  HX_ASSERT(rope_is_empty(line), "Rope.");
  if (mode == MS_PROMPT_NO_ECHO) {
    char name[L_ctermid];
    // The controlling terminal is used, so it works with standard input redirected; without one
    // `line` stays empty.
    int fd = retry_open(ctermid(name), O_RDWR);
    if (fd < 0) return;
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTSTP);
    // An interrupt or stop during the prompt would leave the terminal without echo, so both wait
    // until the settings are back.
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    termios old{}, quiet{};
    int rc;
    do {
      rc = tcgetattr(fd, &old);
    } while (rc != 0 && errno == EINTR);
    quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    do {
      rc = tcsetattr(fd, TCSAFLUSH, &quiet);
    } while (rc != 0 && errno == EINTR);
    if (write(fd, prompt, std::strlen(prompt)) < 0) {
    }
    ms_read_secret_line(fd, line);
    if (write(fd, "\n", 1) < 0) {
    }
    do {
      rc = tcsetattr(fd, TCSAFLUSH, &old);
    } while (rc != 0 && errno == EINTR);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(fd);
    return;
  }
  if (mode != MS_PROMPT_ECHO) HX_FAIL("Echo option.");
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar())
    rope_append_char(line, static_cast<char>(c));
}

void ms_join_arguments(u64 count, const char* const* words, rope* joined) {
  HX_ASSERT(rope_is_empty(joined), "Rope.");
  for (u64 i = 0; i < count; i++) {
    if (i) rope_append_char(joined, ' ');
    const char* w = words[i];
    u64 n = std::strlen(w);
    // A word with a space gets quotes unless it has them already; two characters are needed so
    // that a lone quote is not taken for a pair. The words copy and my file become copy "my file".
    bool quoted = n >= 2 && w[0] == '"' && w[n - 1] == '"';
    if (std::strchr(w, ' ') && !quoted)
      rope_append_printf(joined, "\"%s\"", w);
    else
      rope_append_cstr(joined, w);
  }
}

void ms_sleep_milliseconds(u64 n) {
  if (n == 0) return;
  HX_ASSERT(n <= UINT64_MAX / 1000, "Overflow.");
  // 2500 becomes 2 s and 500000000 ns. A signal can end the sleep early, and termination is not
  // looked at; ms_pause does that.
  timespec ts{static_cast<time_t>(n / 1000), static_cast<long>((n % 1000) * 1000000)};
  nanosleep(&ts, nullptr);
}

void ms_sleep_microseconds(u64 n) {
  if (n == 0) return;
  timespec ts{static_cast<time_t>(n / 1000000), static_cast<long>((n % 1000000) * 1000)};
  nanosleep(&ts, nullptr);
}

// Hashes 32 bytes: 8 each from /dev/urandom, the time, the CPU time used and the process id. If
// the device cannot be read its part stays 0 and the other three still go in, so there is no error
// to return.
u64 ms_random_seed() {
  u64 random = 0;
  file_object* f = nullptr;
  u64 es = file_open(&f, "/dev/urandom", FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
  if (es) {
    es_free(es);
  } else {
    u8 buffer[512];
    u64 got = 0;
    es = file_read(f, buffer, sizeof(buffer), &got);
    if (es)
      es_free(es);
    else if (got >= 8)
      std::memcpy(&random, buffer, 8);
    es = file_close(f);
    if (es) es_free(es);
  }
  hx_datetime_tv now;
  dt_tv_now(&now);
  clock_t c = clock();
  HX_ASSERT(c != static_cast<clock_t>(-1), "No clock.");
  u64 clock_value = static_cast<u64>(c);
  u64 pid = static_cast<u64>(getpid());
  u8 input[32];
  std::memcpy(input, &random, 8);
  std::memcpy(input + 8, &now, 8);
  std::memcpy(input + 16, &clock_value, 8);
  std::memcpy(input + 24, &pid, 8);
  u8 digest[16];
  sf_md5_buffer(input, sizeof(input), digest);
  u64 seed = 0;
  // Makes digest[0] the lowest byte, whatever the byte order of the machine.
  for (int i = 7; i >= 0; i--) seed = seed << 8 | digest[i];
  return seed;
}

bool ms_is_file_compressed(const rope* name) {
  if (rope_is_empty(name)) {
    HX_FAIL("ms_is_file_compressed: filename.");
    return false;
  }
  const char* s = rope_cstr(name);
  // Looks for the last dot, and that one decides: "a.tar.gz" is compressed, "a.gz.txt" is not.
  // Index 0 is left out, so ".gz" is a name without an extension.
  for (u64 i = rope_length(name) - 1; i >= 1; i--) {
    if (s[i] != '.') continue;
    for (const char* ext : kCompressed)
      if (strcasecmp(s + i + 1, ext) == 0) return true;
    return false;
  }
  return false;
}

void ms_get_time_tolerance(u64* tolerance) {
  HX_ASSERT(tolerance != nullptr, "Tolerance argument must not be NULL.");
  // The pointer is tested again, so a NULL is not written through even if HX_ASSERT returns.
  if (tolerance) *tolerance = 0;
}

void ms_get_clock_adjustments(u32* a, u32* b, u32* c) { *a = *b = *c = 0; }
u32 ms_query_zero() { return 0; }
u32 ms_query_one() { return 1; }
