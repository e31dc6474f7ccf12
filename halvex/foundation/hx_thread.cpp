/*
 * Wraps POSIX threads, thread keys and a thread-local exception record in structures that carry a
 * marker word at each end. Creation formats and checks the name, fills the object and hands it to
 * pthread_create; the new thread enters at start_routine, which attaches the exception record,
 * runs the body and ends the process if an exception escapes. The object stays valid after the
 * body ends and is freed by hx_thread_join. The package count and the main-thread id are
 * process-wide and not atomic, so initialisation and finalisation belong on one thread.
 */
#include "halvex/foundation/hx_thread.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"

namespace {

// Package state; changed by library initialisation on one thread.
u64 package_count = 0;
// Guards main_thread, which is a plain variable: the id is written first and the flag stored with
// release, so a thread that loads true with acquire also sees the id.
std::atomic<bool> main_recorded{false};
pthread_t main_thread;

// Every thread's own exception state. Zero-initialised and trivially
// destructible: threads need no clean-up when they or the library go away.
thread_local hx_exception_state thread_state;

bool legal_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Reports what escaped a thread body and ends the process: nothing above the
// start routine could handle it.
[[noreturn]] void escaped(const hx_thread* t, const char* what) {
  as_report_failure(__FILE__, "", __LINE__, "Unhandled exception in thread '%s': %s", t->name,
                    what);
  std::abort();
}

void* start_routine(void* p) {
  hx_thread* t = static_cast<hx_thread*>(p);
  // Done before the body runs, so that a raise inside it finds a valid record with no context.
  hx_thread_attach_exception_state();
  // PR_SET_NAME names the calling thread, so this has to run here and not in the creator. A
  // refusal is only logged and the body still runs.
  if (prctl(PR_SET_NAME, t->name, 0, 0, 0) != 0)
    low_log_printf(LOW_LOG_WARNING, nullptr, "Could not set thread 0x%lx name to '%s' - %s",
                   static_cast<unsigned long>(pthread_self()), t->name, hx_errno_text(errno));
  // pthread_exit unwinds through here as an exception of no standard type,
  // so nothing catches every type: anything not named below ends in
  // std::terminate, which ends the process as well.
  try {
    t->function(t->argument);
  } catch (const hx::Raised& raised) {
    // Stored in the thread's record first, because _exabort is passed only a fixed text and not
    // the id.
    _exstate()->exception_id = reinterpret_cast<u64>(raised.id);
    _exabort("_exrai: Unhandled exception.\n");
  } catch (hx::ErrorStack& e) {
    escaped(t, e.es() ? es_text(e.es(), ES_LAYOUT_LINE) : "error stack");
  } catch (const std::exception& e) {
    escaped(t, e.what());
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------ threads

hx_thread* hx_thread_vcreate(u64 stack_size, hx_thread_fn fn, void* arg, const char* name_format,
                             va_list args) {
  // The name is checked before anything is taken, so a failed check leaves
  // nothing behind.
  char name[HX_THREAD_NAME_SIZE] = {};
  // The buffer bounds the result to 15 characters and a terminator: "blocklet_extractor" becomes
  // "blocklet_extrac". With a NULL format the zeroed buffer stays the empty name.
  if (name_format != nullptr) std::vsnprintf(name, sizeof name, name_format, args);
  // Looks at the name after the cut, so characters past the fifteenth are not checked.
  for (const char* c = name; *c; ++c)
    if (!legal_name_char(*c)) HX_FAIL("Illegal characters in thread name: '%s'.", name);

  hx_thread* t = static_cast<hx_thread*>(mb_allocate(sizeof(hx_thread)));
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->name, name, sizeof name);
  // Name, function and argument must be in place before pthread_create, since the new thread may
  // read them before that call returns.
  t->mag1 = HX_THREAD_MAG1;
  t->function = fn;
  t->argument = arg;
  t->mag2 = HX_THREAD_MAG2;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    mb_free(t);
    return nullptr;
  }
  // Refuses sizes below the system's minimum, 16 bytes for example. The attributes and the object
  // are released again before NULL is returned.
  if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    mb_free(t);
    return nullptr;
  }
  // The new thread may run before id is stored here, which is why start_routine asks
  // pthread_self() and does not read t->id.
  const int created = pthread_create(&t->id, &attr, start_routine, t);
  // Comes before the result is examined, so the attributes are released whether or not the thread
  // was created.
  if (pthread_attr_destroy(&attr) != 0) HX_FAIL("Failed to destroy thread attributes.");
  if (created != 0) {
    mb_free(t);
    return nullptr;
  }
  hx_thread_check(t);
  return t;
}

