#include "zarnel/filter/zn_filter_library.h"

#include "halvex/foundation/hx_error.h"
#include "halvex/runtime/hx_lib.h"
#include "zarnel/filter/zn_filter_commvault.h"
#include "zarnel/filter/zn_filter_cpio_newc.h"
#include "zarnel/filter/zn_filter_hpdp.h"
#include "zarnel/filter/zn_filter_luminex.h"
#include "zarnel/filter/zn_filter_mtf.h"
#include "zarnel/filter/zn_filter_netappdump.h"
#include "zarnel/filter/zn_filter_networker.h"
#include "zarnel/filter/zn_filter_rman.h"
#include "zarnel/filter/zn_filter_tar.h"
#include "zarnel/filter/zn_filter_tsm.h"

namespace {

typedef void (*registration_fn)(zn_filter_registration* registration);

// The library's filters in registration order (not type order), ended by an
// empty entry.
const registration_fn kTable[] = {
    mivo_filter_tar_register,
    mivo_filter_commvault_register,
    mivo_filter_networker_register,
    mivo_filter_tsm_register,
    mivo_filter_hpdp_register,
    mivo_filter_rman2K_register,
    mivo_filter_rman4K_register,
    mivo_filter_rman8K_register,
    mivo_filter_rman16K_register,
    mivo_filter_rman32K_register,
    mivo_filter_cpio_newc_register,
    mivo_filter_netappdump_register,
    mivo_filter_mtf_register,
    mivo_filter_luminex_register,
    nullptr,  // one per line: the order is the library's interface
};

}  // namespace

void mivo_filter_enumerate(zn_filter_register_fn register_filter) {
  zn_filter_registration registration = {};
  for (const registration_fn* f = kTable; *f != nullptr; ++f) {
    (*f)(&registration);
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
