// The named mutex, the one exclusive lock of Halvex and the block store.
//
// An hx_mutex wraps one process-private POSIX mutex of the error-checking
// type and carries a name that its failure messages quote ("(null)" for a
// NULL name). Every failure of the underlying calls is a programming error
// and is reported through the assertion reporter; nothing is returned as an
// error. Because the type is error-checking, a thread that locks a mutex it
// already holds, or unlocks one it does not hold, fails loudly instead of
// hanging or corrupting the lock.
//
// Embedded: hx_mutex_init ... hx_mutex_finalise (the memory stays the
// caller's). Allocated: hx_mutex_create* ... hx_mutex_destroy.
// The lock level is a rank in the lock hierarchy (0x7FFFFFFF: none); it is
// accepted and not used: the ranks are not monotone on every path. In debug
// and test builds the lock-order checker (hx_mutex_order.h) watches the
// orders in which named mutexes are actually taken instead.
//
// Lock, trylock and unlock do not test the guard words (they are one system
// call each); the guard words serve hx_mutex_is_valid, the object dump and
// the check functions of the objects that embed a mutex.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_H
#define HALVEX_FOUNDATION_HX_MUTEX_H

#include <pthread.h>

#include <cstdarg>

#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_MUTEX_MAG1 = 0xBBF47218;
inline constexpr u32 HX_MUTEX_MAG2 = 0xC3F4E2D3;
inline constexpr u32 HX_MUTEX_NO_LEVEL = 0x7FFFFFFF;

struct hx_mutex {
  u32 mag1;                  // HX_MUTEX_MAG1 while usable
  u8 name_owned;             // the mutex frees `name` when destroyed
  u32 order_node;            // the lock-order checker's node of `name` (0: not yet known)
  const char* name;          // not copied; may be NULL
  pthread_mutex_t mutex;     // error-checking, process-private
  pthread_mutexattr_t attr;  // lives as long as `mutex`
  u32 mag2;                  // HX_MUTEX_MAG2 while usable
};

// Sets up an embedded mutex; `name` is not owned and must outlive it.
void hx_mutex_init(hx_mutex* m, const char* name, u32 level);
// Allocates and sets up a mutex. With name_owned, `name` must come from the
// library allocator (mb_allocate / mb_strdup) and is freed with the mutex.
hx_mutex* hx_mutex_create(const char* name, bool name_owned, u32 level);
// As hx_mutex_create with a formatted name that the mutex owns.
hx_mutex* hx_mutex_create_printf(u32 level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
hx_mutex* hx_mutex_create_vprintf(u32 level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Blocks until the calling thread holds m. A relock by the holder asserts
// "Deadlock detected in mutex %s (errno=%d).".
void hx_mutex_lock(hx_mutex* m);
// True when taken, false when busy (or already held by the caller); never
// blocks.
bool hx_mutex_trylock(hx_mutex* m);
// Releases m; an unlock by a thread that does not hold it asserts "Error
// unlocking mutex %s (errno=%d).".
void hx_mutex_unlock(hx_mutex* m);

// Ends an embedded mutex; it must be unlocked and no longer used.
void hx_mutex_finalise(hx_mutex* m);
// Finalises, frees an owned name, frees the object.
void hx_mutex_destroy(hx_mutex* m);

bool hx_mutex_is_valid(const hx_mutex* m);
const char* hx_mutex_get_name(const hx_mutex* m);
// Placed by callers to document the lock state they require; no effect.
inline void hx_mutex_assert_locked(hx_mutex*) {}
inline void hx_mutex_assert_unlocked(hx_mutex*) {}

// Package count, called by the staged library initialisation.
bool hx_mutex_package_initialise();
void hx_mutex_package_finalise();

// Object-table dump of kind "mutex": appends "   \"<name>\"\n".
void hx_mutex_ot_dump(const void* object, char* text);

namespace hx {

// A named mutex owned by a class. Not copyable or movable: the embedded
// mutex must stay at its address.
class Mutex {
 public:
  Mutex(u32 level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { hx_mutex_lock(&mutex_); }
  bool try_lock() { return hx_mutex_trylock(&mutex_); }
  void unlock() { hx_mutex_unlock(&mutex_); }
  hx_mutex* get() { return &mutex_; }
  const char* name() const { return name_.c_str(); }

 private:
  String name_;     // the mutex's name; its text never moves
  hx_mutex mutex_;  // named by name_
};

// Holds a mutex for the scope it lives in.
class MutexLocker {
 public:
  explicit MutexLocker(hx_mutex* m) : m_(m) { hx_mutex_lock(m_); }
  ~MutexLocker() { hx_mutex_unlock(m_); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  hx_mutex* m_;
};

}  // namespace hx

#endif