hx_thread* hx_thread_create_with_stack(u64 stack_size, hx_thread_fn fn, void* arg,
                                       const char* name_format, ...) {
  va_list args;
  va_start(args, name_format);
  hx_thread* t = hx_thread_vcreate(stack_size, fn, arg, name_format, args);
  va_end(args);
  return t;
}

hx_thread* hx_thread_create(hx_thread_fn fn, void* arg, const char* name_format, ...) {
  va_list args;
  va_start(args, name_format);
  hx_thread* t = hx_thread_vcreate(HX_THREAD_DEFAULT_STACK, fn, arg, name_format, args);
  va_end(args);
  return t;
}

bool hx_thread_check(const hx_thread* t) {
  if (!HX_GUARD_CHECK(t, HX_THREAD_MAG1, HX_THREAD_MAG2, "Thread is NULL!", "Mag1 failed.",
                      "Mag2 failed."))
    return false;
  return true;
}

void hx_thread_join(hx_thread* t) {
  if (!hx_thread_check(t)) return;
  if (pthread_join(t->id, nullptr) != 0) HX_FAIL("pthread_join() failed.");
  // Inverted before the free, so the object no longer passes hx_thread_check.
  t->mag1 = ~HX_THREAD_MAG1;
  t->mag2 = ~HX_THREAD_MAG2;
  mb_free(t);
}

void hx_thread_exit() {
  // Must come first, as pthread_exit does not return.
  hx_thread_detach_exception_state();
  pthread_exit(nullptr);
}

pthread_t hx_thread_self() { return pthread_self(); }

bool hx_thread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

bool hx_thread_is_main() {
  // Asking can write: with no record yet, the caller becomes the main thread, and stays so until a
  // first package initialisation overwrites the id.
  if (!main_recorded.load(std::memory_order_acquire)) {
    main_thread = pthread_self();
    main_recorded.store(true, std::memory_order_release);
    return true;
  }
  return pthread_equal(main_thread, pthread_self()) != 0;
}

