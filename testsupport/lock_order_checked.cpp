// Linked into every test program (cmake/korvane.cmake, korvane_tests), never
// into a library: a test program checks the order its mutexes are taken in
// (halvex/foundation/hx_mutex_order.h) unless told otherwise, and so do the
// tools and children it starts, while the plug-in and the tools built from
// the same tree start with the checker off.
#include <cstdlib>

// Overrides the libraries' weak default; 0 is HX_MUTEX_ORDER_FAIL (this
// folder includes nothing of the project).
extern "C" {
unsigned hx_mutex_order_default_mode = 0;
}

namespace {

// A developer's own setting stays.
const int exported_mode = setenv("KORVANE_LOCK_ORDER", "fail", 0);

}  // namespace
