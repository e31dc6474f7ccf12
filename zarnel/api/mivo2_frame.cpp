// The API's process-wide state, the entry frame, the trace file, the
// staged initialisation and finalisation, and the assertion handler.
#include "zarnel/api/mivo2_frame.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "halvex/disk/hx_file_path.h"
#include "halvex/disk/hx_file_query.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_date.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_huge_pool.h"
#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_param.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/runtime/hx_lib.h"
#include "halvex/runtime/hx_usebanks.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/base/zn_library.h"
#include "zarnel/filter/zn_master_filter.h"
#include "zarnel/stream/zn_file_buffers.h"
#include "zarnel/znp4/zn_znp4_client.h"

namespace {

// Counts the terminator, so a caller name keeps at most 127 characters.
constexpr u64 kCallerNameSize = 128;
constexpr u64 kVersionSize = 128;
constexpr u64 kReserveBytes = 65536;
constexpr const char* kDefaultCaller = "MIVO_API";

// The process-wide state. The flags and the callback slot are atomics: the
// assertion handler writes them without the mutex. Everything else is
// guarded by the API mutex.
std::atomic<bool> g_initialised{false};
// Set by the assertion handler. While it is set, check_entry_internal refuses new entries and
// finish() replaces the result of entries already running.
std::atomic<bool> g_internal_error{false};
// Finalisation refuses to start while this is above zero, so every handle counted in must also be
// counted out.
std::atomic<u32> g_handle_count{0};
std::atomic<mivo2_assertion_callback_t> g_callback{nullptr};
std::atomic<void*> g_callback_argument{nullptr};
// Kept apart from the callback slot so that registering a NULL callback also uses up the single
// registration.
std::atomic<bool> g_callback_claimed{false};
char g_caller_name[kCallerNameSize] = "MIVO_API";
char g_internal_error_text[MIVO2_MESSAGE_SIZE] = {};
char g_version[kVersionSize] = {};
// Exists between a successful initialisation and finalisation; the handle-table functions treat
// NULL as an empty table.
hash_table_t* g_handles = nullptr;
// The trace file of this initialisation (-1: none); opened once when a new
// initialisation starts and closed after finalisation's RETURN line.
int g_trace_fd = -1;
// Test hook: 1 to 4 make the matching step of initialise_libraries fail, and 0 lets them all run.
std::atomic<u32> g_fail_stage{0};

// The identity record handed to Halvex; its two names point at the
// caller-name buffer.
hx_param g_param;

// The buffer is zeroed and at most 127 characters are copied, so the last byte stays zero and a
// longer name is cut but still terminated. NULL selects the default name.
void copy_caller_name(const char* caller) {
  const char* name = caller == nullptr ? kDefaultCaller : caller;
  std::memset(g_caller_name, 0, sizeof g_caller_name);
  std::strncpy(g_caller_name, name, sizeof g_caller_name - 1);
}

// Tracing is optional: an unset variable, an unusable name or a failed open leaves the descriptor
// at -1 and initialisation goes on without a trace.
void trace_open() {
  const char* name = std::getenv("MIVO2_API_DEBUG_FILE");
  if (name == nullptr || !hx_file_path_is_valid_name(name)) return;
  // O_NOFOLLOW refuses a symbolic link as the last path component, O_CLOEXEC keeps the descriptor
  // out of executed programs, and mode 0600 limits a newly created file to its owner.
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // The type is checked on the open descriptor and not on the path, so the file tested is the one
  // that will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  g_trace_fd = fd;
}

void trace_close() {
  if (g_trace_fd >= 0) ::close(g_trace_fd);
  g_trace_fd = -1;
}

// Finalises what initialisation set up, from `stage` down.
mivo2_error_t finalise_internal(char** message, u32 stage) {
  // Stage 0 means that nothing was set up, so neither the handle count nor the flags are touched.
  if (stage == 0) return MIVO2_SUCCESS;
  const u32 count = g_handle_count.load();
  // Comes before any teardown, so a refused finalisation leaves the API fully working and can be
  // repeated once the handles are gone.
  if (count >= 1) {
    set_message_internal(message, "%s() failed: There are %u allocated MIVO handles.",
                         "finalise_internal", count);
    return MIVO2_ERROR_HANDLES_ALLOCATED;
  }
  // Each stage includes the work of the lower ones, in reverse order of setup. Stage 2 only
  // finalises the Halvex library, 4 also takes down the client library and the object types, and 5
  // adds the handle table. Stage 1 skips the block, because the Halvex library did not start.
  if (stage >= 2 && stage <= 5) {
    if (stage >= 5 && g_handles != nullptr) {
      hash_table_destroy(g_handles);
      g_handles = nullptr;
    }
    if (stage >= 4) {
      // The file operations' and the stores' spare buffers go before the
      // huge-page pool.
      zn_file_buffers_release();
      zn_znp4_client_release_spares();
      zn_library_finalise();
    }
    if (stage >= 3) ot_reset();
    if (!hxlib_finalise()) HX_FAIL("Failed to finalize Halvex C library.");
  }
  mivo2_error_t rc = MIVO2_SUCCESS;
  if (g_internal_error_text[0] != '\0') {
    set_message_internal(message, "%s", g_internal_error_text);
    rc = MIVO2_ERROR_INTERNAL;
  } else {
    clear_message_internal(message);
  }
  // Cleared even when rc reports an internal error, because the teardown has run by now.
  // mivo2_finalize reads this flag to decide whether to close the trace.
  g_initialised = false;
  g_internal_error = false;
  return rc;
}

// Records the failure, logs it with a stack trace, calls the registered callback and aborts. It
// must not take the API mutex: an assertion can fire while this thread holds it, as with HX_FAIL
// in finalise_internal.
u64 assertion_handler_internal(const char* text) {
  g_internal_error = true;
  std::snprintf(g_internal_error_text, sizeof g_internal_error_text,
                "MIVO internal error: Assertion failure: %1s", text);
  low_log_printf(LOW_LOG_ASSERT, g_caller_name, "%s", g_internal_error_text);
  stacktrace trace;
  stacktrace_capture(&trace);
  stacktrace_log(&trace, LOW_LOG_ASSERT);
  // The callback is loaded before its argument, the reverse of the order in which registration
  // stores them, so a non-null callback is seen together with its own argument.
  const mivo2_assertion_callback_t callback = g_callback.load();
  if (callback != nullptr) {
    low_log_printf(LOW_LOG_ASSERT, g_caller_name, "Calling assertion handler function.");
    callback(g_callback_argument.load(), 0);
  }
  low_log_printf(LOW_LOG_ASSERT, g_caller_name, "Aborting.");
  as_clear_recursion_flag();
  std::abort();
}

// Runs initialisation steps 6 to 13 with the mutex held; `stage` receives
// the teardown stage of a failure.
mivo2_error_t initialise_libraries(char** message, u32* stage) {
  // With SIGPIPE ignored, writing to a closed connection returns an error and does not kill the
  // host process.
  ms_ignore_sigpipe();
  zn_quiet = 0;
  const u32 fail = g_fail_stage.load();
  // A simulated failure skips hxlib_initialise altogether, which fits stage 1, where teardown does
  // not call hxlib_finalise.
  if (fail == 1 || !(fail != 1 && hxlib_initialise())) {
    set_message_internal(message, "%s() failed: %s", "mivo2_initialize",
                         "Failed to initialize Halvex C library.");
    *stage = 1;
    return MIVO2_ERROR_INITIALIZATION;
  }
  usebanks_set_memory_limit(~0ull);
  if (!usebanks_set_reserve_size(kReserveBytes)) HX_FAIL("Unable to set reserve memory bank size.");
  u64 es = fail == 2 ? es_create(50000, "Huge page pool limit refused.") : huge_pool_set_limit(0);
  if (es != 0) {
    // The converted code is dropped on purpose: a failure of this step is reported as
    // MIVO2_ERROR_INITIALIZATION, and only the text tells the cause.
    mivo2_error_t ignored = 0;
    error_from_stack_internal(es, "mivo2_initialize", &ignored, message);
    *stage = 2;
    return MIVO2_ERROR_INITIALIZATION;
  }
  zn_object_types_register();
  // The library start builds the filter registrar and scanner through the
  // pair the filter framework installs.
  zn_filter_install_hooks();
  es = fail == 3 ? es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Library start refused.")
                 : zn_library_initialise();
  // The library may return a stack whose number means no failure. It has to be freed and treated
  // as 0, or a successful start would be reported as failed.
  if (es != 0 && es_code(es) == ZN_ERROR_NO_FAILURE) {
    es_free(es);
    es = 0;
  }
  if (es != 0) {
    mivo2_error_t rc = MIVO2_SUCCESS;
    // Unlike the pool step, this one returns the converted code, so the caller learns the specific
    // reason.
    error_from_stack_internal(es, "mivo2_initialize", &rc, message);
    *stage = 2;
    return rc;
  }
  // Set before the handle table exists, which other threads cannot observe because
  // mivo2_initialize holds the mutex. If the table fails, finalise_internal clears the flag again.
  g_initialised = true;
  g_handles = fail == 4 ? nullptr : hash_table_create(HASH_TABLE_LINEAR, 32, 8, 8);
  if (g_handles == nullptr) {
    *stage = 4;
    return MIVO2_ERROR_INITIALIZATION;
  }
  return MIVO2_SUCCESS;
}

// Holds the API mutex for a scope, so early returns release it too. Copying is deleted because a
// copy would unlock the mutex a second time.
class api_lock {
 public:
  api_lock() { hx_mutex_lock(mivo2_api_mutex()); }
  ~api_lock() { hx_mutex_unlock(mivo2_api_mutex()); }
  api_lock(const api_lock&) = delete;
  api_lock& operator=(const api_lock&) = delete;
};

}  // namespace

