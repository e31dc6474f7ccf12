/*
 * Holds a fixed number of mutexes in one allocated block and locks them by index. Every access
 * goes through at(), which checks the bounds, while the guard words are tested by check(), which
 * the destructor runs first.
 */
#include "halvex/foundation/hx_mutex_array.h"

#include <new>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace hx {

MutexArray::MutexArray(u64 count, u32 level, const char* name)
    : mag1_(HX_MUTEX_ARRAY_MAG1), count_(count), mutexes_(nullptr), mag2_(HX_MUTEX_ARRAY_MAG2) {
  HX_ASSERT(count > 0, "Mutex array must hold at least one mutex.");
  // hx::Mutex can neither be copied nor moved, so the array is raw storage
  // with each mutex built in place.
  mutexes_ = static_cast<Mutex*>(mb_allocate(count * sizeof(Mutex)));
  // Passing the name through "%s" keeps a percent sign in it from being read as a format.
  for (u64 i = 0; i < count; i++) new (&mutexes_[i]) Mutex(level, "%s", name);
}

MutexArray::~MutexArray() {
  check();
  // Destroyed by hand, last first, because mb_free releases only the storage.
  for (u64 i = count_; i > 0; i--) mutexes_[i - 1].~Mutex();
  mb_free(mutexes_);
  mutexes_ = nullptr;
  // Inverted guard words make a later check() fail.
  mag1_ = ~HX_MUTEX_ARRAY_MAG1;
  mag2_ = ~HX_MUTEX_ARRAY_MAG2;
}

void MutexArray::check() const {
  HX_ASSERT(mag1_ == HX_MUTEX_ARRAY_MAG1, "Mutex array mag1.");
  HX_ASSERT(mag2_ == HX_MUTEX_ARRAY_MAG2, "Mutex array mag2.");
}

Mutex& MutexArray::at(u64 index) {
  HX_ASSERT(index < count_, "Array index out of bounds.");
  return mutexes_[index];
}

void MutexArray::lock(u64 index) { at(index).lock(); }

bool MutexArray::try_lock(u64 index) { return at(index).try_lock(); }

void MutexArray::unlock(u64 index) { at(index).unlock(); }

}  // namespace hx
