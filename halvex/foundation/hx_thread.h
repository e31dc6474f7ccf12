// Threads, thread keys and the per-thread exception state.
//
// Every thread the libraries start is an hx_thread: a POSIX thread with a
// validated name of at most 15 characters from [A-Za-z0-9_] (also given to
// the kernel), a chosen stack size (512 KiB by default) and its own
// exception state. Each created thread is joined exactly once
// (hx_thread_join frees the object); there are no detached threads.
//
// Boundary: nothing may leave a thread function. An exception raised with
// _exrai that no context handles, an hx::ErrorStack or a standard exception
// is reported through the assertion reporter and ends the process; any
// other type ends it through std::terminate.
//
// Exception state: every thread, whether the library started it or not, has
// its own record (thread-local, trivially destructible, so unloading the
// library with threads alive is safe). Threads never share one, so a raise
// can never reach another thread's contexts.
//
// Thread safety: creation, join and the key operations may be called from
// any thread; each hx_thread is joined by one thread only. The package count
// and main-thread record are changed by library initialisation on one
// thread.
#ifndef HALVEX_FOUNDATION_HX_THREAD_H
#define HALVEX_FOUNDATION_HX_THREAD_H

#include <pthread.h>

#include <cstdarg>

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_THREAD_MAG1 = 0x45DFE1B3;
inline constexpr u32 HX_THREAD_MAG2 = 0x56DF31A5;
inline constexpr u32 HX_THREAD_KEY_MAG1 = 0xD4BFAD78;
inline constexpr u32 HX_THREAD_KEY_MAG2 = 0xE4FEDC11;
inline constexpr u32 HX_EXCEPTION_STATE_MAG1 = 0xBCE321AC;
inline constexpr u32 HX_EXCEPTION_STATE_MAG2 = 0xDA583F0A;
inline constexpr u64 HX_THREAD_DEFAULT_STACK = 0x80000;  // 512 KiB
inline constexpr u64 HX_THREAD_NAME_SIZE = 16;

typedef void (*hx_thread_fn)(void* arg);

// A library thread (object kind "thread").
struct hx_thread {
  u32 mag1;                        // HX_THREAD_MAG1
  pthread_t id;                    // POSIX thread id
  char name[HX_THREAD_NAME_SIZE];  // at most 15 characters
  hx_thread_fn function;           // the thread's body
  void* argument;                  // passed to function
  u32 mag2;                        // HX_THREAD_MAG2
};

struct hx_exception_context;

// A thread's exception state (object kind "exception state"): the top of its
// stack of exception contexts and the last raise.
struct hx_exception_state {
  u32 mag1;                       // HX_EXCEPTION_STATE_MAG1 while attached
  hx_exception_context* context;  // innermost active context, NULL when none
  u64 exception_id;               // address of the last raised id's text
  u64 exception_info;             // printed by the abort report; always 0
  u32 mag2;                       // HX_EXCEPTION_STATE_MAG2 while attached
};

// A thread-specific key (object kind "thread key").
struct hx_thread_key {
  u32 mag1;  // HX_THREAD_KEY_MAG1
  pthread_key_t key;
  u32 mag2;  // HX_THREAD_KEY_MAG2
};

// ------------------------------------------------------------ threads

// Creates and starts a thread running fn(arg). The name is a printf format
// (callers passing a plain name must not put '%' in it); the result is cut
// to 15 characters, and each character outside [A-Za-z0-9_] asserts
// "Illegal characters in thread name: '%s'.". A NULL format gives the empty
// name. Returns NULL, with nothing left behind, when the system refuses (bad
// stack size, no resources).
hx_thread* hx_thread_vcreate(u64 stack_size, hx_thread_fn fn, void* arg, const char* name_format,
                             va_list args) __attribute__((format(printf, 4, 0)));
hx_thread* hx_thread_create_with_stack(u64 stack_size, hx_thread_fn fn, void* arg,
                                       const char* name_format, ...)
    __attribute__((format(printf, 4, 5)));
// With a stack of HX_THREAD_DEFAULT_STACK bytes.
hx_thread* hx_thread_create(hx_thread_fn fn, void* arg, const char* name_format, ...)
    __attribute__((format(printf, 3, 4)));
// Waits for the thread to end and frees the object. A failure of
// pthread_join asserts "pthread_join() failed.".
void hx_thread_join(hx_thread* t);
// Ends the calling thread: detaches its exception state, then pthread_exit.
[[noreturn]] void hx_thread_exit();
pthread_t hx_thread_self();
bool hx_thread_equal(pthread_t a, pthread_t b);
// True in the main thread: the thread that initialised the package, or else
// the first thread that asked.
bool hx_thread_is_main();
// Blocks every signal but SIGPROF in the calling thread.
void hx_thread_block_signals();
// 0 minimum, 1 mid-point, 2 maximum priority of the thread's policy; above 2
// asserts "Unknown thread priority.". Refusals of the system are ignored.
void hx_thread_set_priority(hx_thread* t, u64 level);
// pthread_once; NULL asserts "NULL", a failure "Once only initialisation
// failed".
void hx_thread_once(pthread_once_t* once, void (*init)(void));
const char* hx_thread_get_name(hx_thread* t);
pthread_t hx_thread_get_id(hx_thread* t);
// Asserts "Thread is NULL!", "Mag1 failed.", "Mag2 failed.".
bool hx_thread_check(const hx_thread* t);

// Counted; the first initialisation records the calling thread as the main
// thread. An unmatched finalise asserts "Thread pkg init unmatched with
// finalise.".
void hx_thread_package_initialise();
void hx_thread_package_finalise();

// ------------------------------------------------------------ exception state

// Gives the calling thread a fresh record (no context) unless it has one.
void hx_thread_attach_exception_state();
// Invalidates the calling thread's record, if any.
void hx_thread_detach_exception_state();
// True when the calling thread has a record attached (attaches nothing).
bool hx_thread_has_exception_state();
// The calling thread's own record (attached on first use).
hx_exception_state* hx_thread_get_exception_state();

// ------------------------------------------------------------ thread keys

// `destructor` must be NULL ("Destructor function pointer not
// implemented."). A refusal of the system asserts "Key creation failed".
hx_thread_key* hx_thread_key_create(void (*destructor)(void*));
void hx_thread_key_set(hx_thread_key* k, void* value);
// NULL when never set on this thread.
void* hx_thread_key_get(hx_thread_key* k);
void hx_thread_key_delete(hx_thread_key* k);
// Asserts "Key is NULL!", "Mag1 failed.", "Mag2 failed.".
bool hx_thread_key_check(const hx_thread_key* k);

#endif
