// A held range of points of a circular space, guarded by a mutex array.
//
// The space has `size` points (slot indices of a table, say); point p is
// guarded by mutex p >> shift of an hx::MutexArray. A RangeLock is the set
// of mutexes one operation holds, written as a range of points {first,
// last}: empty when nothing is held, [first, last] when first <= last, and
// once wrapped, [first, size - 1] followed by [0, last].
//
// Deadlock freedom comes from one rule: mutexes are taken in ascending
// index order only. The range therefore grows only upward (extend) by an
// adjacent range, and the one way to cover the top of the space together
// with its bottom is to hold the bottom first and then wrap downward across
// the end (wrap), which takes only mutexes above those held. A caller whose
// walk passes the end of the space releases everything and starts again
// at point 0.
//
// Every broken rule is a fatal assertion: "Range lock space size must be
// more than zero.", "Point must be within range.", "Must not hold any
// locks." (acquire while holding), "Can only \"extend\" if we already hold
// locks.", "Cannot extend the range of a wrapped guard.", "Range must not
// wrap." (first > last), "Range out of bounds.", "Range must be adjacent
// existing locked range.", "Lock order violation." (a mutex below one
// held), "Array index out of bounds." (the mutex array too small for the
// space).
//
// Thread safety: one RangeLock belongs to one thread; many threads use
// their own RangeLocks over one shared MutexArray.
#ifndef HALVEX_FOUNDATION_HX_RANGE_LOCK_H
#define HALVEX_FOUNDATION_HX_RANGE_LOCK_H

#include "halvex/foundation/hx_mutex_array.h"
#include "halvex/foundation/hx_types.h"

namespace hx {

class RangeLock {
 public:
  // REQUIRES: `mutexes` outlives the lock.
  RangeLock(MutexArray* mutexes, u64 size, u32 shift);
  // Releases what is still held.
  ~RangeLock();
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  // Takes the mutex of `point`; the range becomes [point, point].
  void acquire(u64 point);
  // Takes the whole space: [0, size - 1].
  void acquire_all();
  // Grows the held range upward by [first, last] (first = last held + 1),
  // taking the mutexes not yet held in ascending order. A downward
  // extension is allowed only while it needs no new mutex.
  void extend(u64 first, u64 last);
  // REQUIRES: the range is [0, e] and first > e. Covers [first, size - 1]
  // as well, taking the mutexes above those held; the range is then the
  // wrapped {first, e} (the whole space when first = e + 1).
  void wrap(u64 first);
  // Unlocks every held mutex; nothing held is fine.
  void release();

  bool held() const { return held_; }
  bool wrapped() const { return wrapped_; }
  u64 first() const { return first_; }
  u64 last() const { return last_; }
  u64 mutex_of(u64 point) const { return point >> shift_; }
  // True when the mutex of `point` is held by this lock.
  bool covers(u64 point) const;

 private:
  void lock_mutex(u64 index);
  void lock_up_to(u64 index);

  MutexArray* mutexes_;  // not owned
  u64 size_;             // points in the space
  u32 shift_;            // point >> shift_ = its mutex
  bool held_;            // a range is held
  bool wrapped_;         // the range runs over the end of the space
  u64 first_;            // first point of the range (when held_)
  u64 last_;             // last point of the range (when held_)
  u64 low_last_;         // highest mutex held of the run from first_ (or from 0 when wrapped)
  bool high_held_;       // wrapped: mutexes high_first_ .. top held too
  u64 high_first_;       // wrapped: first mutex of the upper part
  u64 highest_;          // highest mutex held (when held_)
};

}  // namespace hx

#endif