void hx_thread_block_signals() {
  sigset_t set;
  sigfillset(&set);
  // SIG_BLOCK only adds to the mask, so SIGPROF keeps the state it had and is not unblocked here.
  // Threads created afterwards inherit the mask.
  sigdelset(&set, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void hx_thread_set_priority(hx_thread* t, u64 level) {
  if (level > 2) {
    HX_FAIL("Unknown thread priority.");
    return;
  }
  if (!hx_thread_check(t)) return;
  int policy;
  struct sched_param param;
  if (pthread_getschedparam(t->id, &policy, &param) != 0) return;
  // The range depends on the policy. On Linux SCHED_FIFO spans 1 to 99, so level 1 gives (1 + 99)
  // / 2 = 50; SCHED_OTHER spans 0 to 0, so all three levels give 0.
  const int lo = sched_get_priority_min(policy);
  const int hi = sched_get_priority_max(policy);
  param.sched_priority = level == 0 ? lo : level == 1 ? (lo + hi) / 2 : hi;
  (void)pthread_setschedparam(t->id, policy, &param);
}

void hx_thread_once(pthread_once_t* once, void (*init)(void)) {
  if (once == nullptr) {
    HX_FAIL("NULL");
    return;
  }
  // Concurrent callers wait in pthread_once until init has finished, so its results are ready when
  // this returns.
  if (pthread_once(once, init) != 0) HX_FAIL("Once only initialisation failed");
}

const char* hx_thread_get_name(hx_thread* t) {
  hx_thread_check(t);
  // Points into the object, so the text is valid only until the thread is joined.
  return t->name;
}

pthread_t hx_thread_get_id(hx_thread* t) {
  hx_thread_check(t);
  return t->id;
}

void hx_thread_package_initialise() {
  if (package_count == 0) {
    main_thread = pthread_self();
    main_recorded.store(true, std::memory_order_release);
  }
  // Stops the count from wrapping to 0, which would make the next call look like the first and
  // replace the main thread.
  if (package_count == ~u64{0}) {
    HX_FAIL("Thread pkg init count overflow.");
    return;
  }
  ++package_count;
}

void hx_thread_package_finalise() {
  if (package_count == 0) {
    HX_FAIL("Thread pkg init unmatched with finalise.");
    return;
  }
  // The last finalise drops the record; the next initialisation or hx_thread_is_main call sets a
  // new one.
  if (--package_count == 0) main_recorded.store(false, std::memory_order_release);
}

// ------------------------------------------------------------ exception state

void hx_thread_attach_exception_state() {
  hx_exception_state* s = &thread_state;
  // A valid record is left alone, so attaching again inside a guarded region keeps its context
  // chain.
  if (hx_guard_valid(s, HX_EXCEPTION_STATE_MAG1, HX_EXCEPTION_STATE_MAG2)) return;
  s->mag1 = HX_EXCEPTION_STATE_MAG1;
  s->context = nullptr;
  s->exception_id = 0;
  s->exception_info = 0;
  s->mag2 = HX_EXCEPTION_STATE_MAG2;
}

void hx_thread_detach_exception_state() {
  hx_exception_state* s = &thread_state;
  // Fails for a record never attached (all zero) and for one already detached, so repeated calls
  // do nothing. exception_id keeps its value until the next attach clears it.
  if (s->mag1 != HX_EXCEPTION_STATE_MAG1) return;
  s->mag1 = ~HX_EXCEPTION_STATE_MAG1;
  s->mag2 = ~HX_EXCEPTION_STATE_MAG2;
  s->context = nullptr;
}

bool hx_thread_has_exception_state() {
  const hx_exception_state* s = &thread_state;
  return hx_guard_valid(s, HX_EXCEPTION_STATE_MAG1, HX_EXCEPTION_STATE_MAG2);
}

hx_exception_state* hx_thread_get_exception_state() {
  hx_thread_attach_exception_state();
  // The address is thread-local storage: it must not be used once this thread has ended.
  return &thread_state;
}

// ------------------------------------------------------------ thread keys

hx_thread_key* hx_thread_key_create(void (*destructor)(void*)) {
  if (destructor != nullptr) HX_FAIL("Destructor function pointer not implemented.");
  hx_thread_key* k = static_cast<hx_thread_key*>(mb_allocate(sizeof(hx_thread_key)));
  k->mag1 = HX_THREAD_KEY_MAG1;
  k->mag2 = HX_THREAD_KEY_MAG2;
  if (pthread_key_create(&k->key, nullptr) != 0) {
    k->mag1 = ~HX_THREAD_KEY_MAG1;
    k->mag2 = ~HX_THREAD_KEY_MAG2;
    mb_free(k);
    HX_FAIL("Key creation failed");
    return nullptr;
  }
  return k;
}

bool hx_thread_key_check(const hx_thread_key* k) {
  if (!HX_GUARD_CHECK(k, HX_THREAD_KEY_MAG1, HX_THREAD_KEY_MAG2, "Key is NULL!", "Mag1 failed.",
                      "Mag2 failed."))
    return false;
  return true;
}

void hx_thread_key_set(hx_thread_key* k, void* value) {
  if (!hx_thread_key_check(k)) return;
  if (pthread_setspecific(k->key, value) != 0) HX_FAIL("Key set failed");
}

void* hx_thread_key_get(hx_thread_key* k) {
  if (k == nullptr) {
    HX_FAIL("Key is NULL! Please check thread package initialization.");
    return nullptr;
  }
  // NULL can mean that nothing was set on this thread or that NULL itself was stored.
  return pthread_getspecific(k->key);
}

void hx_thread_key_delete(hx_thread_key* k) {
  if (!hx_thread_key_check(k)) return;
  // pthread_key_delete runs no clean-up on stored values; whatever they point to remains the
  // callers' to release.
  if (pthread_key_delete(k->key) != 0) HX_FAIL("Key deletion failed");
  k->mag1 = ~HX_THREAD_KEY_MAG1;
  k->mag2 = ~HX_THREAD_KEY_MAG2;
  mb_free(k);
}
