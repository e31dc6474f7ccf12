#include "halvex/foundation/hx_range_lock.h"

#include "halvex/foundation/hx_assert.h"

namespace hx {

RangeLock::RangeLock(MutexArray* mutexes, u64 size, u32 shift)
    : mutexes_(mutexes),
      size_(size),
      shift_(shift),
      held_(false),
      wrapped_(false),
      first_(0),
      last_(0),
      low_last_(0),
      high_held_(false),
      high_first_(0),
      highest_(0) {
  HX_ASSERT(size > 0, "Range lock space size must be more than zero.");
  HX_ASSERT(mutexes != nullptr, "Mutex array is NULL.");
  mutexes_->check();
  HX_ASSERT(((size - 1) >> shift) < mutexes_->size(), "Array index out of bounds.");
}

RangeLock::~RangeLock() { release(); }

// The one place a mutex is taken: ascending order is what keeps threads
// that share the array free of deadlock, so a lower index is refused even
// when it would not block today.
void RangeLock::lock_mutex(u64 index) {
  if (held_) HX_ASSERT(index > highest_, "Lock order violation.");
  mutexes_->lock(index);
  highest_ = index;
}

// Takes the mutexes after low_last_ up to `index` (those not yet held).
void RangeLock::lock_up_to(u64 index) {
  for (u64 m = low_last_ + 1; m <= index; m++) {
    lock_mutex(m);
    low_last_ = m;
  }
}

void RangeLock::acquire(u64 point) {
  HX_ASSERT(!held_, "Must not hold any locks.");
  HX_ASSERT(point < size_, "Point must be within range.");
  const u64 m = mutex_of(point);
  lock_mutex(m);
  held_ = true;
  wrapped_ = false;
  high_held_ = false;
  first_ = point;
  last_ = point;
  low_last_ = m;
}

void RangeLock::acquire_all() {
  acquire(0);
  if (size_ > 1) extend(1, size_ - 1);
}

void RangeLock::extend(u64 first, u64 last) {
  HX_ASSERT(held_, "Can only \"extend\" if we already hold locks.");
  HX_ASSERT(!wrapped_, "Cannot extend the range of a wrapped guard.");
  HX_ASSERT(first <= last, "Range must not wrap.");
  HX_ASSERT(last < size_, "Range out of bounds.");
  HX_ASSERT(first == last_ + 1 || (first_ > 0 && last == first_ - 1),
            "Range must be adjacent existing locked range.");
  if (first == last_ + 1) {
    lock_up_to(mutex_of(last));
    last_ = last;
  } else if (last + 1 == first_) {
    // Growing downward may only use the mutex of the current first point:
    // anything lower would be taken after a higher one.
    HX_ASSERT(mutex_of(first) == mutex_of(first_), "Lock order violation.");
    first_ = first;
  } else {
    HX_FAIL("Not an adjacent range?");
  }
}

void RangeLock::wrap(u64 first) {
  HX_ASSERT(held_, "Can only \"extend\" if we already hold locks.");
  HX_ASSERT(!wrapped_, "Cannot extend the range of a wrapped guard.");
  HX_ASSERT(first < size_, "Range out of bounds.");
  HX_ASSERT(first_ == 0 && first > last_, "Range must be adjacent existing locked range.");
  const u64 top = mutex_of(size_ - 1);
  const u64 from = mutex_of(first) > low_last_ ? mutex_of(first) : low_last_ + 1;
  for (u64 m = from; m <= top; m++) {
    lock_mutex(m);
    if (!high_held_) {
      high_held_ = true;
      high_first_ = m;
    }
  }
  wrapped_ = true;
  first_ = first;
}

void RangeLock::release() {
  if (!held_) return;
  for (u64 m = mutex_of(wrapped_ ? 0 : first_); m <= low_last_; m++) mutexes_->unlock(m);
  if (high_held_) {
    const u64 top = mutex_of(size_ - 1);
    for (u64 m = high_first_; m <= top; m++) mutexes_->unlock(m);
  }
  held_ = false;
  wrapped_ = false;
  high_held_ = false;
}

bool RangeLock::covers(u64 point) const {
  if (!held_ || point >= size_) return false;
  const u64 m = mutex_of(point);
  const u64 low_first = wrapped_ ? 0 : mutex_of(first_);
  if (m >= low_first && m <= low_last_) return true;
  return high_held_ && m >= high_first_;
}

}  // namespace hx
