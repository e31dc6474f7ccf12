#include "zarnel/filter/zn_filter_library.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"

// The registration functions, each defined with its filter; the table
// names them, so the library includes no filter's header.
#define ZN_FILTER_PSEUDO(enumerator, name, type)
#define ZN_FILTER(enumerator, name, type, registration) \
  void registration(zn_filter_registration* record);
#include "zarnel/filter/zn_filter_table.inc"
#undef ZN_FILTER
#undef ZN_FILTER_PSEUDO

namespace {

typedef void (*registration_fn)(zn_filter_registration* registration);

// The library's filters in the table's order, which is the library's
// interface: the registrar's indexes follow it.
const registration_fn kTable[] = {
#define ZN_FILTER_PSEUDO(enumerator, name, type)
#define ZN_FILTER(enumerator, name, type, registration) registration,
#include "zarnel/filter/zn_filter_table.inc"
#undef ZN_FILTER
#undef ZN_FILTER_PSEUDO
};

}  // namespace

void mivo_filter_enumerate(zn_filter_register_fn register_filter) {
  zn_filter_registration registration = {};
  for (registration_fn fill : kTable) {
    fill(&registration);
    register_filter(&registration);
  }
}

u64 mivo_filter_library_initialise() {
  if (!hxlib_initialise()) return es_create(ES_GENERAL, "Failed to initialise libhalvexc.");
  return 0;
}

u64 mivo_filter_library_finalise() {
  if (!hxlib_finalise()) return es_create(ES_GENERAL, "Failed to finalise libhalvexc.");
  return 0;
}

const char* mivo_filter_library_version() { return "1.2.0"; }

const char* mivo_filter_library_banner() {
  return "MIVO filter DLL V1.2.0 (linked into the zarnel block store, built " __DATE__ ")";
}
