// What every stand-in answers. A stand-in takes the place of a local-store
// service not built yet, with the service's own signature: a function that
// returns an error stack answers code 7 naming itself
// (zn_error_create_not_supported), any other function asserts "<name> is
// not supported.". Nothing a client or the plug-in runs reaches one.
#ifndef ZARNEL_STANDIN_ZN_STANDIN_H
#define ZARNEL_STANDIN_ZN_STANDIN_H

#include <atomic>
#include <type_traits>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_error.h"

// The internal reference of every stand-in's answer.
inline constexpr const char* ZN_STANDIN_REFERENCE = "5741D1E0";

// A new stack: code 7, "Internal reference #5741D1E0.", the function's
// name, "This operation is not supported.".
inline u64 zn_standin_not_supported(const char* function) {
  return zn_error_create_not_supported(ZN_STANDIN_REFERENCE, function);
}

// Asserts "<function> is not supported."; when the handler returns, a
// zero value of T.
template <class T = void>
inline T zn_standin_unsupported(const char* function) {
  HX_FAIL("%s is not supported.", function);
  if constexpr (!std::is_void_v<T>) return T{};
}

#define ZN_STANDIN_ERROR() zn_standin_not_supported(__func__)
#define ZN_STANDIN_ASSERT(T) zn_standin_unsupported<T>(__func__)

namespace zn {

// The one slot per fake interface T (the deletion's counting fake, and the test
// seams' zn::cluster_view_fake and zn::matcher_fake) through which a
// stand-in or a seam reaches what a test registered; NULL: the stand-in
// answers as above (a seam calls the real function). Read on every call,
// from any thread.
template <class T>
std::atomic<T*>& standin_fake_slot() {
  static std::atomic<T*> slot{nullptr};
  return slot;
}

// Registers a fake for one scope and takes it back at its end. One at a
// time per interface ("A stand-in fake is already registered.").
// REQUIRES: no other thread calls the stand-ins while the scope ends.
template <class T>
class scoped_standin_fake {
 public:
  explicit scoped_standin_fake(T* fake) {
    T* none = nullptr;
    if (!standin_fake_slot<T>().compare_exchange_strong(none, fake))
      HX_FAIL("A stand-in fake is already registered.");
  }
  ~scoped_standin_fake() { standin_fake_slot<T>().store(nullptr); }
  scoped_standin_fake(const scoped_standin_fake&) = delete;
  scoped_standin_fake& operator=(const scoped_standin_fake&) = delete;
};

// The registered fake of interface T, or NULL.
template <class T>
T* standin_fake() {
  return standin_fake_slot<T>().load(std::memory_order_acquire);
}

}  // namespace zn

#endif