// ------------------------------------------------------------ the frame

hx_mutex* mivo2_api_mutex() {
  static hx_mutex mutex;
  static std::once_flag once;
  std::call_once(once, [] { hx_mutex_init(&mutex, "MIVO_API", HX_MUTEX_NO_LEVEL); });
  return &mutex;
}

// Reports a missing initialisation ahead of an earlier internal error. Reading the flags under the
// mutex makes a call wait for an initialisation or finalisation in progress. The function locks
// for itself, so its callers take the API mutex only afterwards.
mivo2_error_t check_entry_internal(const char* entry, char** message) {
  hx_mutex* m = mivo2_api_mutex();
  hx_mutex_lock(m);
  const bool initialised = g_initialised.load();
  hx_mutex_unlock(m);
  if (!initialised) {
    set_message_internal(message, "%1s() called when API uninitialized.", entry);
    return MIVO2_ERROR_NOT_INITIALIZED;
  }
  hx_mutex_lock(m);
  const bool internal_error = g_internal_error.load();
  hx_mutex_unlock(m);
  if (internal_error) {
    set_message_internal(
        message,
        "%1s() called when a previous MIVO API call caused an internal error or assertion "
        "failure.",
        entry);
    return MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR;
  }
  return MIVO2_SUCCESS;
}

