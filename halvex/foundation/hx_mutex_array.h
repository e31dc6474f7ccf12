// A fixed array of named mutexes, locked one index at a time.
//
// Structures that guard many small pieces of state (the slots of a hash
// table) with a bounded number of locks use one array and map each piece to
// an index. The array does not know what the indices mean; the order in
// which several are taken is the caller's affair (hx::RangeLock takes them
// in ascending order).
//
// Misuse asserts: an index at or beyond the count, "Array index out of
// bounds."; damaged guard words, "Mutex array mag1." / "Mutex array mag2.".
// The mutexes themselves are hx::Mutex (error-checking: a relock by the
// holder or an unlock by another thread asserts in hx_mutex).
//
// Thread safety: lock, try_lock and unlock may be called from any thread at
// once; construction and destruction are not concurrent with anything.
#ifndef HALVEX_FOUNDATION_HX_MUTEX_ARRAY_H
#define HALVEX_FOUNDATION_HX_MUTEX_ARRAY_H

#include "halvex/foundation/hx_mutex.h"
#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_MUTEX_ARRAY_MAG1 = 0x6C876E1B;
inline constexpr u32 HX_MUTEX_ARRAY_MAG2 = 0x21729DB6;

namespace hx {

class MutexArray {
 public:
  // `count` mutexes (at least 1), each named `name` at lock level `level`.
  MutexArray(u64 count, u32 level, const char* name);
  // Every mutex must be unlocked. Stores the complements of the guard words.
  ~MutexArray();
  MutexArray(const MutexArray&) = delete;
  MutexArray& operator=(const MutexArray&) = delete;

  void lock(u64 index);
  // True when taken; never blocks.
  bool try_lock(u64 index);
  void unlock(u64 index);
  u64 size() const { return count_; }
  // Asserts the guard words.
  void check() const;

 private:
  Mutex& at(u64 index);

  u32 mag1_;        // HX_MUTEX_ARRAY_MAG1 while alive
  u64 count_;       // mutexes in mutexes_
  Mutex* mutexes_;  // count_ constructed in place (mb_allocate)
  u32 mag2_;        // HX_MUTEX_ARRAY_MAG2 while alive
};

}  // namespace hx

#endif
