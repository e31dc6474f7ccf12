// The registration of a test's fake behind a test seam: a seam header
// (the cluster view's, the matcher's, the store floor's and the
// deletion's) asks here whether a test registered a fake of its interface
// and calls the real function when none is.
//
//   zn::matcher_fake matcher;
//   zn::scoped_seam_fake<zn::matcher_fake> on(&matcher);
//
// Thread safety: the slot is read on every call, from any thread; a
// registration ends when no other thread calls the seam any more.
#ifndef ZARNEL_BASE_ZN_SEAM_FAKE_H
#define ZARNEL_BASE_ZN_SEAM_FAKE_H

#include <atomic>

#include "halvex/foundation/hx_assert.h"

namespace zn {

// The one slot per fake interface T.
template <class T>
std::atomic<T*>& seam_fake_slot() {
  static std::atomic<T*> slot{nullptr};
  return slot;
}

// Registers a fake for one scope and takes it back at its end. One at a
// time per interface ("A seam fake is already registered.").
template <class T>
class scoped_seam_fake {
 public:
  explicit scoped_seam_fake(T* fake) {
    T* none = nullptr;
    if (!seam_fake_slot<T>().compare_exchange_strong(none, fake))
      HX_FAIL("A seam fake is already registered.");
  }
  ~scoped_seam_fake() { seam_fake_slot<T>().store(nullptr); }
  scoped_seam_fake(const scoped_seam_fake&) = delete;
  scoped_seam_fake& operator=(const scoped_seam_fake&) = delete;
};

// The registered fake of interface T, or NULL.
template <class T>
T* seam_fake() {
  return seam_fake_slot<T>().load(std::memory_order_acquire);
}

}  // namespace zn

#endif