// Callers hold the API mutex, which guards the descriptor. A successful finalisation ends its line
// with mivo2_finalize->RETURN:"Success"(0x0000000); code is ignored for ENTER lines.
void trace_internal(const char* entry, bool entering, mivo2_error_t code) {
  if (g_trace_fd < 0) return;
  char line[512];
  const unsigned long thread = static_cast<unsigned long>(pthread_self());
  const unsigned long clock = static_cast<unsigned long>(dt_monotonic_us());
  int n;
  if (entering) {
    n = std::snprintf(line, sizeof line, "%lu:%lu:%s<-ENTER\n", thread, clock, entry);
  } else {
    n = std::snprintf(line, sizeof line, "%lu:%lu:%s->RETURN:\"%s\"(0x%07X)\n", thread, clock,
                      entry, mivo2_get_error_string(code), code);
  }
  if (n <= 0) return;
  // snprintf returns the length the full line would have had. If that is 600, only the 511
  // characters present in the buffer are written, without the final newline.
  const u64 length = static_cast<u64>(n) < sizeof line ? static_cast<u64>(n) : sizeof line - 1;
  // One write per line: with O_APPEND each line lands whole.
  [[maybe_unused]] const ssize_t written = ::write(g_trace_fd, line, length);
}

mivo2_frame::mivo2_frame(const mivo2_entry& row, char** message) : row_(row), message_(message) {
  enter();
}

// Looks up the permitted flags by name; a name without a row gets none.
mivo2_frame::mivo2_frame(const char* entry, char** message)
    : row_{entry, mivo2_allowed_flags(entry)}, message_(message) {
  enter();
}

// A refused call returns before the ENTER line and before attaching exception state, so it has
// nothing to undo later.
void mivo2_frame::enter() {
  // Must precede the entry check, whose message would otherwise be able to free a text from an
  // earlier call that now belongs to the caller.
  message_call_begin();
  result_ = check_entry_internal(row_.name, message_);
  refused_ = result_ != MIVO2_SUCCESS;
  if (refused_) return;
  {
    // The lock covers just the trace line; the body of an entry runs without the API mutex, so
    // entries on different threads can overlap.
    api_lock lock;
    trace_internal(row_.name, true, 0);
  }
  // Attaches only when the thread has no exception state, and attached_ remembers that, so
  // finish() does not detach a state that someone else set up.
  if (!hx_thread_has_exception_state()) {
    hx_thread_attach_exception_state();
    attached_ = true;
  }
}

// Catches an entry left without finish(), for instance by an exception, so that its ENTER line
// still gets a RETURN and the exception state is detached.
mivo2_frame::~mivo2_frame() {
  if (!refused_ && !finished_) finish(MIVO2_ERROR_INTERNAL);
}

// The result may differ from rc, since an internal error overrides it, so an entry must return
// this value and not its own.
mivo2_error_t mivo2_frame::finish(mivo2_error_t rc) {
  finished_ = true;
  if (attached_) hx_thread_detach_exception_state();
  attached_ = false;
  api_lock lock;
  if (g_internal_error.load()) rc = MIVO2_ERROR_INTERNAL;
  trace_internal(row_.name, false, rc);
  return rc;
}

// Points into the shared buffer, whose content changes with the next mivo2_initialize.
const char* mivo2_caller_name() { return g_caller_name; }

// ------------------------------------------------------------ handles

bool mivo2_handle_table_add(const void* handle, const void* connect_info) {
  // The handle-table functions do not lock; the caller must hold the API mutex. Before
  // initialisation and after finalisation there is no table and nothing can be added.
  if (g_handles == nullptr) return false;
  // The address of the parameter is passed because the pointer value itself is the key, not the
  // object it points to.
  return hash_table_add(g_handles, &handle, &connect_info);
}

bool mivo2_handle_table_remove(const void* handle) {
  return g_handles != nullptr && hash_table_remove(g_handles, &handle);
}

bool mivo2_handle_table_contains(const void* handle) {
  return g_handles != nullptr && hash_table_lookup(g_handles, &handle) != nullptr;
}

// Atomic, so no mutex is needed. One add without its remove is enough to make finalisation return
// MIVO2_ERROR_HANDLES_ALLOCATED.
void mivo2_handle_count_add() { g_handle_count.fetch_add(1); }
void mivo2_handle_count_remove() { g_handle_count.fetch_sub(1); }
u32 mivo2_handle_count() { return g_handle_count.load(); }

void mivo2_testing_fail_stage(u32 stage) { g_fail_stage = stage; }
const char* mivo2_testing_caller_name() { return g_caller_name; }

// ------------------------------------------------------------ entries

extern "C" mivo2_error_t mivo2_initialize(const char* caller, char** message) {
  // Works without the frame, which would refuse an uninitialised API. The mutex is then held to
  // the end, so two threads cannot both initialise.
  message_call_begin();
  api_lock lock;
  copy_caller_name(caller);
  // Halvex takes the record once per process; the names are refreshed on
  // every call so that banners and log lines carry the newest caller name.
  zn_param_fill(&g_param);
  g_param.program_name = g_caller_name;
  g_param.log_ident = g_caller_name;
  hx_param_apply(&g_param);
  hx_identity_set(&g_param);
  if (g_initialised.load()) {
    // The internal error is tested first, because otherwise the caller would be told that the API
    // is merely initialised already and might go on using it.
    if (g_internal_error.load()) {
      set_message_internal(
          message,
          "%1s() called when a previous MIVO API call caused an internal error or assertion "
          "failure.",
          "mivo2_initialize");
      trace_internal("mivo2_initialize", false, MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR);
      return MIVO2_ERROR_PREVIOUS_INTERNAL_ERROR;
    }
    set_message_internal(message, "%s() called when API already initialized.", "mivo2_initialize");
    trace_internal("mivo2_initialize", false, MIVO2_ERROR_ALREADY_INITIALIZED);
    return MIVO2_ERROR_ALREADY_INITIALIZED;
  }
  // Installed before the libraries start, so that an assertion during their start already reaches
  // the handler.
  as_set_handler(assertion_handler_internal);
  trace_open();
  trace_internal("mivo2_initialize", true, 0);
  u32 stage = 0;
  const mivo2_error_t rc = initialise_libraries(message, &stage);
  if (rc != MIVO2_SUCCESS) {
    trace_internal("mivo2_initialize", false, rc);
    // NULL is passed for the message because finalisation would clear it and so free the text that
    // explains why initialisation failed.
    finalise_internal(nullptr, stage);
    trace_close();
    return rc;
  }
  clear_message_internal(message);
  trace_internal("mivo2_initialize", false, MIVO2_SUCCESS);
  return MIVO2_SUCCESS;
}

extern "C" mivo2_error_t mivo2_is_initialized() {
  message_call_begin();
  // Also returns the previous-internal-error code, so success means that entries are accepted and
  // not just that initialisation ran.
  return check_entry_internal("mivo2_is_initialized", nullptr);
}

extern "C" mivo2_error_t mivo2_finalize(char** message) {
  message_call_begin();
  // Comes before the lock, since the check takes the same mutex itself.
  const mivo2_error_t check = check_entry_internal("mivo2_finalize", message);
  if (check != MIVO2_SUCCESS) return check;
  api_lock lock;
  trace_internal("mivo2_finalize", true, 0);
  const mivo2_error_t rc = finalise_internal(message, 5);
  trace_internal("mivo2_finalize", false, rc);
  // A finalisation refused because of open handles leaves the API initialised, and the trace file
  // must then stay open for later calls.
  if (!g_initialised.load()) trace_close();
  return rc;
}

extern "C" const char* mivo2_get_version_string() {
  message_call_begin();
  // Only the uninitialised state is turned away; after an internal error the version can still be
  // read.
  if (check_entry_internal("mivo2_get_version_string", nullptr) == MIVO2_ERROR_NOT_INITIALIZED) {
    return "API uninitialized";
  }
  api_lock lock;
  rope* text = rope_create("");
  o_stream* stream = os_create();
  os_attach_rope(stream, text);
  zn_report_banner(stream, false);
  os_destroy(stream);
  std::memset(g_version, 0, sizeof g_version);
  // The text is copied into a static buffer, so the rope can go and the caller has nothing to
  // free. The next call overwrites the buffer.
  std::strncpy(g_version, rope_cstr(text), sizeof g_version - 1);
  rope_destroy(text);
  return g_version;
}

extern "C" mivo2_error_t mivo2_set_assertion_callback(mivo2_assertion_callback_t callback,
                                                      void* argument, uint64_t flags) {
  // This entry does not check for initialisation, so a callback can be registered early enough to
  // cover mivo2_initialize itself.
  if (flags != 0) return MIVO2_ERROR_INVALID_ARGUMENT;
  // One registration wins the claim; it stores the argument before it
  // publishes the callback, so the handler never pairs a callback with
  // another caller's argument.
  bool expected = false;
  // The exchange succeeds for one caller only; later ones get MIVO2_ERROR_ALREADY_CALLED, even if
  // the first registered NULL.
  if (!g_callback_claimed.compare_exchange_strong(expected, true)) {
    return MIVO2_ERROR_ALREADY_CALLED;
  }
  g_callback_argument.store(argument);
  g_callback.store(callback);
  return MIVO2_SUCCESS;
}

extern "C" mivo2_error_t mivo2_get_file_mtime(const char* filename, uint64_t* p_mtime,
                                              char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass()) return frame.result();
  // The pointers are tested here and not in pass(), which gives these messages their own wording
  // without the entry's name.
  if (filename == nullptr) {
    set_message_internal(message, "filename must not be NULL.");
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  if (p_mtime == nullptr) {
    set_message_internal(message, "p_mtime must not be NULL.");
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  u64 ctime = 0;
  u64 mtime = 0;
  u64 atime = 0;
  // The times go into locals first, so *p_mtime keeps its old value when the file cannot be
  // examined.
  if (!file_get_times(filename, true, &ctime, &mtime, &atime)) {
    set_message_internal(message, "Cannot stat file \"%s\".", filename);
    return frame.finish(MIVO2_ERROR_FILE_IO);
  }
  *p_mtime = mtime;
  return frame.finish(MIVO2_SUCCESS);
}
